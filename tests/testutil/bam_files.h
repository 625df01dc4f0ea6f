#ifndef CORVANE_TESTS_BAM_FILES_H
#define CORVANE_TESTS_BAM_FILES_H

// BAM fixtures for tests that take files apart: SAM text written as BAM, the uncompressed
// content of a BGZF file, its raw compressed blocks, and the records after the header.

#include <cstdint>
#include <string>
#include <vector>

// Writes the SAM text `sam` (header and records) as a BAM file at `path`; aborts on failure.
void sam_text_to_bam(const std::string& sam, const std::string& path);

// The SAM text (header lines, then records) of the BAM file at `path`; aborts on failure. With
// `cut_short_ok`, a file that ends early (a failed run's output, without its end-of-file block)
// gives the records before the cut instead.
std::string bam_to_sam_text(const std::string& path, bool cut_short_ok = false);

// The uncompressed bytes of a BGZF file (every block inflated in order); aborts on failure.
std::string bgzf_content(const std::string& path);

// The raw blocks of a BGZF file as they lie on disk, split by each block's own size field;
// aborts when the bytes are not a series of whole blocks.
std::vector<std::string> bgzf_raw_blocks(const std::string& bytes);

// True when the raw block is an empty block (the end-of-file form: uncompressed size 0).
bool bgzf_block_is_empty(const std::string& block);

// One raw BGZF block holding `data` (at most 65280 bytes), deflated by zlib at `level`
// independently of the library, as other writers make them; "" at level 0 gives an empty block
// longer than the usual 28-byte end-of-file block. Aborts when zlib fails.
std::string bgzf_block_of(const std::string& data, int level);

// True when the bytes end with the 28-byte end-of-file block, as a whole BGZF stream does.
bool ends_with_eof_block(const std::string& bytes);

// Length of the BAM header at the start of uncompressed BAM content (magic, text, references).
size_t bam_content_header_length(const std::string& content);

// Re-blocks a BAM file: its whole uncompressed content written again in full 0xff00-byte blocks,
// so the header shares its block with the first records (as other writers may leave it).
void bam_reblock(const std::string& in_path, const std::string& out_path);

#endif
