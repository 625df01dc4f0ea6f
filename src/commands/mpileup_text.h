#ifndef COMMANDS_MPILEUP_TEXT_H
#define COMMANDS_MPILEUP_TEXT_H

// The mpileup command's text mode. Not thread-safe: it writes standard output.

#include <vector>

#include "commands/mpileup_options.h"

// The text pileup mode: one line per covered position on standard output. Returns 0, or 1 after
// a message (an input that cannot be opened or read, a failed write).
int mpileup2(std::vector<mplp_conf>& sets, int n, char** fn);

#endif
