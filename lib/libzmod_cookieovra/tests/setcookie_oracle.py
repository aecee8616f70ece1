#!/usr/bin/env python3
"""Reads lines "S<TAB>field value" or "J<TAB>json text" and prints one line for each.
S: what http.cookies.SimpleCookie makes of the value: name, value, Expires as seconds
since the epoch (email.utils) or "-", Domain, Path, Secure, HttpOnly, TAB-separated.
J: the members json.loads reads, in order, as hex(name):hex(value) joined by ','."""

import json
import sys
from email.utils import parsedate_to_datetime
from http.cookies import SimpleCookie

with open(sys.argv[1], "rb") as f:
    for raw in f:
        kind, text = raw.rstrip(b"\n").decode("utf-8", "surrogateescape").split("\t", 1)
        if kind == "S":
            jar = SimpleCookie()
            jar.load(text)
            out = []
            for k in jar:
                m = jar[k]
                exp = "-"
                if m["expires"]:
                    exp = "%d" % parsedate_to_datetime(m["expires"]).timestamp()
                out.append("\t".join([k, m.value, exp, m["domain"], m["path"],
                                      str(bool(m["secure"])), str(bool(m["httponly"]))]))
            print("|".join(out))
        else:
            pairs = json.loads(text, object_pairs_hook=list)
            enc = lambda s: s.encode("utf-8", "surrogateescape").hex()
            print(",".join("%s:%s" % (enc(k), enc(v)) for k, v in pairs))
