#ifndef COMMANDS_BAM2DEPTH_H
#define COMMANDS_BAM2DEPTH_H

// The toolkit command depth: for every reference position that a read of any input covers, the
// number of reads per input showing a base there of at least the base-quality threshold.

// "depth [-r reg] [-b bed] [-f list] [-q minBQ] [-Q minMQ] [-l minQLen] in1.bam [in2.bam ...]".
// Reads all inputs together through the multi-file pileup, each from the region (through its
// index) when -r is given, and writes "name\tpos" and one "\tcount" per input for every column
// in the region (and, with -b, overlapping a listed interval) on standard output. Every input is
// read under its own reference names: columns follow the first input's references in its order,
// then those only later inputs list, and a reference an input lacks counts 0 there. An input
// listing the shared references in another order, or a reference of its own (one no earlier
// input lists) before a shared one, is read in this order through its index (without -r too).
// -r names a reference of the first input. Reads of
// mapping quality below -Q or of query length below -l (when -l > 0) are left out; a column
// entry counts when it is no deletion or skip and its base quality is at least -q (a read
// without stored bases has no quality and counts only for -q 0).
//
// Returns 0. Returns 1 after the usage (no input), after "[main_depth] the output '-' is the
// input '<file>'. Abort." when standard output is one of the files read (an input, the -f list,
// the -b file, with -r an input's index; nothing is read then), after a message for an input
// list (-f) that cannot be read, a -b file that cannot be read, a -r name that the first input
// lacks, an input or index that cannot be opened (an index needed for the order names the
// reference out of place, or says the shared ones come in another order), a reference that two
// inputs give different
// lengths ("[main_depth] the reference sequence <name> is <len> long in <file> but <len> long in
// <file>"; nothing is written), and when the run ends early: an input cut short or damaged, not
// sorted by coordinate, memory that runs out ("[main_depth] out of memory", the index's
// included), or a failed write of standard output. The lines up to the first
// position the failing input took part in are written. A -r interval whose end lies before its
// start prints nothing (status 0).
// An unknown option or one missing its argument: getopt's line, the usage, status 1.
int main_depth(int argc, char* argv[]);

#endif
