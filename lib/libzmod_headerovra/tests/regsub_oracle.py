#!/usr/bin/env python3
"""Reads "pattern TAB sub TAB all TAB name TAB value" lines from the file named first and
prints, per line, the name and the value rewritten by re.sub: the name without regard to
case, the value with its leading white space dropped."""
import re
import sys

with open(sys.argv[1], encoding="latin-1") as f:
    for line in f:
        pattern, sub, all_, name, value = line.rstrip("\n").split("\t")
        count = 0 if all_ == "1" else 1
        new_name = re.sub(pattern, sub, name, count=count, flags=re.IGNORECASE)
        new_value = re.sub(pattern, sub, value, count=count).lstrip(" \t\n\v\f\r")
        print(new_name + "\t" + new_value)
