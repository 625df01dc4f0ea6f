#!/usr/bin/env python3
"""Writes read pairs sampled from a diploid genome made of a FASTA reference and a few planted
variants, as an aligner would write them, and the list of what was planted.

Usage: example_reads.py REF.fa OUT.sam TRUTH.txt [COVERAGE] [SEED]

The genome: two copies of every sequence of REF.fa with the variants below planted on one copy
(het) or both (hom); a variant lies where the sequence is long enough for it. Read pairs of
2 x 100 bases over fragments of about 300 bases cover it COVERAGE times (default 30), with one
sequencing error in 1000 bases. The SAM output is in the order of an aligner's: the two mates
of a pair one after the other, the pairs in random order, each with the CIGAR of its true
alignment (an inserted stretch at a read's end is soft-clipped), mapping quality 60, its mate's
fields, read group "demo" (sample "sample1") and no MD or NM tags. Besides, one pair in 30 is a
duplicate of another (same fragment, new errors and qualities), and one pair in 100 has a mate
that the aligner could not place (unmapped, at its mate's position, as aligners write it).

TRUTH.txt lists the planted variants as VCF sites (chromosome, 1-based position, REF, ALT,
het or hom), then the lines "# pairs N", "# duplicate pairs D" and "# pairs with an unmapped
mate U".
The same arguments always give the same files.
"""
import random
import sys

# (sequence index, 1-based position, kind, het): kind is "snp", "ins:<bases>" (after the
# position) or "del:<n>" (the n bases after the position).
PLANTED = [
    (0, 1000, "snp", True), (0, 1750, "snp", False), (0, 1762, "snp", True),
    (0, 2400, "ins:TG", True), (0, 3100, "del:3", False), (0, 4200, "snp", True),
    (1, 600, "snp", True), (1, 1500, "snp", False), (1, 2000, "del:1", True),
]
READ_LEN, FRAGMENT, FRAGMENT_SD, ERROR = 100, 300, 30, 0.001
TRANSITION = {"A": "G", "G": "A", "C": "T", "T": "C"}


def read_fasta(path):
    seqs, name, parts = [], None, []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                if name is not None:
                    seqs.append((name, "".join(parts).upper()))
                name, parts = line[1:].split()[0], []
            elif line:
                parts.append(line)
    if name is not None:
        seqs.append((name, "".join(parts).upper()))
    return seqs


def haplotypes(ref, variants):
    """Both copies of one sequence: (bases, reference position of each base or -1 if inserted)."""
    haps = []
    for copy in range(2):
        bases, to_ref, x = [], [], 0
        for pos, kind, het in variants:
            at = pos - 1
            while x <= at:
                bases.append(ref[x])
                to_ref.append(x)
                x += 1
            if het and copy == 1:
                continue
            if kind == "snp":
                bases[-1] = TRANSITION[bases[-1]]
            elif kind.startswith("ins:"):
                bases.extend(kind[4:])
                to_ref.extend([-1] * (len(kind) - 4))
            else:
                x += int(kind[4:])
        bases.extend(ref[x:])
        to_ref.extend(range(x, len(ref)))
        haps.append(("".join(bases), to_ref))
    return haps


def align(hap, a, b):
    """(0-based position, CIGAR, reference end) of the haplotype stretch [a, b)."""
    _, to_ref = hap
    ops = []

    def op(n, letter):
        if ops and ops[-1][1] == letter:
            ops[-1][0] += n
        else:
            ops.append([n, letter])

    first = next(i for i in range(a, b) if to_ref[i] >= 0)
    last = next(i for i in range(b - 1, a - 1, -1) if to_ref[i] >= 0)
    if first > a:
        op(first - a, "S")
    prev = None
    for i in range(first, last + 1):
        r = to_ref[i]
        if r < 0:
            op(1, "I")
            continue
        if prev is not None and r > prev + 1:
            op(r - prev - 1, "D")
        op(1, "M")
        prev = r
    if last < b - 1:
        op(b - 1 - last, "S")
    return to_ref[first], "".join("%d%s" % (n, letter) for n, letter in ops), to_ref[last] + 1


def noisy(rng, bases):
    out = [rng.choice([c for c in "ACGT" if c != b]) if rng.random() < ERROR else b for b in bases]
    qual = "".join(chr(33 + rng.randint(25, 40) if i < 80 else 33 + rng.randint(12, 38)) for i in range(len(out)))
    return "".join(out), qual


