#!/usr/bin/env python3
"""Substitutions by Python's re, the independent reading of the host's regsub tests.

Reads lines "pattern subject template" (each hex-encoded) from the file named first
and writes, per line, "first all second" (hex-encoded results of the first-match
substitution, every-match substitution and the first-match form with \\1 to \\9), or
"-" when Python refuses the pattern. A backslash followed by a digit from the lowest
reference up names a group (nothing when it does not exist or took no part); any other
backslash stands for itself.
"""
import re
import sys


def expand(m, tpl, lowest):
    out = []
    i = 0
    while i < len(tpl):
        c = tpl[i]
        if c == '\\' and i + 1 < len(tpl) and lowest <= tpl[i + 1] <= '9':
            g = int(tpl[i + 1])
            if g <= m.re.groups and m.group(g) is not None:
                out.append(m.group(g))
            i += 2
            continue
        out.append(c)
        i += 1
    return ''.join(out)


def main():
    with open(sys.argv[1]) as f:
        for line in f:
            pat, subj, tpl = (bytes.fromhex(x).decode('latin-1') for x in line.split('\t'))
            try:
                r = re.compile(pat)
            except re.error:
                print('-')
                continue
            first = r.sub(lambda m: expand(m, tpl, '0'), subj, count=1)
            every = r.sub(lambda m: expand(m, tpl, '0'), subj)
            second = r.sub(lambda m: expand(m, tpl, '1'), subj, count=1)
            print('\t'.join(s.encode('latin-1').hex() for s in (first, every, second)))


main()
