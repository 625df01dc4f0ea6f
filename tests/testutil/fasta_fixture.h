#ifndef CORVANE_TESTS_FASTA_FIXTURE_H
#define CORVANE_TESTS_FASTA_FIXTURE_H

// Generated FASTA files with their expected ".fai" lines, and compressed copies of any bytes.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testutil/scratch_dir.h"

struct fasta_seq {
    std::string name;
    std::string header_rest;  // text after the name on the header line, e.g. " desc"
    std::string bases;
    int width;  // bases per line
    int blank_lines_after = 0;
};

// The FASTA text of `seqs` with line ends `eol` ("\n" or "\r\n"), and in *fai the ".fai" text
// computed from how the file was laid out.
std::string fasta_text(const std::vector<fasta_seq>& seqs, const std::string& eol, std::string* fai);

// Random bases over "ACGTNacgtn" (mostly upper case), of length n.
std::string random_bases(std::mt19937_64& rng, size_t n);

// A reference for SAM text: random sequences (60 bases a line) named and as long as the @SQ
// lines of `sam_header` say, in their order, drawn from `seed`.
std::vector<fasta_seq> random_reference(const std::string& sam_header, uint64_t seed);

// Compressed copies: one gzip member; several members cut every `member_size` bytes.
std::string gzip_bytes(const std::string& data, size_t member_size = 0);

// A RAZF copy written through the RAZF writer in pieces of random size.
std::string razf_bytes(const std::string& data, uint64_t seed = 1);

#endif
