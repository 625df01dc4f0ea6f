#!/usr/bin/env python3
"""Writes coordinate-sorted SAM reads sampled from a FASTA file, with planted differences.

Usage: example_reads.py REF.fa OUT.sam [READS] [READ_LENGTH] [SEED]
Each read copies the reference at a random place with about 1 substitution in 50 bases, now
and then a 1-3 base insertion or deletion, and sometimes a soft clip of random bases at an end;
the CIGAR says where the indels and clips are. Records carry no MD or NM tags. The same
arguments always give the same file.
"""
import random
import sys


def read_fasta(path):
    seqs, name, parts = [], None, []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                if name is not None:
                    seqs.append((name, "".join(parts)))
                name, parts = line[1:].split()[0], []
            elif line:
                parts.append(line)
    if name is not None:
        seqs.append((name, "".join(parts)))
    return seqs


def one_read(rng, ref, pos, length):
    """Returns (cigar, seq) of a read starting at 0-based pos, or None when it does not fit."""
    ops, seq, x = [], [], pos

    def op(n, letter):
        if ops and ops[-1][1] == letter:
            ops[-1][0] += n
        else:
            ops.append([n, letter])

    if rng.random() < 0.1:
        n = rng.randint(1, 6)
        seq.extend(rng.choice("ACGT") for _ in range(n))
        op(n, "S")
    while len(seq) < length:
        if x >= len(ref):
            return None
        r = rng.random()
        if r < 0.004 and ops and ops[-1][1] == "M":
            n = min(rng.randint(1, 3), length - len(seq))
            seq.extend(rng.choice("ACGT") for _ in range(n))
            op(n, "I")
            continue
        if r < 0.008 and ops and ops[-1][1] == "M":
            n = rng.randint(1, 3)
            x += n
            op(n, "D")
            continue
        base = ref[x].upper()
        if rng.random() < 0.02:
            base = rng.choice([b for b in "ACGT" if b != base])
        seq.append(base)
        op(1, "M")
        x += 1
    # A read ends on a match.
    while ops and ops[-1][1] in "ID":
        n, letter = ops.pop()
        if letter == "I":
            del seq[-n:]
    if not ops or ops[-1][1] != "M":
        return None
    if rng.random() < 0.1 and ops[-1][0] > 8:
        n = rng.randint(1, 6)
        ops[-1][0] -= n
        for i in range(n):
            seq[-1 - i] = rng.choice("ACGT")
        ops.append([n, "S"])
    return "".join("%d%s" % (n, letter) for n, letter in ops), "".join(seq)


def main():
    ref_path, out_path = sys.argv[1], sys.argv[2]
    n_reads = int(sys.argv[3]) if len(sys.argv) > 3 else 600
    length = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    rng = random.Random(int(sys.argv[5]) if len(sys.argv) > 5 else 16)
    seqs = read_fasta(ref_path)
    total = sum(len(s) for _, s in seqs)
    starts = []
    for _ in range(n_reads):
        at = rng.randrange(total)
        for tid, (_, s) in enumerate(seqs):
            if at < len(s):
                starts.append((tid, at))
                break
            at -= len(s)
    starts.sort()
    with open(out_path, "w", encoding="ascii") as out:
        out.write("@HD\tVN:1.4\tSO:coordinate\n")
        for name, s in seqs:
            out.write("@SQ\tSN:%s\tLN:%d\n" % (name, len(s)))
        for i, (tid, pos) in enumerate(starts):
            name, ref = seqs[tid]
            read = one_read(rng, ref, pos, length)
            if read is None:
                continue
            cigar, seq = read
            qual = "".join(chr(33 + rng.randint(12, 40)) for _ in seq)
            flag = 16 if rng.random() < 0.5 else 0
            out.write("read%d\t%d\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t%s\n" % (i, flag, name, pos + 1, cigar, seq, qual))


if __name__ == "__main__":
    main()
