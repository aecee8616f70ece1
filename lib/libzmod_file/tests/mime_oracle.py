#!/usr/bin/env python3
"""Prints how Python's mimetypes maps every extension of a mime.types file.

Usage: mime_oracle.py <mime.types>

One line per extension: the extension without its dot, a tab, the type. Only this file
is read (none of the module's built-in types), in the file's order, the later line
winning as in Python's own reader.
"""
import mimetypes
import sys


def main():
    db = mimetypes.MimeTypes(filenames=())
    db.types_map = ({}, {})
    db.types_map_inv = ({}, {})
    db.read(sys.argv[1], strict=True)
    for ext, mime in db.types_map[True].items():
        sys.stdout.write("%s\t%s\n" % (ext[1:], mime))


if __name__ == "__main__":
    main()
