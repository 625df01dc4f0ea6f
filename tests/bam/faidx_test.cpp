// The FASTA index: built fields against the generator's own layout, fetches against slicing the
// generated sequences, over plain, gzip and RAZF copies; the region rules and the build checks.
#include "bam/faidx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/razf.h"
#include "testutil/cli_run.h"
#include "testutil/fasta_fixture.h"

namespace {

struct fetched {
    bool null;
    std::string bases;
    int64_t len;
};

fetched fetch(faidx* fai, const std::string& reg)
{
    int64_t len = -7;
    char* s = fai_fetch(fai, reg.c_str(), &len);
    fetched f{s == nullptr, s ? std::string(s) : std::string(), len};
    std::free(s);
    return f;
}

std::string index_text(const faidx* fai)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* fp = open_memstream(&buf, &size);
    fai_save(fai, fp);
    std::fclose(fp);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

// Builds the index of `text` in memory; "" with the messages in *err when the build fails.
std::string build_text(const scratch_dir& dir, const std::string& text, std::string* err = nullptr)
{
    std::string path = dir.file("b.fa");
    write_file(path, text);
    razf_file* rz = razf_open(path.c_str(), "r");
    testing::internal::CaptureStderr();
    faidx* fai = fai_build_core(rz);
    std::string e = testing::internal::GetCapturedStderr();
    razf_close(rz);
    if (err) *err = e;
    if (fai == nullptr) return "";
    std::string s = index_text(fai);
    fai_destroy(fai);
    return s;
}

// Sequences whose last lines take every length from 0 to the width less one.
std::vector<fasta_seq> generated(std::mt19937_64& rng, int width, int count)
{
    std::vector<fasta_seq> seqs;
    for (int i = 0; i < count; ++i) {
        fasta_seq s;
        s.name = "seq" + std::to_string(i) + (i % 3 == 1 ? ":x" : "");
        s.header_rest = i % 2 ? " some description\twith tabs" : "";
        size_t full = rng() % 40;
        s.bases = random_bases(rng, full * width + i % width);
        s.width = width;
        s.blank_lines_after = i % 4 == 3 ? 1 : 0;
        seqs.push_back(s);
    }
    return seqs;
}

}  // namespace

// Random regions of generated FASTA files equal slicing of the sequences, and the built index
// equals the fields the generator computed, for several layouts and every storage kind.
TEST(Faidx, GeneratedFilesIndexAndFetchExactly)
{
    scratch_dir dir;
    std::mt19937_64 rng(42);
    struct Layout {
        int width;
        const char* eol;
    } layouts[] = {{1, "\n"}, {7, "\n"}, {60, "\n"}, {61, "\r\n"}, {80, "\r\n"}, {13, "\n"}};
    for (const Layout& lay : layouts) {
        SCOPED_TRACE(std::to_string(lay.width) + (lay.eol[0] == '\r' ? " CRLF" : " LF"));
        std::vector<fasta_seq> seqs = generated(rng, lay.width, lay.width == 1 ? 4 : lay.width + 1);
        std::string fai_expect;
        std::string text = fasta_text(seqs, lay.eol, &fai_expect);
        EXPECT_EQ(build_text(dir, text), fai_expect);
        struct Copy {
            const char* name;
            std::string bytes;
        } copies[] = {{"plain", text},
                      {"gzip", gzip_bytes(text)},
                      {"bgzf-like members", gzip_bytes(text, 65280)},
                      {"razf", razf_bytes(text)}};
        for (const Copy& c : copies) {
            SCOPED_TRACE(c.name);
            std::string path = dir.file(std::string("ref_") + c.name + ".fa");
            write_file(path, c.bytes);
            ASSERT_EQ(fai_build(path.c_str()), 0);
            EXPECT_EQ(read_file(path + ".fai"), fai_expect);
            faidx* fai = fai_load(path.c_str());
            ASSERT_NE(fai, nullptr);
            EXPECT_EQ(faidx_fetch_nseq(fai), (int)seqs.size());
            // Random order, so the reader moves backwards as often as forwards.
            for (int i = 0; i < 150; ++i) {
                const fasta_seq& s = seqs[rng() % seqs.size()];
                int64_t n = (int64_t)s.bases.size();
                int64_t a = (int64_t)(rng() % (n + 2)), b = (int64_t)(rng() % (n + 2));
                if (a > b) std::swap(a, b);
                std::string reg = s.name + ":" + std::to_string(a + 1) + "-" + std::to_string(b);
                int64_t beg = std::min(a, n), end = std::min(b, n);
                std::string want = beg < end ? s.bases.substr(beg, end - beg) : "";
                fetched f = fetch(fai, reg);
                ASSERT_FALSE(f.null) << reg;
                ASSERT_EQ(f.bases, want) << reg;
                ASSERT_EQ(f.len, (int64_t)want.size());
                int64_t len = 0;
                char* q = faidx_fetch_seq(fai, s.name.c_str(), a, b, &len);
                std::string whole =
                    n ? s.bases.substr(std::min(a, n - 1), std::min(b, n - 1) - std::min(a, n - 1) + 1) : "";
                ASSERT_NE(q, nullptr);
                EXPECT_EQ(std::string(q), whole) << s.name << " " << a << " " << b;
                EXPECT_EQ(len, (int64_t)whole.size());
                std::free(q);
            }
            fetched whole = fetch(fai, seqs.back().name);
            EXPECT_EQ(whole.bases, seqs.back().bases);
            fai_destroy(fai);
        }
    }
}

