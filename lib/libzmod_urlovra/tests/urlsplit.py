#!/usr/bin/env python3
"""Reads URLs, one a line, from the file named first and prints for each two lines:
"S" and the non-empty path segments, then "Q" and every query pair's name and value,
as urllib.parse reads them, tab-separated, each line closed by a tab and "."."""
import sys
from urllib.parse import parse_qsl, urlsplit

with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        url = line.rstrip("\n")
        parts = urlsplit(url)
        segs = [s for s in parts.path.split("/") if s]
        pairs = parse_qsl(parts.query, keep_blank_values=True)
        print("\t".join(["S"] + segs + ["."]))
        print("\t".join(["Q"] + [x for p in pairs for x in p] + ["."]))
