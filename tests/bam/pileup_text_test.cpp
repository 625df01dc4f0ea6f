#include "bam/pileup_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bam/pileup_fixture.h"
#include "testutil/pileup_text_reader.h"

namespace {

struct kstring_holder {
    kstring s{0, 0, nullptr};
    ~kstring_holder() { std::free(s.s); }
    std::string str() const { return s.s ? std::string(s.s, s.l) : std::string(); }
};

// The pileup column of `reads` at `pos` as a text line of one input ("" when no read is there).
std::string line_at(const std::vector<read_spec>& reads, int pos, const char* ref, int min_baseQ, int flags)
{
    vector_source src;
    for (const auto& r : reads) src.add(r);
    bam_plp* iter = bam_plp_init(vector_source::read, &src);
    kstring_holder out;
    int tid, p, n;
    const bam_pileup_entry* pl;
    while ((pl = bam_plp_auto(iter, &tid, &p, &n)) != nullptr) {
        if (p != pos) continue;
        const int ref_len = ref ? (int)std::strlen(ref) : 0;
        EXPECT_EQ(pileup_text_append_line(&out.s, "chr1", p, ref, ref_len, 1, &n, &pl, &min_baseQ, flags), 0);
    }
    bam_plp_destroy(iter);
    return out.str();
}

const char* const kRef = "ACGTACGTNNacgt";  // lower case as stored in the FASTA
constexpr int kRev = BAM_FLAG_REVERSE;

TEST(PileupText, GoldenLines)
{
    const int both = PILEUP_TEXT_MAPQ | PILEUP_TEXT_QPOS;
    const struct {
        const char* what;
        std::vector<read_spec> reads;
        int pos;
        const char* ref;
        int min_baseQ, flags;
        const char* line;
    } cases[] = {
        {"match on either strand, mismatch in upper and lower case",
         {{"f", 0, 0, "4M", "ACGT"},
          {"r", 0, 0, "4M", "ACGT", "", kRev},
          {"x", 0, 0, "4M", "AAGT"},
          {"y", 0, 0, "4M", "AAGT", "", kRev}},
         1,
         kRef,
         0,
         0,
         "chr1\t2\tC\t4\t.,Aa\t????\n"},
        {"read starts carry the mapping quality, capped at ~",
         {{"q60", 0, 0, "4M", "ACGT"},
          {"q93", 0, 0, "4M", "ACGT", "", 0, 93},
          {"q99", 0, 0, "4M", "ACGT", "", kRev, 99},
          {"q0", 0, 0, "4M", "TCGT", "", 0, 0}},
         0,
         kRef,
         0,
         0,
         "chr1\t1\tA\t4\t^].^~.^~,^!T\t????\n"},
        {"read ends",
         {{"f", 0, 0, "4M", "ACGT"}, {"r", 0, 2, "2M", "GG", "", kRev}},
         3,
         kRef,
         0,
         0,
         "chr1\t4\tT\t2\t.$g$\t??\n"},
        {"insertions show the read's bases",
         {{"f", 0, 0, "2M2I2M", "ACTTGT"}, {"r", 0, 0, "2M3I2M", "ACGATGT", "", kRev}},
         1,
         kRef,
         0,
         0,
         "chr1\t2\tC\t2\t.+2TT,+3gat\t??\n"},
        {"deletions show the reference's bases, then *",
         {{"r", 0, 0, "2M3D2M", "ACAC", "", kRev}, {"f", 0, 0, "2M3D2M", "ACAC"}},
         1,
         kRef,
         0,
         0,
         "chr1\t2\tC\t2\t,-3gta.-3GTA\t??\n"},
        {"deletion entry", {{"f", 0, 0, "2M3D2M", "ACAC"}}, 2, kRef, 0, 0, "chr1\t3\tG\t1\t*\t?\n"},
        // At the last deleted position the entry's offset is already the first inserted base's.
        {"insertion after a deletion shows the inserted bases",
         {{"f", 0, 0, "5M2D2I5M", "ACGTAGCACGTN"}, {"r", 0, 0, "5M2D2I5M", "ACGTAGCACGTN", "", kRev}},
         6,
         kRef,
         0,
         0,
         "chr1\t7\tG\t2\t*+2GC*+2gc\t??\n"},
        {"insertion after a skip", {{"f", 0, 0, "1M2N3I1M", "ATTGC"}}, 2, kRef, 0, 0, "chr1\t3\tG\t1\t>+3TTG\t?\n"},
        {"reference skips by strand",
         {{"f", 0, 0, "1M2N1M", "AA"}, {"r", 0, 0, "1M2N1M", "AA", "", kRev}},
         1,
         kRef,
         0,
         0,
         "chr1\t2\tC\t2\t><\t??\n"},
        {"= matches; N matches N; lower-case reference compares by base",
         {{"e", 0, 8, "3M", "N=A"}, {"n", 0, 8, "3M", "NNA"}},
         9,
         kRef,
         0,
         0,
         "chr1\t10\tN\t2\t..\t??\n"},
        {"lower-case reference",
         {{"f", 0, 9, "2M", "NA"}, {"r", 0, 9, "2M", "NC", "", kRev}},
         10,
         kRef,
         0,
         0,
         "chr1\t11\ta\t2\t.$c$\t??\n"},
        {"no reference: letters, N in column 3, = still a match",
         {{"f", 0, 0, "2M", "AC"}, {"e", 0, 0, "2M", "=A", "", kRev}, {"d", 0, 0, "1M3D1M", "AC"}},
         0,
         nullptr,
         0,
         0,
         "chr1\t1\tN\t3\t^]A^],^]A-3NNN\t???\n"},
        {"deleted bases beyond the fetched reference",
         {{"d", 0, 12, "1M3D1M", "TC"}},
         12,
         kRef,
         0,
         0,
         "chr1\t13\tg\t1\t^]T-3TNN\t?\n"},
        {"position beyond the fetched reference",
         {{"d", 0, 12, "1M3D1M", "TC"}},
         16,
         kRef,
         0,
         0,
         "chr1\t17\tN\t1\tC$\t?\n"},
        {"threshold: low bases leave depth, bases and qualities but stay in -s and -O",
         {{"hi", 0, 0, "3M", "ACG", "II#"}, {"lo", 0, 0, "3M", "ACG", "#II", kRev, 20}},
         0,
         kRef,
         13,
         both,
         "chr1\t1\tA\t1\t^].\tI\t]5\t1,1\n"},
        {"threshold: every base below",
         {{"lo", 0, 0, "3M", "ACG", "##I", 0, 20}},
         1,
         kRef,
         13,
         both,
         "chr1\t2\tC\t0\t\t\t5\t2\n"},
        {"positions list the 1-based offsets",
         {{"a", 0, 0, "3S3M", "TTTACG"}, {"b", 0, 2, "2M", "GT"}},
         2,
         kRef,
         0,
         both,
         "chr1\t3\tG\t2\t.$^].\t??\t]]\t6,1\n"},
        {"absent qualities print ~", {{"a", 0, 0, "2M", "AC", "*"}}, 1, kRef, 0, 0, "chr1\t2\tC\t1\t.$\t~\n"},
        // After a trailing deletion the next query offset is the read's length: there is no
        // quality there, so it counts as 0 and nothing is read past the end.
        {"deletion after the last base, listed at threshold 0",
         {{"d", 0, 0, "2M2D", "AC", "II"}},
         3,
         kRef,
         0,
         0,
         "chr1\t4\tT\t1\t*$\t!\n"},
        {"deletion after the last base, left out at threshold 13",
         {{"d", 0, 0, "2M2D", "AC", "II"}},
         3,
         kRef,
         13,
         both,
         "chr1\t4\tT\t0\t\t\t]\t3\n"},
        {"read without stored bases", {{"s", 0, 0, "2M", "*", "*"}}, 1, kRef, 0, 0, "chr1\t2\tC\t1\tN$\t!\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(line_at(c.reads, c.pos, c.ref, c.min_baseQ, c.flags), c.line) << c.what;
}

TEST(PileupText, InputWithoutEntries)
{
    std::vector<read_spec> reads = {{"a", 0, 0, "2M", "AC"}};
    vector_source src;
    for (const auto& r : reads) src.add(r);
    bam_plp* iter = bam_plp_init(vector_source::read, &src);
    int tid, pos, n;
    const bam_pileup_entry* pl = bam_plp_auto(iter, &tid, &pos, &n);
    ASSERT_NE(pl, nullptr);
    const struct {
        int flags;
        const char* line;
    } cases[] = {
        {0, "chr1\t1\tA\t1\t^].\t?\t0\t*\t*\n"},
        {PILEUP_TEXT_MAPQ, "chr1\t1\tA\t1\t^].\t?\t]\t0\t*\t*\t*\n"},
        {PILEUP_TEXT_MAPQ | PILEUP_TEXT_QPOS, "chr1\t1\tA\t1\t^].\t?\t]\t1\t0\t*\t*\t*\t*\n"},
    };
    for (const auto& c : cases) {
        kstring_holder out;
        const int n_plp[] = {n, 0};
        const bam_pileup_entry* plp[] = {pl, nullptr};
        const int minq[] = {0, 0};
        EXPECT_EQ(pileup_text_append_line(&out.s, "chr1", pos, kRef, 14, 2, n_plp, plp, minq, c.flags), 0);
        EXPECT_EQ(out.str(), c.line);
    }
    bam_plp_destroy(iter);
}

// ---- reader ----

TEST(PileupTextReader, SplitsColumnsAndReads)
{
    const std::string line = "chr1\t10\tA\t3\t^].+2AC,-1g$*\tIII\t]]]\t1,2,3\t0\t*\t*\t*\t*\r\n";
    pileup_text_line l;
    ASSERT_EQ(pileup_text_parse(line, &l), 0);
    EXPECT_EQ(l.name, "chr1");
    EXPECT_EQ(l.pos, 10);
    EXPECT_EQ(l.ref, 'A');
    const int flags = PILEUP_TEXT_MAPQ | PILEUP_TEXT_QPOS;
    pileup_text_input in;
    ASSERT_EQ(pileup_text_next_input(&l, flags, &in), 1);
    EXPECT_EQ(in.depth, 3);
    EXPECT_EQ(in.bases, "^].+2AC,-1g$*");
    EXPECT_EQ(in.quals, "III");
    EXPECT_EQ(in.mapq, "]]]");
    EXPECT_EQ(in.qpos, "1,2,3");
    ASSERT_EQ(pileup_text_next_input(&l, flags, &in), 1);
    EXPECT_EQ(in.depth, 0);
    EXPECT_EQ(in.bases, "*");
    EXPECT_EQ(in.qpos, "*");
    EXPECT_EQ(pileup_text_next_input(&l, flags, &in), 0);

    // A reader that wants only the first input's depth and bases needs no flags.
    ASSERT_EQ(pileup_text_parse(line, &l), 0);
    ASSERT_EQ(pileup_text_next_input(&l, 0, &in), 1);
    EXPECT_EQ(in.bases, "^].+2AC,-1g$*");

    struct want {
        int is_head, mapq;
        char base;
        int indel;
        std::string indel_bases;
        int is_tail;
    };
    const std::vector<want> reads = {{1, 60, '.', 2, "AC", 0}, {0, -1, ',', -1, "g", 1}, {0, -1, '*', 0, "", 0}};
    size_t off = 0;
    pileup_text_read r;
    for (const want& w : reads) {
        ASSERT_EQ(pileup_text_next_read("^].+2AC,-1g$*", &off, &r), 1);
        EXPECT_EQ(r.is_head, w.is_head);
        EXPECT_EQ(r.mapq, w.mapq);
        EXPECT_EQ(r.base, w.base);
        EXPECT_EQ(r.indel, w.indel);
        EXPECT_EQ(r.indel_bases, w.indel_bases);
        EXPECT_EQ(r.is_tail, w.is_tail);
    }
    EXPECT_EQ(pileup_text_next_read("^].+2AC,-1g$*", &off, &r), 0);
    // The mapping-quality character may be any symbol of the column.
    off = 0;
    ASSERT_EQ(pileup_text_next_read("^$.^^,^+A", &off, &r), 1);
    EXPECT_EQ(r.mapq, '$' - 33);
    ASSERT_EQ(pileup_text_next_read("^$.^^,^+A", &off, &r), 1);
    EXPECT_EQ(r.base, ',');
    ASSERT_EQ(pileup_text_next_read("^$.^^,^+A", &off, &r), 1);
    EXPECT_EQ(r.base, 'A');
}

TEST(PileupTextReader, RejectsMalformedText)
{
    const char* lines[] = {
        "", "chr1", "chr1\t10", "\t10\tA\t0\t*\t*", "chr1\tx1\tA\t0\t*\t*", "chr1\t10\tAC\t0\t*\t*", "chr1\t-5\tA"};
    pileup_text_line l;
    for (const char* line : lines) EXPECT_EQ(pileup_text_parse(line, &l), -1) << line;
    const char* groups[] = {"chr1\t10\tA\t1\t.", "chr1\t10\tA\tx\t.\t?", "chr1\t10\tA\t1\t.\t?\t5"};
    for (const char* line : groups) {
        ASSERT_EQ(pileup_text_parse(line, &l), 0) << line;
        pileup_text_input in;
        int r = pileup_text_next_input(&l, 0, &in);
        if (r == 1) r = pileup_text_next_input(&l, 0, &in);
        EXPECT_EQ(r, -1) << line;
    }
    const char* bases[] = {"^", "^]", ".+", ".+x", ".+3AC", ".-2A", "+", "$", ".\t"};
    for (const char* b : bases) {
        size_t off = 0;
        pileup_text_read r;
        int ret;
        while ((ret = pileup_text_next_read(b, &off, &r)) == 1) {
        }
        EXPECT_EQ(ret, -1) << b;
    }
    // Only sites and groups: a line of three columns has no input.
    ASSERT_EQ(pileup_text_parse("chr1\t10\tA\n", &l), 0);
    pileup_text_input in;
    EXPECT_EQ(pileup_text_next_input(&l, 0, &in), 0);
}

// Random reads over a random reference, every column written and read back.
TEST(PileupTextReader, ReadsBackWhatTheWriterWrote)
{
    std::mt19937 rng(7);
    std::string ref(400, 'A');
    for (char& c : ref) c = "ACGTNacgt"[rng() % 9];
    const char* cigars[] = {"30M", "10M2I18M", "12M3D18M", "5S20M5S", "8M40N22M", "10M1P2I20M", "3=4X23M", "15M2D"};
    vector_source src;
    for (int i = 0; i < 300; ++i) {
        read_spec r;
        r.name = "r" + std::to_string(i);
        r.pos = i + (int)(rng() % 3);
        r.cigar = cigars[rng() % 8];
        r.flag = rng() % 2 ? BAM_FLAG_REVERSE : 0;
        r.mapq = (int)(rng() % 100);
        const int qlen = make_read(r)->core.l_qseq;
        for (int k = 0; k < qlen; ++k) r.seq += "ACGTN"[rng() % 5];
        for (int k = 0; k < qlen; ++k) r.qual += (char)(33 + rng() % 42);
        src.add(r);
    }
    std::sort(src.reads.begin(), src.reads.end(),
              [](const bam1_ptr& a, const bam1_ptr& b) { return a->core.pos < b->core.pos; });
    bam_plp* iter = bam_plp_init(vector_source::read, &src);
    const int flags = PILEUP_TEXT_MAPQ | PILEUP_TEXT_QPOS, min_baseQ = 20;
    int tid, pos, n, lines = 0;
    const bam_pileup_entry* pl;
    kstring_holder out;
    while ((pl = bam_plp_auto(iter, &tid, &pos, &n)) != nullptr) {
        out.s.l = 0;
        ASSERT_EQ(
            pileup_text_append_line(&out.s, "chrT", pos, ref.c_str(), (int)ref.size(), 1, &n, &pl, &min_baseQ, flags),
            0);
        ++lines;
        const std::string text = out.str();
        pileup_text_line l;
        ASSERT_EQ(pileup_text_parse(text, &l), 0);
        EXPECT_EQ(l.pos, pos + 1);
        EXPECT_EQ(l.ref, ref[(size_t)pos]);
        pileup_text_input in;
        ASSERT_EQ(pileup_text_next_input(&l, flags, &in), 1) << text;
        EXPECT_EQ(pileup_text_next_input(&l, flags, &in), 0);
        std::vector<const bam_pileup_entry*> listed;
        std::string qpos;
        for (int i = 0; i < n; ++i) {
            const int q = pl[i].qpos < pl[i].b->core.l_qseq ? bam1_qual(pl[i].b)[pl[i].qpos] : 0;
            if (q >= min_baseQ) listed.push_back(&pl[i]);
            qpos += (i ? "," : "") + std::to_string(pl[i].qpos + 1);
        }
        ASSERT_EQ(in.depth, (int)listed.size());
        EXPECT_EQ(in.quals.size(), listed.size());
        EXPECT_EQ(in.mapq.size(), (size_t)n);
        EXPECT_EQ(in.qpos, qpos);
        size_t off = 0;
        for (const bam_pileup_entry* e : listed) {
            pileup_text_read r;
            ASSERT_EQ(pileup_text_next_read(in.bases, &off, &r), 1) << text;
            EXPECT_EQ(r.is_head, (int)e->is_head);
            EXPECT_EQ(r.mapq, e->is_head ? std::min<int>(e->b->core.mapq, 93) : -1);
            EXPECT_EQ(r.is_tail, (int)e->is_tail);
            EXPECT_EQ(r.indel, e->indel);
            EXPECT_EQ(r.indel_bases.size(), (size_t)std::abs(e->indel));
            const char want_del = e->is_refskip ? (bam1_strand(e->b) ? '<' : '>') : '*';
            if (e->is_del) {
                EXPECT_EQ(r.base, want_del);
            } else {
                EXPECT_TRUE(std::strchr(".,ACGTNacgtn", r.base)) << r.base;
            }
        }
        pileup_text_read r;
        EXPECT_EQ(pileup_text_next_read(in.bases, &off, &r), 0);
    }
    EXPECT_EQ(n, 0);
    EXPECT_GT(lines, 300);
    bam_plp_destroy(iter);
}

}  // namespace