TEST(Faidx, RegionRules)
{
    scratch_dir dir;
    std::mt19937_64 rng(5);
    std::string chr1 = random_bases(rng, 2500), mt = random_bases(rng, 70), hla2 = random_bases(rng, 30);
    std::vector<fasta_seq> seqs = {{"chr1", " the first", chr1, 60},
                                   {"MT:7", "", mt, 60},
                                   {"HLA:A*02", "", hla2, 60},
                                   {"HLA", "", "ACGTACGTAC", 60},
                                   {"HLA:01", "", "TT", 60}};
    std::string path = dir.file("r.fa");
    write_file(path, fasta_text(seqs, "\n", nullptr));
    testing::internal::CaptureStderr();
    faidx* fai = fai_load(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[fai_load] build FASTA index.\n");
    ASSERT_NE(fai, nullptr);
    struct Case {
        const char* reg;
        std::string want;
    } cases[] = {
        {"chr1:1-10", chr1.substr(0, 10)},
        {"chr1:55-65", chr1.substr(54, 11)},  // across a line break
        {"chr1:100", chr1.substr(99)},
        {"chr1", chr1},
        {"chr1:", chr1},
        {"chr1:1,000-2,000", chr1.substr(999, 1001)},
        {"chr1:1000-2000", chr1.substr(999, 1001)},
        {" chr1 : 1,0 - 2 0 ", chr1.substr(9, 11)},
        {"chr1:100-", chr1.substr(99)},  // an empty end: to the end, as no end
        {"chr1:1,0-", chr1.substr(9)},
        {"chr1:5-2", ""},
        {"chr1:2600-2700", ""},
        {"chr1:2490-9999", chr1.substr(2489)},
        {"chr1:0-5", chr1.substr(0, 5)},
        {"chr1:-5", chr1.substr(0, 5)},  // a negative start counts from 0
        {"MT:7", mt},                    // no sequence MT: the whole text is the name
        {"HLA:A*02", hla2},              // not an interval: the whole text is the name
        {"HLA:01", "ACGTACGTAC"},        // an interval of HLA, which exists
        {"HLA:3-4", "GT"},
    };
    for (const Case& c : cases) {
        fetched f = fetch(fai, c.reg);
        EXPECT_FALSE(f.null) << c.reg;
        EXPECT_EQ(f.bases, c.want) << c.reg;
        EXPECT_EQ(f.len, (int64_t)c.want.size()) << c.reg;
    }
    // Unknown names: NULL with length 0, with the warning only when there is no ':'.
    struct Unknown {
        const char* reg;
        std::string err;
    } unknown[] = {
        {"chrX", "[fai_fetch] Warning - Reference chrX not found in FASTA file, returning empty sequence\n"},
        {"chrX:1-5", ""},
        {"chr1:a-5", ""},
        {" chr1", "[fai_fetch] Warning - Reference  chr1 not found in FASTA file, returning empty sequence\n"},
    };
    for (const Unknown& u : unknown) {
        testing::internal::CaptureStderr();
        fetched f = fetch(fai, u.reg);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), u.err) << u.reg;
        EXPECT_TRUE(f.null) << u.reg;
        EXPECT_EQ(f.len, 0) << u.reg;
    }
    int64_t len = -1;
    EXPECT_EQ(faidx_fetch_seq(fai, "nope", 0, 5, &len), nullptr);
    char* s = faidx_fetch_seq(fai, "chr1", 10, 5, &len);  // end before beg: one base at end
    EXPECT_EQ(std::string(s), chr1.substr(5, 1));
    std::free(s);
    s = faidx_fetch_seq(fai, "chr1", -10, 1LL << 40, &len);
    EXPECT_EQ(len, 2500);
    std::free(s);
    fai_destroy(fai);
}

