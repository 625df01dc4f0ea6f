#ifndef COMMANDS_BAM_COLOR_H
#define COMMANDS_BAM_COLOR_H

// Colour-space tags of reads from two-base-encoding sequencers: "CS", the colour sequence (a
// primer base, then one colour digit per read position in sequencing order) and "CQ", one
// quality character per colour. Read position i is a 0-based index into the record's stored
// bases, which lie on the reference's forward strand; for a reverse-strand read the tags run the
// other way, and a leading hard clip shifts them.
//
// Tag index of position i, L the tag text's length: forward strand, CS i + 1 (index 0 is the
// primer) and CQ i; reverse strand, L - 1 - i less the length of a leading H operation, for both.
//
// Each reader returns a character as an int: 0 when the record has no such text tag, and 0 when
// the index (or, for the colour error, a base it needs) lies outside the tag or the read (CS index
// 0 is the primer, never a colour), so that
// tags shorter than the read are never read past. Nothing is changed; thread-safe.

#include "bam/bam.h"

// The colour at read position i.
int bam_aux_getCSi(const bam1* b, int i);
// The colour quality character at read position i.
int bam_aux_getCQi(const bam1* b, int i);
// '-' when the colour at read position i is the one implied by the read's bases around it (the
// previous base, or the primer at the read's sequencing start, and the base at i), else that
// colour.
int bam_aux_getCEi(const bam1* b, int i);

// Base code for colours: A/a 0, C/c 1, G/g 2, T/t 3, anything else 4.
int bam_aux_nt2int(char a);
// The colour of the transition from base a to base b: '4' when either is not A, C, G or T, else
// the digit (code a XOR code b).
char bam_aux_ntnt2cs(char a, char b);

#endif
