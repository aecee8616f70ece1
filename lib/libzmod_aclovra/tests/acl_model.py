#!/usr/bin/env python3
"""Expected answers for address lists, from Python's ipaddress: one case per input line,
the tested address, a tab and the list; prints the deciding entry, or "-" for none.

The last positive entry that matches decides; a matching negation or a malformed entry
(missing or invalid prefix, an address that is not one, a prefix beyond the family's
length) ends the walk with none; an entry of the other family is passed over."""

import ipaddress
import re
import sys

SEPARATORS = re.compile(r"[, \t]+")


def decide(address, text):
    tested = ipaddress.ip_address(address)
    result = None
    items = [t for t in SEPARATORS.split(text) if t]
    i = 0
    while i < len(items):
        entry = items[i]
        i += 1
        negated = entry.startswith("!")
        if negated:
            entry = entry[1:]
            if not entry:
                if i == len(items):
                    return None
                entry = items[i]
                i += 1
        slash = entry.rfind("/")
        if slash > 0:
            bits_text, addr_text = entry[slash + 1:], entry[:slash]
            if not re.fullmatch(r"[0-9]{1,3}", bits_text):
                return None
            bits = int(bits_text)
        else:
            addr_text, bits = entry, 32 if tested.version == 4 else 128
        try:
            addr = ipaddress.ip_address(addr_text)
        except ValueError:
            return None
        if addr.version != tested.version:
            continue
        if bits > addr.max_prefixlen:
            return None
        net = ipaddress.ip_network((addr, bits), strict=False)
        if tested in net:
            if negated:
                return None
            result = entry
    return result


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if not line:
                continue
            address, text = line.split("\t", 1)
            r = decide(address, text)
            print("-" if r is None else r)


main()
