#!/usr/bin/env python3
"""Python's urllib.parse as an oracle for the uri module's tests.

    urlsplit_oracle.py split <file>   one URI a line -> scheme, netloc, path, query,
                                      fragment, tab-separated, one line each
    urlsplit_oracle.py quote <file>   lines "<safe> <hex bytes>" -> quote_from_bytes(bytes,
                                      safe) one line each (safe "-" for none)
"""
import sys
from urllib.parse import quote_from_bytes, urlsplit


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        lines = f.read().decode("latin-1").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    out = []
    for line in lines:
        if mode == "split":
            r = urlsplit(line)
            out.append("\t".join([r.scheme, r.netloc, r.path, r.query, r.fragment]))
        else:
            safe, data = line.split(" ", 1)
            safe = "" if safe == "-" else bytes.fromhex(safe).decode("latin-1")
            out.append(quote_from_bytes(bytes.fromhex(data), safe=safe))
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


if __name__ == "__main__":
    main()
