#!/usr/bin/env python3
"""Reads one Cookie header value per line and prints what http.cookies.SimpleCookie
makes of it: name TAB value TAB ... for each distinct name, in name order."""

import sys
from http.cookies import SimpleCookie

with open(sys.argv[1], encoding="latin-1") as f:
    for line in f:
        jar = SimpleCookie()
        jar.load(line.rstrip("\n"))
        sys.stdout.write("\t".join("%s\t%s" % (k, jar[k].value) for k in sorted(jar)) + "\n")
