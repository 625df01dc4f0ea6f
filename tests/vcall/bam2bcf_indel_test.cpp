/*
 * Checks how indel candidates are found and annotated in a pileup column, and that later calling
 * steps use the result. Reads are cut from a fixed pseudo-random reference with a chosen indel
 * after one position; at_column runs them through the pileup engine and passes the column to a
 * callback. There bcf_call_gap_prep picks the indel types into the calling state and writes a type
 * index and two qualities into each entry's aux, which two of the tests carry on through
 * bcf_call_glfgen, bcf_call_combine and bcf_call2bcf. The entries belong to the engines, so a
 * check that reads them must run inside the callback.
 */
#include "vcall/bam2bcf_indel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bam/bam_aux.h"
#include "bam/pileup_fixture.h"
#include "testutil/call_state.h"

namespace {

using state_holder = call_state_holder;

// A random reference without N, with `fixed` written at `at`.
std::string make_ref(int len, int at = 0, const std::string& fixed = "")
{
    // The seed is fixed and the C++ standard lays down mt19937's output; taking it modulo 4
    // instead of through a distribution gives the same reference with every library.
    std::mt19937 rng(17);
    std::string ref((size_t)len, 'A');
    for (char& c : ref) c = "ACGT"[rng() % 4];
    // `at` plus the length of `fixed` must stay within `len`, or the reference grows. The fixed
    // bases pin what follows the tested position, since a chance repeat there could change the
    // indel region and the alleles.
    ref.replace((size_t)at, fixed.size(), fixed);
    return ref;
}

constexpr int kFlank = 20;

// A read over [pos - 20, pos + 20) of `ref` showing `indel` after pos: +L inserts `ins` (L
// bases), -L deletes L bases. `skip` puts a reference skip into the read's left part.
read_spec indel_read(const std::string& ref, int pos, int indel, const std::string& ins = "", bool skip = false)
{
    // With pos 100 the read starts at 80 and its first 21 bases end on pos itself, which puts the
    // indel between 100 and 101, where a pileup entry at pos reports it. pos must be at least 20.
    const int beg = pos - kFlank;
    read_spec r;
    r.name = "r";
    r.pos = beg;
    // A skip read ignores `indel` and `ins`. With pos 100 it starts at 75: 5M covers 75 to 79, 5N
    // covers 80 to 84 and 35M covers 85 to 119, so it has an aligned base at pos and ends where a
    // plain read ends. It needs pos to be at least 25.
    if (skip) {
        r.pos = beg - 5;
        r.cigar = "5M5N35M";
        r.seq = ref.substr((size_t)beg - 5, 5) + ref.substr((size_t)beg, 35);
        return r;
    }
    if (indel == 0) {
        r.cigar = std::to_string(2 * kFlank) + "M";
        r.seq = ref.substr((size_t)beg, 2 * kFlank);
    } else if (indel > 0) {
        r.cigar = std::to_string(kFlank + 1) + "M" + std::to_string(indel) + "I" + std::to_string(kFlank - 1) + "M";
        r.seq = ref.substr((size_t)beg, kFlank + 1) + ins + ref.substr((size_t)pos + 1, kFlank - 1);
    } else {
        // `indel` is negative here, so `pos + 1 - indel` steps over the deleted bases: for -2 at
        // pos 80 the CIGAR is 21M2D19M and the right part resumes at 83, leaving out 81 and 82.
        r.cigar = std::to_string(kFlank + 1) + "M" + std::to_string(-indel) + "D" + std::to_string(kFlank - 1) + "M";
        r.seq = ref.substr((size_t)beg, kFlank + 1) + ref.substr((size_t)(pos + 1 - indel), kFlank - 1);
    }
    return r;
}

struct read_in {
    read_spec r;
    std::string rg;  // RG tag value, or none
};

// Piles up each sample's reads and hands the columns at `pos` to `f` while the engines hold them.
void at_column(const std::vector<std::vector<read_in>>& samples, int pos,
               const std::function<void(std::vector<int>&, std::vector<bam_pileup_entry*>&)>& f)
{
    const size_t n = samples.size();
    // The engines keep raw pointers to their sources; holding each source by unique_ptr keeps its
    // address when the vector grows.
    std::vector<std::unique_ptr<vector_source>> src;
    std::vector<bam_plp*> iters;
    std::vector<int> counts(n, 0);
    std::vector<bam_pileup_entry*> cols(n, nullptr);
    for (size_t s = 0; s < n; ++s) {
        src.push_back(std::make_unique<vector_source>());
        // The engine expects reads in coordinate order. The stable sort leaves reads with equal
        // starts in the order the test listed them.
        std::vector<read_in> sorted = samples[s];
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const read_in& a, const read_in& b) { return a.r.pos < b.r.pos; });
        for (const read_in& in : sorted) {
            src.back()->add(in.r);
            if (!in.rg.empty())
                bam_aux_append(src.back()->reads.back().get(), "RG", 'Z', (int)in.rg.size() + 1,
                               reinterpret_cast<const uint8_t*>(in.rg.c_str()));
        }
        bam_plp* it = bam_plp_init(vector_source::read, src.back().get());
        bam_plp_set_maxcnt(it, 100000);
        int tid, p, c;
        const bam_pileup_entry* pl;
        // Stops at the first column at or after pos, or when the columns run out. The entries of
        // that column stay valid as long as the engine isn't advanced.
        while ((pl = bam_plp_auto(it, &tid, &p, &c)) != nullptr && p < pos) {
        }
        if (pl && p == pos) {
            counts[s] = c;
            cols[s] = const_cast<bam_pileup_entry*>(pl);
        }
        iters.push_back(it);
    }
    f(counts, cols);
    // Engines are released after the callback has returned. The loop above can stop with reads
    // still queued, so each engine is reset before it is destroyed.
    for (bam_plp* it : iters) {
        bam_plp_reset(it);
        bam_plp_destroy(it);
    }
}