TEST(Faidx, BuildChecksAndMessages)
{
    scratch_dir dir;
    const std::string not_fasta = "[fai_build_core] not a FASTA file: its first line does not start with '>'.\n";
    struct Case {
        const char* name;
        std::string text;
        std::string fai;  // expected index, "" when the build fails
        std::string err;
    } cases[] = {
        {"short last line, blank line, next header", ">a\nACGTA\nACGTA\nAC\n\n>b\nGG\n",
         "a\t12\t3\t5\t6\nb\t2\t22\t2\t3\n", ""},
        {"blank line after a full last line", ">a\nACGTA\nACGTA\n\n>b\nGG\n", "a\t10\t3\t5\t6\nb\t2\t19\t2\t3\n", ""},
        {"blank lines before the first header and after it", "\n\n>a desc\n\nACG\nT\n", "a\t4\t11\t3\t4\n", ""},
        {"CRLF", ">a\r\nACGT\r\nAC\r\n\r\n>b\r\nG\r\n", "a\t6\t4\t4\t6\nb\t1\t20\t1\t3\n", ""},
        {"no final line break", ">a\nACGT\nAC", "a\t6\t3\t4\t5\n", ""},
        {"entry without sequence keeps the previous layout", ">a\nACG\n>b\n>c\nTT\n",
         "a\t3\t3\t3\t4\nb\t0\t10\t3\t4\nc\t2\t13\t2\t3\n", ""},
        // >d at 0, its bases at 3; >e at 8, its base at 11; >d again at 13, its bases at 16.
        {"a repeated name: a row per sequence, both with the later one's values", ">d\nAAAA\n>e\nC\n>d\nGG\n",
         "d\t2\t16\t2\t3\ne\t1\t11\t1\t2\nd\t2\t16\t2\t3\n",
         "[fai_insert_index] sequence name 'd' is repeated; its last sequence is used\n"},
        {"empty file", "", "", ""},
        {"header only", ">a\n", "a\t0\t3\t0\t0\n", ""},
        {"short line in mid-sequence", ">a\nACGT\nAC\nACGT\n", "",
         "[fai_build_core] different line length in sequence 'a'.\n"},
        {"sequence after a blank line", ">a\nACGT\n\nACGT\n", "",
         "[fai_build_core] different line length in sequence 'a'.\n"},
        {"blank line after a blank-looking line", ">a\nACGT\nAC\n  \n\n", "",
         "[fai_build_core] inlined empty line is not allowed in sequence 'a'.\n"},
        {"header at the end", ">a\nACGT\n>b", "", "[fai_build_core] the last entry has no sequence\n"},
        // A last line may be shorter than the others, or longer in bytes only, never longer in bases.
        {"last line longer", ">a\n" + std::string(60, 'A') + "\n" + std::string(70, 'C') + "\n", "",
         "[fai_build_core] different line length in sequence 'a'.\n"},
        {"last line longer, then a sequence", ">a\nAC\nACG\n>b\nGG\n", "",
         "[fai_build_core] different line length in sequence 'a'.\n"},
        {"last line longer in bytes only", ">a\nACGT\nACGT  \n>b\nG\n", "a\t8\t3\t4\t5\nb\t1\t18\t1\t2\n", ""},
        {"only empty lines", "\n\r\n\n", "", ""},
        {"CRLF empty line before the first header", "\r\n>a\nAC\n", "a\t2\t5\t2\t3\n", ""},
        // Only empty lines may come before the first header.
        {"bases before the first header", "ACGT\n>a\nAC\n", "", not_fasta},
        {"no header at all", "ACGT", "", not_fasta},
        {"blanks before the first header", "  \n>a\nAC\n", "", not_fasta},
        {"a carriage return and text", "\r>a\nAC\n", "", not_fasta},
        {"SAM text", "@SQ\tSN:a\tLN:4\nr\t0\ta\t1\t9\t4M\t*\t0\t0\tACGT\t*\n", "", not_fasta},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(build_text(dir, c.text, &err), c.fai) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
    }
}