def main():
    ref_path, out_path, truth_path = sys.argv[1], sys.argv[2], sys.argv[3]
    coverage = float(sys.argv[4]) if len(sys.argv) > 4 else 30
    rng = random.Random(int(sys.argv[5]) if len(sys.argv) > 5 else 16)
    seqs = read_fasta(ref_path)
    genome, truth = [], []
    for tid, (name, ref) in enumerate(seqs):
        mine = [(p, k, h) for t, p, k, h in PLANTED if t == tid and p + 10 < len(ref) - FRAGMENT]
        genome.append(haplotypes(ref, mine))
        for pos, kind, het in mine:
            gt = "het" if het else "hom"
            if kind == "snp":
                truth.append((name, pos, ref[pos - 1], TRANSITION[ref[pos - 1]], gt))
            elif kind.startswith("ins:"):
                truth.append((name, pos, ref[pos - 1], ref[pos - 1] + kind[4:], gt))
            else:
                n = int(kind[4:])
                truth.append((name, pos, ref[pos - 1:pos + n], ref[pos - 1], gt))

    total = sum(len(s) for _, s in seqs)
    n_pairs = int(total * coverage / (2 * READ_LEN))
    fragments = []  # (tid, copy, start, length, first mate on the left)
    for _ in range(n_pairs):
        at = rng.randrange(total)
        tid = 0
        while at >= len(seqs[tid][1]):
            at -= len(seqs[tid][1])
            tid += 1
        copy = rng.randrange(2)
        hap_len = len(genome[tid][copy][0])
        length = max(2 * READ_LEN, min(hap_len, int(rng.gauss(FRAGMENT, FRAGMENT_SD))))
        fragments.append((tid, copy, rng.randrange(hap_len - length + 1), length, rng.random() < 0.5))
    duplicates = 0
    for i in range(len(fragments)):
        if i > 0 and rng.random() < 1 / 30:
            fragments[i] = fragments[rng.randrange(i)]
            duplicates += 1
    order = list(range(len(fragments)))
    rng.shuffle(order)

    unmapped = 0
    with open(out_path, "w", encoding="ascii") as out:
        out.write("@HD\tVN:1.4\tSO:unsorted\n")
        for name, s in seqs:
            out.write("@SQ\tSN:%s\tLN:%d\n" % (name, len(s)))
        out.write("@RG\tID:demo\tSM:sample1\tLB:lib1\tPL:ILLUMINA\n")
        for n, i in enumerate(order):
            tid, copy, start, length, first_left = fragments[i]
            hap = genome[tid][copy]
            left, right = (start, start + READ_LEN), (start + length - READ_LEN, start + length)
            mates = []
            for a, b in (left, right):
                pos, cigar, end = align(hap, a, b)
                seq, qual = noisy(rng, hap[0][a:b])
                mates.append([pos, cigar, end, seq, qual])
            lost = None
            if rng.random() < 0.01:
                lost = rng.randrange(2)
                unmapped += 1
            span = mates[1][2] - mates[0][0]
            lines = []
            for k in (0, 1):
                pos, cigar, _, seq, qual = mates[k]
                mate_pos = mates[1 - k][0]
                flag = 1 | (64 if (k == 0) == first_left else 128)
                tlen = span if k == 0 else -span
                if lost is None:
                    flag |= 2 | (16 if k == 1 else 32)
                elif lost == k:  # no strand of its own; its mate's strand stays
                    flag, cigar, tlen, pos = flag | 4 | (32 if k == 0 else 0), "*", 0, mate_pos
                else:
                    flag, tlen, mate_pos = flag | 8 | (16 if k == 1 else 0), 0, pos
                lines.append((flag & 64 == 0, "r%05d\t%d\t%s\t%d\t%d\t%s\t=\t%d\t%d\t%s\t%s\tRG:Z:demo\n" % (
                    n, flag, seqs[tid][0], pos + 1, 0 if lost == k else 60, cigar, mate_pos + 1, tlen, seq, qual)))
            for _, line in sorted(lines):
                out.write(line)
    with open(truth_path, "w", encoding="ascii") as f:
        for row in truth:
            f.write("%s\t%d\t%s\t%s\t%s\n" % row)
        f.write("# pairs %d\n# duplicate pairs %d\n# pairs with an unmapped mate %d\n" % (len(fragments), duplicates, unmapped))


if __name__ == "__main__":
    main()