// The layout is decoded by hand rather than with the library's helpers, so a mistake in those
// can't hide one in the writer. For aux 0x043c25 these three give type 4, indel quality 37 and
// sequence quality 60.
int type_of(const bam_pileup_entry& e) { return (int)(e.aux >> 16 & 0x3f); }
int indel_q(const bam_pileup_entry& e) { return (int)(e.aux & 0xff); }
int seq_q(const bam_pileup_entry& e) { return (int)(e.aux >> 8 & 0xff); }

}  // namespace

TEST(bam2bcf_indel, ReadGroupsOfListedPlatforms)
{
    const char* header =
        "@HD\tVN:1.0\n"
        "@RG\tID:a\tSM:x\tPL:ILLUMINA\n"
        "@RG\tID:b\tPL:SOLID\tSM:y\n"
        "@RG\tID:c\tSM:z\n"                 // no PL: passed over
        "@RG\tPL:ILLUMINA\tSM:w\n"          // no ID
        "@RG\tID:d\n@RG\tID:e\tPL:LS454\n"  // d's PL would be on the next line: passed over
        "@RG\tID:f\tPL:ILLUMINA\n";
    struct Case {
        const char* platforms;
        std::set<std::string> ids;
    } cases[] = {
        {"ILLUMINA", {"a", "f"}},
        {"SOLID,LS454", {"b", "e"}},
        {"xxILLUMINAxx", {"a", "f"}},  // a PL anywhere inside the list matches
        {"PACBIO", {}},
    };
    // Starting from null makes a new set for each list, and a list that matches nothing still
    // gives a set, but an empty one. The two differ for bcf_call_gap_prep: null means no filter,
    // while an empty set lets no read count.
    for (const Case& c : cases) {
        bcf_rghash* set = bcf_call_add_rg(nullptr, header, c.platforms);
        ASSERT_NE(set, nullptr) << c.platforms;
        EXPECT_EQ(std::set<std::string>(set->ids.begin(), set->ids.end()), c.ids) << c.platforms;
        bcf_call_del_rghash(set);
    }
    EXPECT_EQ(bcf_call_add_rg(nullptr, nullptr, "ILLUMINA"), nullptr);
    EXPECT_EQ(bcf_call_add_rg(nullptr, header, nullptr), nullptr);
    // A second header adds to the same set.
    bcf_rghash* set = bcf_call_add_rg(nullptr, header, "SOLID");
    // The set holds b from the first header; the second brings g and b again, and the repeat adds
    // nothing, which leaves 2 ids.
    EXPECT_EQ(bcf_call_add_rg(set, "@RG\tID:g\tPL:SOLID\n@RG\tID:b\tPL:SOLID\n", "SOLID"), set);
    EXPECT_EQ(set->ids.size(), 2u);
    bcf_call_del_rghash(set);
    bcf_call_del_rghash(nullptr);
}

