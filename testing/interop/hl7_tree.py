#!/usr/bin/python3
"""Prints every leaf of every message in a file as python-hl7 reads it, one per line.

Messages in the file are separated by FS (0x1C); each has its segments ended by CR. A line is
"MESSAGE SEGMENT FIELD REPETITION COMPONENT SUBCOMPONENT HEX", numbers from 1 (segments from
0), HEX the leaf's bytes; leaves that are empty are left out. MSH-1 and MSH-2 are printed whole, as repetition 1, component 1,
subcomponent 1. The bytes are read as Latin-1 so that every byte stands for itself.
"""

import sys

import hl7
from hl7.parser import _split, create_parse_plan


def walk(out, where, node):
    """Appends the leaves under `node`; a string where a list could be is a leaf whose
    further numbers are 1. Empty leaves are left out (python-hl7 drops some of them)."""
    if isinstance(node, str):
        where = where + [1] * (6 - len(where))
        if node:
            out.append("%d %d %d %d %d %d %s" % tuple(where + [node.encode("latin-1").hex()]))
        return
    for i, child in enumerate(node, 1):
        walk(out, where + [i], child)


def main():
    data = open(sys.argv[1], "rb").read().decode("latin-1")
    out = []
    for mi, text in enumerate(data.split("\x1c")):
        if not text:
            continue
        text = text.rstrip("\r")
        msg = _split(text, create_parse_plan(text))
        for si, seg in enumerate(msg):
            header = str(seg[0]) in ("MSH", "FHS", "BHS")
            for fi in range(1, len(seg)):
                field = seg[fi]
                if header and fi <= 2:
                    leaf = str(field)
                    walk(out, [mi, si, fi], leaf)
                    continue
                walk(out, [mi, si, fi], field)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
