/*
 * Builds BCF headers and records by filling in the raw text and its lengths, then letting the
 * library's sync functions derive the rest from them. Sample values live in slots, each holding a
 * fixed number of bytes per sample, which can be set and read back as flat byte vectors. Sync
 * problems are reported as test failures without stopping the function.
 */
#include "testutil/bcf_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Copies exactly the string's bytes and adds no terminator, so any NUL must already be in `s`.
// Empty input gives null, matching a length of 0.
char* malloc_copy(const std::string& s)
{
    if (s.empty()) return nullptr;
    char* p = static_cast<char*>(std::malloc(s.size()));
    std::memcpy(p, s.data(), s.size());
    return p;
}

// {"a", "bc"} becomes a 5-byte block, with a NUL after each name including the last; no names give
// an empty block.
std::string names_block(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names) s += n + '\0';
    return s;
}

}  // namespace

bcf_header* bcf_fixture_header(const std::vector<std::string>& targets, const std::vector<std::string>& samples,
                               const std::string& text)
{
    bcf_header* h = static_cast<bcf_header*>(std::calloc(1, sizeof(bcf_header)));
    // The text gains its NUL here, so `l_txt` counts it and is 1 for an empty text.
    std::string nm = names_block(targets), sm = names_block(samples), txt = text + '\0';
    h->l_nm = int32_t(nm.size());
    h->name = malloc_copy(nm);
    h->l_smpl = int32_t(sm.size());
    h->sname = malloc_copy(sm);
    h->l_txt = int32_t(txt.size());
    h->txt = malloc_copy(txt);
    EXPECT_EQ(bcf_hdr_sync(h), 0);
    return h;
}

std::string bcf_fixture_text(const bcf_fixture_spec& r)
{
    return r.id + '\0' + r.ref + '\0' + r.alt + '\0' + r.flt + '\0' + r.info + '\0' + r.fmt + '\0';
}

bcf_record* bcf_fixture_record(const bcf_fixture_spec& spec, int n_smpl)
{
    bcf_record* b = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
    b->tid = spec.tid;
    b->pos = spec.pos;
    b->qual = spec.qual;
    std::string text = bcf_fixture_text(spec);
    b->l_str = b->m_str = int32_t(text.size());
    b->str = malloc_copy(text);
    // Set before the sync, so the sample count is already in place when the slots are laid out.
    b->n_smpl = n_smpl;
    EXPECT_EQ(bcf_sync(b), 0);
    // The sync prepares the slots but their bytes are cleared here, giving tests a known start. A
    // slot with `len` 3 and 2 samples has 6 bytes; zero-sized slots are skipped.
    for (int i = 0; i < b->n_gi; ++i)
        if (b->gi[i].len * n_smpl > 0) std::memset(b->gi[i].data, 0, size_t(b->gi[i].len) * size_t(n_smpl));
    return b;
}

void bcf_fixture_set(bcf_record* b, int slot, const std::vector<uint8_t>& bytes)
{
    // A failed ASSERT returns from this function at once, so a wrong slot or size leaves the
    // record untouched.
    ASSERT_LT(slot, b->n_gi);
    ASSERT_EQ(size_t(b->gi[slot].len) * size_t(b->n_smpl), bytes.size()) << "slot " << slot;
    if (!bytes.empty()) std::memcpy(b->gi[slot].data, bytes.data(), bytes.size());
}

// Copies the bytes out, so later changes to the record do not show in the result. `slot` must be
// below `n_gi`.
std::vector<uint8_t> bcf_fixture_values(const bcf_record* b, int slot)
{
    const uint8_t* d = static_cast<const uint8_t*>(b->gi[slot].data);
    return std::vector<uint8_t>(d, d + size_t(b->gi[slot].len) * size_t(b->n_smpl));
}
