#ifndef RAVLEX_MAIN_RAVLEX_H
#define RAVLEX_MAIN_RAVLEX_H

// The copy-number tool. argv[0] is the word ravlex, argv[1] "-conf" and argv[2] the
// configuration file. Returns 0 after a completed run or after the usage, -1 on failure.
int main_ravlex(int argc, char* argv[]);

// Process-wide tuning values of the copy-number tool, read by the ratio computations; only the
// driver sets them.
extern double minMappabilityPerWindow;  // a window needs a quality value above it; 0.85, 0 with capture
extern bool uniqueMatch;                // true: GC-fitted counts are divided by mappability, not non-N

#endif