// Layouts the build accepts beyond the plain one are served whole by their own fresh index: the
// check of a fetch against its index refuses line breaks and headers where bases belong, not
// these.
TEST(Faidx, EveryLayoutTheBuildAcceptsIsFetchedWhole)
{
    scratch_dir dir;
    struct {
        const char* what;
        std::string text;
        std::vector<std::string> seqs;  // the bases of a and b
    } cases[] = {
        {"blanks inside lines", ">a\nAC GT\nAC GT\nA\n>b\nGG\n", {"ACGTACGTA", "GG"}},
        {"trailing blanks", ">a\nACGT  \nAC\n>b\nT\n", {"ACGTAC", "T"}},
        {"a '>' inside a line", ">a\nAC>G\nTT\n>b\nC\n", {"AC>GTT", "C"}},
        {"CRLF and a blank line", ">a\r\nACGT\r\nAC\r\n\r\n>b\r\nG\r\n", {"ACGTAC", "G"}},
        {"a carriage return inside a line", ">a\nAC\rGT\nTT\n>b\nC\n", {"ACGTTT", "C"}},
    };
    const std::string fa = dir.file("layout.fa");
    for (const auto& c : cases) {
        write_file(fa, c.text);
        ASSERT_EQ(fai_build(fa.c_str()), 0) << c.what;
        faidx* fai = fai_load(fa.c_str());
        ASSERT_NE(fai, nullptr) << c.what;
        EXPECT_EQ(fetch(fai, "a").bases, c.seqs[0]) << c.what;
        EXPECT_EQ(fetch(fai, "b").bases, c.seqs[1]) << c.what;
        fai_destroy(fai);
    }
}