TEST(bam2bcf_indel, TwoReadsOfTenShowAnInsertion)
{
    const int pos = 100;
    // The insertion "GT" follows a base that is not G, so it reaches no further into the reference.
    const std::string ref = make_ref(300, pos, "AC");
    std::vector<read_in> reads;
    for (int i = 0; i < 8; ++i) reads.push_back({indel_read(ref, pos, 0), ""});
    for (int i = 0; i < 2; ++i) reads.push_back({indel_read(ref, pos, 2, "GT"), ""});
    at_column({reads}, pos, [&](std::vector<int>& n, std::vector<bam_pileup_entry*>& pl) {
        ASSERT_EQ(n[0], 10);
        state_holder st;
        ASSERT_EQ(bcf_call_gap_prep(1, n.data(), pl.data(), pos, st.s, ref.c_str(), (int)ref.size(), nullptr, nullptr),
                  0);
        EXPECT_EQ(st.s->indel_types[0], 0);
        EXPECT_EQ(st.s->indel_types[1], 2);
        EXPECT_EQ(st.s->indel_types[2], 10000);
        EXPECT_EQ(st.s->indel_types[3], 10000);
        EXPECT_EQ(st.s->max_ins, 2);
        // Inserted bases are stored at type index times max_ins plus offset, as codes 0 to 3 for
        // A, C, G, T. Type 1 with max_ins 2 therefore starts at 2.
        EXPECT_EQ(st.s->ins_seqs[2 + 0], 2);  // G
        EXPECT_EQ(st.s->ins_seqs[2 + 1], 3);  // T
        EXPECT_EQ(st.s->indel_reg, 0);
        EXPECT_EQ(st.s->max_support, 2);
        EXPECT_FLOAT_EQ((float)st.s->max_frac, 0.2f);
        for (int i = 0; i < n[0]; ++i) {
            const bam_pileup_entry& e = pl[0][i];
            EXPECT_EQ(type_of(e), e.indel ? 1 : 0) << i;
            // A 2-base insertion: gap open 40 plus one extension of 20.
            EXPECT_EQ(seq_q(e), 60) << i;
            if (e.indel) {
                EXPECT_GT(indel_q(e), 20) << i;
            }
        }

        // The site: REF the base at pos, ALT with the insertion; all-reference reads alone are no site.
        bcf_call_sample_result r;
        // A reference base of -1 switches bcf_call_glfgen to the annotation in aux, so it must
        // come after bcf_call_gap_prep.
        bcf_call_glfgen(n[0], pl[0], -1, st.s, &r);
        EXPECT_EQ(r.n_alt, 2);
        bcf_call_site site{};
        ASSERT_EQ(bcf_call_combine(1, &r, st.s, -1, &site), 0);
        bcf_record* rec = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
        ASSERT_EQ(bcf_call2bcf(0, pos, &site, rec, &r, 0, st.s, ref.c_str()), 0);
        EXPECT_STREQ(rec->ref, "A");
        EXPECT_STREQ(rec->alt, "AGT");
        // rfind with position 0 tests for a prefix. IS repeats max_support and max_frac; I16 opens
        // with 8 forward and 0 reverse reference reads, then 2 and 0 with the insertion.
        EXPECT_EQ(std::string(rec->info).rfind("INDEL;IS=2,0.200000;DP=10;I16=8,0,2,0,", 0), 0u) << rec->info;
        bcf_destroy(rec);
        std::free(site.pl);
    });
}

