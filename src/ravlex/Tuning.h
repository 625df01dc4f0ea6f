#ifndef RAVLEX_TUNING_H
#define RAVLEX_TUNING_H

// The copy-number tool's process-wide tuning values that the analysis reads as it goes, rather
// than by argument. Only the driver sets them, from the configuration, before the ratios are
// computed; tests set them around the computations they check. Not thread-safe: a run is one
// thread.
extern double minMappabilityPerWindow;  // a window needs a quality value above it; 0.85, 0 with capture
extern bool uniqueMatch;                // true: GC-fitted counts are divided by mappability, not non-N
extern int verbose;                     // not read

#endif
