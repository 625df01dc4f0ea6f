#ifndef CORVANE_TESTS_BCF_FIXTURE_H
#define CORVANE_TESTS_BCF_FIXTURE_H

// BCF headers and records built from plain values, for tests of the BCF library.

#include <cstdint>
#include <string>
#include <vector>

#include "vcall/bcf.h"

// A synced header (calloc'd, release with bcf_hdr_destroy) with these targets and samples and
// the text `text` plus its NUL.
bcf_header* bcf_fixture_header(const std::vector<std::string>& targets, const std::vector<std::string>& samples,
                               const std::string& text);

struct bcf_fixture_spec {
    int32_t tid, pos;
    float qual;
    std::string id, ref, alt, flt, info, fmt;
};

// The six fields of a record text, each followed by a NUL.
std::string bcf_fixture_text(const bcf_fixture_spec& spec);

// A synced record (release with bcf_destroy) of `n_smpl` samples with every value byte 0.
bcf_record* bcf_fixture_record(const bcf_fixture_spec& spec, int n_smpl);

// Copies `bytes` into a slot's values; fails the test when the size is not len x n_smpl.
void bcf_fixture_set(bcf_record* b, int slot, const std::vector<uint8_t>& bytes);

// A slot's values as bytes.
std::vector<uint8_t> bcf_fixture_values(const bcf_record* b, int slot);

// The bytes of a vector of numbers, in host order.
template <typename T> std::vector<uint8_t> bcf_fixture_bytes(const std::vector<T>& v)
{
    std::vector<uint8_t> out(v.size() * sizeof(T));
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t k = 0; k < sizeof(T); ++k) out[i * sizeof(T) + k] = reinterpret_cast<const uint8_t*>(&v[i])[k];
    return out;
}

#endif
