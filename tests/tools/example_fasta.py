#!/usr/bin/env python3
"""Writes a small deterministic example reference FASTA (two sequences, 60 bases a line).

Usage: example_fasta.py OUT.fa [BASES_OF_FIRST_SEQUENCE]
The bases come from a fixed linear congruential generator, so every run writes the same file.
"""
import sys


def bases(n, state):
    out = []
    for _ in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        out.append("ACGT"[state >> 62])
    return "".join(out), state


def main():
    path = sys.argv[1]
    n1 = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    state = 2024
    with open(path, "w", encoding="ascii") as f:
        for name, n in (("chr1", n1), ("chr2", n1 // 2 + 17)):
            seq, state = bases(n, state)
            f.write(">%s example sequence\n" % name)
            for at in range(0, n, 60):
                f.write(seq[at:at + 60] + "\n")


if __name__ == "__main__":
    main()