TEST(Faidx, SavedIndexLoadsBackAndBadLinesAreRefused)
{
    scratch_dir dir;
    std::string fa = dir.file("x.fa");
    std::string long_name(100000, 'n');
    write_file(fa, ">" + long_name + "\nACGT\nAC\n>e\n");
    ASSERT_EQ(fai_build(fa.c_str()), 0);
    faidx* fai = fai_load(fa.c_str());
    ASSERT_NE(fai, nullptr);
    EXPECT_EQ(fetch(fai, long_name + ":2-5").bases, "CGTA");
    fetched e = fetch(fai, "e");
    EXPECT_FALSE(e.null);
    EXPECT_EQ(e.len, 0);
    fai_destroy(fai);
    write_file(fa + ".fai", "a\t4\t3\t4\t5\n\n");
    fai = fai_load(fa.c_str());
    ASSERT_NE(fai, nullptr);  // a blank line is no entry
    EXPECT_EQ(faidx_fetch_nseq(fai), 1);
    fai_destroy(fai);
    for (const char* bad : {"a\t4\t3\t0\t5\n", "a\t4\t3\n", "a\t-4\t3\t4\t5\n", "a\t4\t3\t5\t4\n", "a\tx\t3\t4\t5\n",
                            "a\t4\t3\t4\t99999999999999999\n",
                            // each value in bounds, but the last base's offset is not
                            "a\t140737488355327\t0\t1\t140737488355327\n"}) {
        write_file(fa + ".fai", std::string("ok\t1\t0\t1\t2\n") + bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(fai_load(fa.c_str()), nullptr) << bad;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[fai_read] invalid line 2 in the FASTA index " + fa + ".fai.\n")
            << bad;
    }
}

TEST(Faidx, BuildAndLoadFailures)
{
    scratch_dir dir;
    std::string missing = dir.file("missing.fa");
    testing::internal::CaptureStderr();
    EXPECT_EQ(fai_build(missing.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[fai_build] fail to open the FASTA file " + missing + "\n"), std::string::npos) << err;
    // Loading does not try to build from a file that is not there, and names it once.
    testing::internal::CaptureStderr();
    EXPECT_EQ(fai_load(missing.c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              missing + ": No such file or directory\n[fai_load] fail to open FASTA index.\n");
    // A malformed FASTA leaves no index behind.
    std::string bad = dir.file("bad.fa");
    write_file(bad, ">a\nACGT\nA\nACGT\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(fai_build(bad.c_str()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(access((bad + ".fai").c_str(), F_OK), 0);
    // An index whose FASTA has gone.
    std::string gone = dir.file("gone.fa");
    write_file(gone + ".fai", "a\t4\t3\t4\t5\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(fai_load(gone.c_str()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[fai_load] fail to open FASTA file.\n"), std::string::npos);
    // A remote index needs a file name of its own in the working folder.
    for (const char* url : {"http://127.0.0.1:9/", "http://127.0.0.1:9/.", "http://127.0.0.1:9/x/.."}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(download_and_open(url), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("[download_from_remote] no file name to save the remote file ") + url + " under\n");
    }
}

TEST(Faidx, SamFaiPath)
{
    scratch_dir dir;
    std::string fa = dir.file("ref.fa");
    write_file(fa, ">a\nACGT\n");
    struct Case {
        const char* name;
        std::string path;
        int verbose;
        std::string result;  // "" for NULL
        std::string err;
        std::string fai_after;  // content of path.fai afterwards, "" when absent
    } cases[] = {
        {"builds the missing index", fa, 2, fa + ".fai", "", "a\t4\t3\t4\t5\n"},
        {"takes the index present", fa, 3, fa + ".fai", "", "a\t4\t3\t4\t5\n"},
        {"unreadable FASTA still names the index", dir.file("none.fa"), 2, dir.file("none.fa.fai"),
         "[samfaipath] fail to read file " + dir.file("none.fa") + ".\n", ""},
        {"failed build", dir.file("bad.fa"), 3, "",
         "[samfaipath] build FASTA index...\n[fai_build_core] different line length in sequence 'b'.\n"
         "[samfaipath] fail to build FASTA index.\n",
         ""},
    };
    write_file(dir.file("bad.fa"), ">b\nAC\nA\nAC\n");
    for (const Case& c : cases) {
        bam_verbose = c.verbose;
        testing::internal::CaptureStderr();
        char* r = samfaipath(c.path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
        EXPECT_EQ(r ? std::string(r) : std::string(), c.result) << c.name;
        std::free(r);
        std::string idx = c.path + ".fai";
        EXPECT_EQ(access(idx.c_str(), F_OK) == 0 ? read_file(idx) : std::string(), c.fai_after) << c.name;
    }
    bam_verbose = 2;
    EXPECT_EQ(samfaipath(nullptr), nullptr);
}

TEST(Faidx, IndexPathIsTheFileTheLoaderReads)
{
    // A remote FASTA's index is kept in the working directory under the URL's last component.
    const struct {
        const char* fasta;
        const char* index;
    } cases[] = {
        {"ref.fa", "ref.fa.fai"},
        {"/data/g/ref.fa.gz", "/data/g/ref.fa.gz.fai"},
        {"http://host/g/ref.fa", "ref.fa.fai"},
        {"ftp://host/ref.fa", "ref.fa.fai"},
    };
    for (const auto& c : cases) EXPECT_EQ(fai_index_path(c.fasta), c.index) << c.fasta;
}

// Under an address-space cap too small for a sequence (set on a fresh process, whose heap holds
// no memory freed before), its fetch says that memory ran out: it is never taken for a name the
// file lacks, names the file lacks still read as absent, and a region that fits is read. An
// index with a line longer than memory holds is refused whole, never read up to that line.
TEST(Faidx, FetchesUnderAMemoryCapTellMemoryFromAnAbsentName)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than the cap leaves";
#else
    scratch_dir dir;
    std::mt19937_64 rng(59);
    const std::string big = random_bases(rng, 24 << 20), small = random_bases(rng, 100);
    std::string fai_text;
    const std::string fa = dir.file("ref.fa");
    write_file(fa, fasta_text({{"big", "", big, 60}, {"small", "", small, 60}}, "\n", &fai_text));
    write_file(fa + ".fai", fai_text);
    const std::string long_line = dir.file("long.fai");
    write_file(long_line, "a\t4\t3\t4\t5\n" + std::string(24 << 20, 'n') + "\t4\t3\t4\t5\n");
    const std::vector<std::string> requests = {"seq:big",       "region:big:2-",     "seq:absent",
                                               "region:absent", "region:small:1-50", "index:" + long_line};
    const std::string probe = std::string(CORVANE_TOOLS_BIN) + "/fai_fetch_probe";
    std::vector<std::string> sh = {"-c", "ulimit -v 16384 && exec \"$0\" \"$@\"", probe, fa};
    sh.insert(sh.end(), requests.begin(), requests.end());
    cli_result r = cli_run_program("/bin/sh", sh);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string fetches =
        "seq:absent\t7\tNULL\nregion:absent\t0\tNULL\nregion:small:1-50\t50\t" + small.substr(0, 50) + "\n";
    EXPECT_EQ(r.out, "seq:big\t" + std::to_string(FAI_ERR_MEMORY) + "\tNULL\nregion:big:2-\t" +
                         std::to_string(FAI_ERR_MEMORY) + "\tNULL\n" + fetches + "index:" + long_line + "\tNULL\n");
    EXPECT_EQ(r.err,
              "[fai_fetch] Warning - Reference absent not found in FASTA file, returning empty sequence\n"
              "[fai_read] out of memory.\n");
    // With its memory the same fetches give the whole sequence and the whole index.
    r = cli_run_program(probe, {fa, "seq:big", "index:" + long_line});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "seq:big\t" + std::to_string(big.size()) + "\t...\nindex:" + long_line + "\t2\n");
#endif
}
