#ifndef COMMANDS_BAM_PLCMD_H
#define COMMANDS_BAM_PLCMD_H

// The mpileup command's entry: the options read (mpileup_options), the files the run reads
// guarded against its output, then the text mode (mpileup_text) or the BCF mode (mpileup_bcf),
// both built on the reading of the inputs (mpileup_input).
//
// Not thread-safe: getopt, standard output and the process-wide bam_no_B are shared.

// "mpileup [options] in1.bam [in2.bam [...]]". Returns 0, or 1 after the usage or a message.
// No output (the -Z file, standard output in text mode, every BCF file) may be a file the run
// reads: an input, with -r its index (for a remote input also the names bam_index_download_clash
// gives), the -f FASTA or its .fai, the -l, -G or -b file; such a run
// stops with "[bam_mpileup] the output '<out>' is the input '<file>'. Abort." (or "[mpileup]"
// for a BCF file name) before anything is written.
// An unknown option or one missing its argument: getopt's line, the usage, status 1, before
// any option takes effect.
int bam_mpileup(int argc, char* argv[]);

#endif
