#!/usr/bin/env python3
"""Reparses headerovra's JSON texts and writes JSON inputs for it.

  json_check.py parse <file>   one JSON text per line: prints each member's key and every
                               string in its value as hex, "key=hex,hex", one line per
                               member, "---" after each text; exits 1 on invalid JSON
  json_check.py dump <file>    prints json.dumps of the Python literal in <file>
"""
import ast
import json
import sys


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        data = f.read()
    if mode == "dump":
        print(json.dumps(ast.literal_eval(data.decode())))
        return
    for text in data.split(b"\n"):
        if not text:
            continue
        pairs = json.loads(text.decode("latin-1"), object_pairs_hook=list)
        for key, value in pairs:
            items = value if isinstance(value, list) else [value]
            print(key.encode("latin-1").hex() + "=" +
                  ",".join(v.encode("latin-1").hex() for v in items))
        print("---")


if __name__ == "__main__":
    main()