TEST(bam2bcf_indel, DeletionAlleleSpansTheRepeatedReference)
{
    const int pos = 80;
    const std::string ref = make_ref(200, pos, "ACGTT");
    std::vector<read_in> reads;
    for (int i = 0; i < 6; ++i) reads.push_back({indel_read(ref, pos, i < 3 ? -2 : 0), ""});
    at_column({reads}, pos, [&](std::vector<int>& n, std::vector<bam_pileup_entry*>& pl) {
        state_holder st;
        ASSERT_EQ(bcf_call_gap_prep(1, n.data(), pl.data(), pos, st.s, ref.c_str(), (int)ref.size(), nullptr, nullptr),
                  0);
        // The reference type keeps index 0 although -2 is the smaller number.
        EXPECT_EQ(st.s->indel_types[0], 0);
        EXPECT_EQ(st.s->indel_types[1], -2);
        EXPECT_EQ(st.s->indel_reg, 2);
        for (int i = 0; i < n[0]; ++i) EXPECT_EQ(type_of(pl[0][i]), pl[0][i].indel ? 1 : 0);
        bcf_call_sample_result r;
        bcf_call_glfgen(n[0], pl[0], -1, st.s, &r);
        bcf_call_site site{};
        ASSERT_EQ(bcf_call_combine(1, &r, st.s, -1, &site), 0);
        bcf_record* rec = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
        ASSERT_EQ(bcf_call2bcf(0, pos, &site, rec, &r, 0, st.s, ref.c_str()), 0);
        EXPECT_STREQ(rec->ref, "ACG");
        EXPECT_STREQ(rec->alt, "A");
        // The three deletion reads make the heterozygote the best genotype.
        ASSERT_EQ(rec->gi[0].len, 3);
        // PL holds 0/0, 0/1 and 1/1 in that order, and the best genotype has the value 0.
        EXPECT_EQ(static_cast<uint8_t*>(rec->gi[0].data)[1], 0);
        bcf_destroy(rec);
        std::free(site.pl);
    });
}

