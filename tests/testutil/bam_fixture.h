#ifndef CORVANE_TESTS_BAM_FIXTURE_H
#define CORVANE_TESTS_BAM_FIXTURE_H

// Small BAM files for index and region tests, written through the library's own SAM reader and
// BAM writer, with a hook to change records on the way and control over BGZF block boundaries.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bam/bam.h"

// Writes the SAM text `sam` (header and records) as the BAM file `path`. `edit`, when given, may
// change each record (numbered from 0) before it is written. Records whose number is in
// `new_block_before` start a new BGZF block. Returns the number of records; aborts the test
// program when the SAM text does not parse or a file cannot be written.
long write_bam(const std::string& path, const std::string& sam, const std::function<void(long, bam1*)>& edit = {},
               const std::set<long>& new_block_before = {});

// Replaces the record's CIGAR with `ops` (words built with bam_cigar_gen) and recomputes its bin
// from its position and new reference end (one base for an empty CIGAR).
void set_cigar(bam1* b, const std::vector<uint32_t>& ops);

// The SAM text of the generator tests/tools/gen_sam run with `args`; aborts when it fails.
std::string generated_sam(const std::vector<std::string>& args);

#endif
