#!/usr/bin/env python3
"""Expected regex rewrites, from Python's re: one case per input line, pattern, field
and term separated by tabs; prints the term rewritten in the modes regsub, regsuball
and only_matching, tab-separated, one line per case.

In a field, \\0 to \\9 stand for the match and its groups (a group that took no part:
nothing); for regsub and regsuball any other backslash stays as it is, for
only_matching it takes the next character and a final one stands for itself."""

import re
import sys


def expand(field, m, keep_other):
    out, i = [], 0
    while i < len(field):
        c = field[i]
        if c != "\\":
            out.append(c)
        elif i + 1 == len(field):
            out.append(c)
        elif field[i + 1].isdigit():
            g = int(field[i + 1])
            if g <= (m.re.groups) and m.group(g) is not None:
                out.append(m.group(g))
            i += 1
        else:
            if keep_other:
                out.append(c)
            out.append(field[i + 1])
            i += 1
        i += 1
    return "".join(out)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if not line:
                continue
            pattern, field, term = line.split("\t")
            rx = re.compile(pattern)
            first = rx.sub(lambda m: expand(field, m, True), term, count=1)
            every = rx.sub(lambda m: expand(field, m, True), term)
            m = rx.search(term)
            only = expand(field, m, False) if m else term
            print("\t".join([first, every, only]))


main()
