#ifndef COMMANDS_MPILEUP_BCF_H
#define COMMANDS_MPILEUP_BCF_H

// The mpileup command's BCF mode: its run, which arranges the passes over the inputs
// (mpileup_bcf_pass) and the outputs they write (mpileup_bcf_outputs). Not thread-safe as a whole
// (standard output, the process's open files); with -T it runs its passes in threads of its own
// and joins them before it returns.

#include <vector>

#include "commands/mpileup_options.h"

// The BCF mode (-g, -u): genotype likelihoods of every sample at every column, one record per
// column, model and output (several BAQ models with --multimodel, in threads with -T; one file
// per target with --bychr, per input with --allbcfs). Returns 0, or 1 after a message (an input
// or output that cannot be opened, read or written, an output that is a file the run reads, a
// read of no known sample, memory).
int mpileup(std::vector<mplp_conf>& sets, int n, char** fn);

#endif