TEST(bam2bcf_indel, ColumnsThatAreNotCandidates)
{
    const int pos = 100;
    const std::string ref = make_ref(300, pos, "AC");
    std::string n_ref = ref;
    std::fill(n_ref.begin(), n_ref.begin() + 60, 'N');
    std::vector<read_in> one_ins;
    for (int i = 0; i < 9; ++i) one_ins.push_back({indel_read(ref, pos, 0), ""});
    one_ins.push_back({indel_read(ref, pos, 1, "G"), "g1"});
    std::vector<read_in> plain(10, {indel_read(ref, pos, 0), ""});
    // At pos 20 the N check compares with pos plus the scanned length; the window starts at 0.
    std::vector<read_in> near_start, near_start_n;
    for (int i = 0; i < 5; ++i) {
        near_start.push_back({indel_read(ref, 20, i < 2 ? -1 : 0), ""});
        near_start_n.push_back({indel_read(n_ref, 20, i < 2 ? -1 : 0), ""});
    }

    bcf_rghash none;  // -P naming a platform of no read group
    bcf_rghash g1;
    g1.ids.insert("g1");
    // `want` is the return value, 0 for a candidate and -1 for none. one_ins has 1 insertion in 10
    // reads, and 0.1 misses 0.15. With g1 listed the nine untagged reads leave the count, so 1 of
    // 1 passes 0.5. Pooled with the ten plain reads it is 1 of 20, 0.05, below 0.08, while per
    // sample the first one's 0.1 is enough.
    struct Case {
        const char* what;
        std::vector<std::vector<read_in>> samples;
        int pos;
        const std::string* ref;
        int min_support;
        double min_frac;
        int per_sample;
        const bcf_rghash* rg;
        int want;
    } cases[] = {
        {"one insertion read passes the defaults", {one_ins}, pos, &ref, 1, 0.002, 0, nullptr, 0},
        {"no reference", {one_ins}, pos, nullptr, 1, 0.002, 0, nullptr, -1},
        {"no indel", {plain}, pos, &ref, 1, 0.002, 0, nullptr, -1},
        {"too few reads", {one_ins}, pos, &ref, 2, 0.002, 0, nullptr, -1},
        {"too small a fraction", {one_ins}, pos, &ref, 1, 0.15, 0, nullptr, -1},
        {"no read of the listed platforms", {one_ins}, pos, &ref, 1, 0.002, 0, &none, -1},
        {"only the listed read groups count", {one_ins}, pos, &ref, 1, 0.5, 0, &g1, 0},
        {"together below the fraction", {one_ins, plain}, pos, &ref, 1, 0.08, 0, nullptr, -1},
        {"per sample one sample suffices", {one_ins, plain}, pos, &ref, 1, 0.08, 1, nullptr, 0},
        {"mostly N near the start of the sequence", {near_start_n}, 20, &n_ref, 1, 0.002, 0, nullptr, -1},
        {"a window cut by the start of the sequence", {near_start}, 20, &ref, 1, 0.002, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        at_column(c.samples, c.pos, [&](std::vector<int>& n, std::vector<bam_pileup_entry*>& pl) {
            state_holder st;
            st.s->min_support = c.min_support;
            st.s->min_frac = c.min_frac;
            st.s->per_sample = c.per_sample;
            const char* r = c.ref ? c.ref->c_str() : nullptr;
            const int len = c.ref ? (int)c.ref->size() : 0;
            EXPECT_EQ(bcf_call_gap_prep((int)n.size(), n.data(), pl.data(), c.pos, st.s, r, len, c.rg, nullptr), c.want)
                << c.what;
        });
    }

    // 64 distinct lengths are too many.
    std::vector<read_in> many;
    // Lengths 1 to 64 occur once each. The type index has six bits in aux, 0 to 63, and a column
    // with this many types is refused as a whole. The message counts positions from 1, which turns
    // 100 into 101.
    for (int i = 1; i <= 64; ++i) many.push_back({indel_read(ref, pos, i, std::string((size_t)i, 'C')), ""});
    at_column({many}, pos, [&](std::vector<int>& n, std::vector<bam_pileup_entry*>& pl) {
        state_holder st;
        testing::internal::CaptureStderr();
        EXPECT_EQ(bcf_call_gap_prep(1, n.data(), pl.data(), pos, st.s, ref.c_str(), (int)ref.size(), nullptr, nullptr),
                  -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[bcf_call_gap_prep] excessive INDEL alleles at position 101. Skip the position.\n");
    });
}

TEST(bam2bcf_indel, FourTypesAreKept)
{
    const int pos = 120;
    const std::string ref = make_ref(300, pos, "ACATG");
    // Read counts per type: the two rarest lose their places.
    const struct {
        int type;
        const char* ins;
        int reads;
    } types[] = {{0, "", 10}, {3, "GGG", 6}, {1, "T", 5}, {-3, "", 4}, {-1, "", 2}, {5, "TTTTT", 1}};
    std::vector<read_in> reads;
    for (auto& t : types)
        for (int i = 0; i < t.reads; ++i) reads.push_back({indel_read(ref, pos, t.type, t.ins), ""});
    at_column({reads}, pos, [&](std::vector<int>& n, std::vector<bam_pileup_entry*>& pl) {
        state_holder st;
        ASSERT_EQ(bcf_call_gap_prep(1, n.data(), pl.data(), pos, st.s, ref.c_str(), (int)ref.size(), nullptr, nullptr),
                  0);
        EXPECT_EQ(st.s->indel_types[0], 0);
        EXPECT_EQ(std::set<int>(st.s->indel_types + 1, st.s->indel_types + 4), (std::set<int>{3, 1, -3}));
        // max_ins still counts the dropped insertion of 5, so the slots in ins_seqs are 5 apart
        // although the longest kept insertion has 3 bases.
        EXPECT_EQ(st.s->max_ins, 5);
        for (int i = 0; i < n[0]; ++i) {
            const bam_pileup_entry& e = pl[0][i];
            // Reads of a dropped type get index 4, one past the kept types, with both qualities 0,
            // which marks them as supporting none of the kept alleles.
            if (e.indel == -1 || e.indel == 5) {
                EXPECT_EQ(type_of(e), 4) << e.indel;
                EXPECT_EQ(e.aux & 0xffff, 0u) << e.indel;
            } else {
                ASSERT_LT(type_of(e), 4);
                EXPECT_EQ(st.s->indel_types[type_of(e)], e.indel);
            }
        }
        // Insertion sequences sit in the slots of their types.
        for (int k = 1; k < 4; ++k) {
            if (st.s->indel_types[k] == 3) {
                for (int j = 0; j < 3; ++j) EXPECT_EQ(st.s->ins_seqs[k * 5 + j], 2);
            }
            if (st.s->indel_types[k] == 1) {
                EXPECT_EQ(st.s->ins_seqs[k * 5], 3);
            }
        }
    });
}

TEST(bam2bcf_indel, InsertionOfNAndSkippedReads)
{
    const int pos = 100;
    const std::string ref = make_ref(300, pos, "AC");
    std::vector<read_in> reads;
    for (int i = 0; i < 6; ++i) reads.push_back({indel_read(ref, pos, 0), ""});
    for (int i = 0; i < 3; ++i) reads.push_back({indel_read(ref, pos, 2, "GT"), ""});
    for (int i = 0; i < 3; ++i) reads.push_back({indel_read(ref, pos, 1, "N"), ""});
    reads.push_back({indel_read(ref, pos, 0, "", true), ""});
    at_column({reads}, pos, [&](std::vector<int>& n, std::vector<bam_pileup_entry*>& pl) {
        state_holder st;
        ASSERT_EQ(bcf_call_gap_prep(1, n.data(), pl.data(), pos, st.s, ref.c_str(), (int)ref.size(), nullptr, nullptr),
                  0);
        // The insertion of N is no allele: its type became a second reference type.
        for (int k = 0; k < 4; ++k) EXPECT_NE(st.s->indel_types[k], 1) << k;
        for (int i = 0; i < n[0]; ++i) {
            const bam_pileup_entry& e = pl[0][i];
            const int t = type_of(e);
            // Reads with the N insertion are matched to the alleles that remain, so they may land
            // on the reference or on the 2-base insertion; either is accepted.
            if (e.indel == 1) {
                ASSERT_LT(t, 4);
                EXPECT_TRUE(st.s->indel_types[t] == 0 || st.s->indel_types[t] == 2) << st.s->indel_types[t];
            }
            // Reads with an insertion have three operations as well, so the middle one is checked
            // for a reference skip. A read with a skip gets indel quality 0 and so gives no
            // evidence about the indel.
            if (e.b->core.n_cigar == 3 && bam_cigar_op(bam_cigar_get(bam1_cigar(e.b), 1)) == BAM_CIGAR_REF_SKIP) {
                EXPECT_EQ(indel_q(e), 0);
            }
            if (e.indel == 2) {
                EXPECT_EQ(st.s->indel_types[t], 2);
            }
        }
    });
}

TEST(bam2bcf_indel, AnnotationLayout)
{
    // Each field is tried at 0 and at its largest value with the others 0, which would show an
    // overlap between fields. The mixed case packs 4, 60 and 37 as 0x04, 0x3c and 0x25.
    const struct {
        int indel_q, seq_q, type;
        uint32_t aux;
    } cases[] = {
        {0, 0, 0, 0x000000u},  {255, 0, 0, 0x0000ffu}, {0, 255, 0, 0x00ff00u},
        {0, 0, 63, 0x3f0000u}, {37, 60, 4, 0x043c25u}, {255, 255, 63, 0x3fffffu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bcf_call_indel_aux(c.indel_q, c.seq_q, c.type), c.aux)
            << c.indel_q << ' ' << c.seq_q << ' ' << c.type;
        EXPECT_EQ(bcf_call_indel_q(c.aux), c.indel_q);
        EXPECT_EQ(bcf_call_seq_q(c.aux), c.seq_q);
        EXPECT_EQ(bcf_call_indel_type(c.aux), c.type);
    }
}

// One state prepares column after column, as a run does, keeping its working buffers: every
// column gives what a fresh state gives, in either order, whatever the earlier columns' depth,
// window, types and read-group list were.
TEST(bam2bcf_indel, StateReusedAcrossColumns)
{
    const std::string ref = make_ref(400, 200, "ACATGAC");
    bcf_rghash g1;
    g1.ids.insert("g1");
    struct Column {
        std::vector<std::vector<read_in>> samples;
        int pos;
        const bcf_rghash* rg;
    };
    std::vector<Column> columns;
    {
        // Thirteen reads with six types, two more than fit, so this column leaves dropped types
        // and wide insertion slots behind in the state.
        std::vector<read_in> four;
        const int lens[] = {0, 0, 0, 0, 3, 3, 3, 1, 1, -3, -3, -1, 5};
        const char* ins[] = {"", "", "", "", "GGG", "GGG", "GGG", "T", "T", "", "", "", "TTTTT"};
        for (size_t i = 0; i < sizeof lens / sizeof lens[0]; ++i)
            four.push_back({indel_read(ref, 200, lens[i], ins[i]), ""});
        columns.push_back({{four}, 200, nullptr});
    }
    {
        std::vector<read_in> a, b;
        // Of these 30 reads 5 have the deletion, 2 of them in g1; together with b, g1 holds 3
        // deletions in 18 reads. The column is prepared both with and without the read-group list,
        // so a count left over from one would show in the other.
        for (int i = 0; i < 30; ++i) a.push_back({indel_read(ref, 60, i % 7 == 0 ? -2 : 0), i % 2 ? "g1" : "g2"});
        for (int i = 0; i < 3; ++i) b.push_back({indel_read(ref, 60, i == 0 ? -2 : 0), "g1"});
        columns.push_back({{a, b}, 60, &g1});
        columns.push_back({{a, b}, 60, nullptr});
    }
    {
        std::vector<read_in> few;
        for (int i = 0; i < 4; ++i) few.push_back({indel_read(ref, 300, i == 0 ? 2 : 0, "GT"), ""});
        few.push_back({indel_read(ref, 300, 1, "N"), ""});
        columns.push_back({{few}, 300, nullptr});
    }

    struct Outcome {
        int result;
        std::vector<int> state;  // indel_types, max_ins, indel_reg, max_support, ins_seqs
        std::vector<uint32_t> aux;
        bool operator==(const Outcome& o) const { return result == o.result && state == o.state && aux == o.aux; }
    };
    // Takes the state from the caller, so the same code serves a fresh state and the kept one.
    // Everything is copied out inside the callback, before the engines release the entries.
    auto prepare = [&](const Column& col, bcf_call_aux* s) {
        Outcome out{};
        at_column(col.samples, col.pos, [&](std::vector<int>& n, std::vector<bam_pileup_entry*>& pl) {
            out.result = bcf_call_gap_prep((int)n.size(), n.data(), pl.data(), col.pos, s, ref.c_str(), (int)ref.size(),
                                           col.rg, nullptr);
            out.state.assign(s->indel_types, s->indel_types + 4);
            out.state.push_back(s->max_ins);
            out.state.push_back(s->indel_reg);
            out.state.push_back(s->max_support);
            // Four slots of max_ins bases; beyond them the buffer may hold leftovers of an earlier
            // column, so the comparison stops there.
            for (int i = 0; i < 4 * s->max_ins; ++i) out.state.push_back(s->ins_seqs[i]);
            for (size_t k = 0; k < n.size(); ++k)
                for (int i = 0; i < n[k]; ++i) out.aux.push_back(pl[k][i].aux);
        });
        return out;
    };
    std::vector<Outcome> fresh;
    for (const Column& col : columns) {
        state_holder st;
        fresh.push_back(prepare(col, st.s));
        // Each column must be a candidate: two equal failures would prove little about reuse.
        EXPECT_EQ(fresh.back().result, 0) << col.pos;
    }
    state_holder kept;
    for (size_t i = 0; i < columns.size(); ++i) EXPECT_TRUE(prepare(columns[i], kept.s) == fresh[i]) << i;
    // The kept state goes on from the forward pass, so the backward pass gives each column a
    // different predecessor. The decrement inside the condition lets the unsigned index reach 0
    // and stop.
    for (size_t i = columns.size(); i-- > 0;) EXPECT_TRUE(prepare(columns[i], kept.s) == fresh[i]) << i;
}
