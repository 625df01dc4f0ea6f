// Damaged BAM files run through every command that reads BAM: files cut at every block boundary
// and inside blocks, flipped bytes in block headers and data, records whose sizes lie, names
// without their NUL, references out of range, CIGAR codes that name no operation, CIGARs that
// do not span their bases or end beyond 32-bit positions, auxiliary fields of no type or that
// run past their record, and reference lists with a negative length or a name given twice.
// Every run must fail, and nothing it writes may read as a complete file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bgzf.h"
#include "testutil/bam_files.h"
#include "testutil/bam_fixture.h"
#include "testutil/cli_run.h"
#include "testutil/fasta_fixture.h"
#include "testutil/scratch_dir.h"
#include "testutil/thread_counts.h"
#include "testutil/thread_test.h"

namespace {

struct damaged_case {
    std::string name;
    std::string bytes;
};

uint32_t get32(const std::string& s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);  // the hosts these tests run on are little-endian
    return v;
}
void put32(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }

// The uncompressed content written again as BGZF in the library's usual blocks.
std::string as_bgzf(const scratch_dir& dir, const std::string& content)
{
    const std::string path = dir.file("reblocked.tmp");
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    if (!fp || bgzf_write(fp, content.data(), (int64_t)content.size()) != (int64_t)content.size() ||
        bgzf_close(fp) != 0)
        ADD_FAILURE() << "cannot write " << path;
    std::string bytes = read_file(path);
    std::remove(path.c_str());
    return bytes;
}

// The files every command is given: a good coordinate-sorted BAM of several blocks, its header
// as SAM text, a reference of its targets, and the damaged copies. Its reads are single and
// their names differ, so with `by_name` (the header saying SO:unsorted instead) the same file
// is grouped by name too, for the commands that want that.
struct fixture {
    scratch_dir dir;
    std::string good, header_sam, reference;
    std::vector<damaged_case> cases;

    explicit fixture(bool by_name = false)
    {
        std::string sam = generated_sam({"-S", "-r", "3", "-n", "300", "-t", "basic", "-s", "15"});
        const size_t so = sam.find("\tSO:coordinate\n");
        EXPECT_NE(so, std::string::npos);
        if (by_name && so != std::string::npos) sam.replace(so, 15, "\tSO:unsorted\n");
        header_sam = dir.file("header.sam");
        const std::string header = sam.substr(0, sam.find("\n", sam.rfind("\n@")) + 1);
        write_file(header_sam, header);
        const std::vector<fasta_seq> seqs = random_reference(header, 15);
        EXPECT_EQ(seqs.size(), 3u);
        reference = dir.file("ref.fa");
        write_file(reference, fasta_text(seqs, "\n", nullptr));
        good = dir.file("good.bam");
        write_bam(good, sam, {}, {60, 120, 180, 240});
        const std::string bytes = read_file(good);
        const std::vector<std::string> blocks = bgzf_raw_blocks(bytes);
        EXPECT_GE(blocks.size(), 7u);
        std::vector<size_t> starts = {0};
        for (const std::string& b : blocks) starts.push_back(starts.back() + b.size());

        // Cut at every block boundary short of the whole file, and inside blocks.
        for (size_t k = 1; k + 1 < starts.size(); ++k)
            cases.push_back({"cut after block " + std::to_string(k), bytes.substr(0, starts[k])});
        for (size_t k : {(size_t)1, blocks.size() / 2, blocks.size() - 2}) {
            cases.push_back({"cut in the header of block " + std::to_string(k), bytes.substr(0, starts[k] + 10)});
            cases.push_back(
                {"cut in the middle of block " + std::to_string(k), bytes.substr(0, starts[k] + blocks[k].size() / 2)});
        }
        cases.push_back({"cut inside the end-of-file block", bytes.substr(0, bytes.size() - 5)});
        // Two files joined byte for byte (the shell's cat): the second header comes where a
        // record should, right after the first file's end-of-file block.
        cases.push_back({"two files joined end to end", bytes + bytes});
        // Flipped bytes in a block's header and in its data.
        const size_t b2 = starts[2], b2_end = starts[3];
        auto flipped = [&](const char* what, size_t at, uint8_t x) {
            std::string s = bytes;
            s[at] = (char)(s[at] ^ x);
            cases.push_back({std::string("flipped ") + what, s});
        };
        flipped("gzip magic", b2, 0x01);
        flipped("BC subfield", b2 + 12, 0x20);
        flipped("block size, smaller", b2 + 16, 0x04);
        flipped("block size, larger", b2 + 17, 0x01);
        flipped("deflate data", b2 + (b2_end - b2) / 2, 0x10);
        flipped("CRC", b2_end - 8, 0x01);
        flipped("uncompressed size", b2_end - 4, 0x01);

        // Records whose sizes lie, in the uncompressed content.
        const std::string content = bgzf_content(good);
        size_t at = bam_content_header_length(content);
        for (int i = 0; i < 150; ++i) at += 4 + get32(content, at);
        const uint32_t block_size = get32(content, at);
        const uint32_t l_qname = get32(content, at + 12) & 0xff, n_cigar = get32(content, at + 16) & 0xffff;
        const uint32_t l_qseq = get32(content, at + 20);
        const uint32_t fixed = l_qname + 4 * n_cigar + (l_qseq + 1) / 2 + l_qseq;
        for (uint32_t lie : {20u, 32u + fixed - 1, block_size + 4, 0x7fff0000u}) {
            std::string c = content;
            put32(c, at, lie);
            cases.push_back(
                {"record size " + std::to_string(lie) + " instead of " + std::to_string(block_size), as_bgzf(dir, c)});
        }

        // Reference lists that no command may use.
        const size_t refs = 8 + get32(content, 4);
        {
            std::string c = content;
            const size_t l_name = get32(c, refs + 4);
            put32(c, refs + 8 + l_name, 0xfffffffbu);  // the first reference's length, -5
            cases.push_back({"negative reference length", as_bgzf(dir, c)});
            c = content;
            // The second reference renamed as the first (the generator's names are of one length).
            const size_t second = refs + 4 + 4 + l_name + 4;
            EXPECT_EQ(get32(c, second), l_name);
            c.replace(second + 4, l_name, content, refs + 8, l_name);
            cases.push_back({"reference name given twice", as_bgzf(dir, c)});
        }

        // Records that no command may use, written through the library's own writer.
        struct edit_case {
            const char* what;
            std::function<void(bam1*)> edit;
        };
        const std::vector<edit_case> edits = {
            {"name without its NUL", [](bam1* b) { b->data[b->core.l_qname - 1] = 'x'; }},
            {"NUL inside the name", [](bam1* b) { b->data[0] = 0; }},
            {"empty name",
             [](bam1* b) {
                 const int n = b->core.l_qname;
                 std::memmove(b->data, b->data + n, (size_t)(b->data_len - n));
                 b->data_len -= n;
                 b->core.l_qname = 0;
             }},
            {"tid at n_targets", [](bam1* b) { b->core.tid = 3; }},
            {"tid below -1", [](bam1* b) { b->core.tid = -2; }},
            {"mtid beyond n_targets", [](bam1* b) { b->core.mtid = 7; }},
            {"position below -1", [](bam1* b) { b->core.pos = -2; }},
            {"aux type not in AcCsSiIfZHB", [](bam1* b) { bam_aux_append(b, "XQ", 'q', 1, (const uint8_t*)"\x01"); }},
            {"aux text without its NUL", [](bam1* b) { bam_aux_append(b, "XZ", 'Z', 3, (const uint8_t*)"abc"); }},
            {"aux hex without its NUL", [](bam1* b) { bam_aux_append(b, "XH", 'H', 2, (const uint8_t*)"0A"); }},
            {"aux array count past the record",
             [](bam1* b) { bam_aux_append(b, "XB", 'B', 6, (const uint8_t*)"c\x32\x00\x00\x00\x01"); }},
            {"aux value cut short", [](bam1* b) { bam_aux_append(b, "XI", 'i', 2, (const uint8_t*)"\x01\x02"); }},
            {"CIGAR longer than the bases",
             [](bam1* b) { set_cigar(b, {bam_cigar_gen((uint32_t)b->core.l_qseq + 20, 0)}); }},
            {"CIGAR shorter than the bases", [](bam1* b) { set_cigar(b, {bam_cigar_gen(20, 0)}); }},
            {"alignment end beyond 2^31-1",
             [](bam1* b) {
                 b->core.pos = 0x7ffffff0;
                 set_cigar(b, {bam_cigar_gen((uint32_t)b->core.l_qseq, 0)});
             }},
        };
        for (const edit_case& e : edits) {
            bool done = false;
            write_bam(dir.file("edited.tmp"), sam, [&](long n, bam1* b) {
                if (n < 150 || done || b->core.l_qseq == 0 || b->core.n_cigar == 0) return;
                e.edit(b);
                done = true;
            });
            cases.push_back({e.what, read_file(dir.file("edited.tmp"))});
        }
        for (uint32_t code = 10; code <= 15; ++code) {
            bool done = false;
            write_bam(dir.file("edited.tmp"), sam, [&](long n, bam1* b) {
                if (n < 150 || done || b->core.n_cigar == 0) return;
                uint32_t* cigar = bam1_cigar(b);
                bam_cigar_set(cigar, 0, bam_cigar_gen(bam_cigar_oplen(bam_cigar_get(cigar, 0)), code));
                done = true;
            });
            cases.push_back({"CIGAR code " + std::to_string(code), read_file(dir.file("edited.tmp"))});
        }
        std::remove(dir.file("edited.tmp").c_str());
    }
};

// One command over every damaged file: runs it on `bad` and reports whether it failed as it must
// ("" when it did, else what went wrong). With `control` set, `bad` is a good file and every
// run must succeed instead, so that the failures are known to be the damage's doing.
struct command {
    const char* name;
    std::function<std::string(const fixture&, const std::string& bad)> run;
    bool by_name = false;  // the command is given the fixture's files grouped by name
};

bool control = false;

std::string expect_failure(const cli_result& r, const char* what)
{
    if (control) return r.status == 0 ? "" : std::string(what) + " failed on a good file: " + r.err;
    if (r.status == 0) return std::string(what) + " exited 0; stderr: " + r.err;
    if (r.status >= 128 && r.status != 255) return std::string(what) + " was killed; stderr: " + r.err;
    if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error") != std::string::npos)
        return std::string(what) + " had a sanitizer report: " + r.err;
    return "";
}

// "" when BGZF output on standard output does not read as a complete file.
std::string out_not_complete(const cli_result& r, const char* what)
{
    return ends_with_eof_block(r.out) != control ? std::string(what) + " output: complete " + std::to_string(!control)
                                                 : "";
}

// "" when `path` does not exist or does not read as a complete BGZF file.
std::string not_complete(const std::string& path, const char* what)
{
    if (control) return ends_with_eof_block(read_file(path)) ? "" : std::string(what) + " wrote no complete file";
    if (access(path.c_str(), F_OK) != 0) return "";
    return ends_with_eof_block(read_file(path)) ? std::string(what) + " left a complete-looking " + path : "";
}

const std::vector<command>& commands()
{
    static const std::vector<command> all = {
        {"view",
         [](const fixture& f, const std::string& bad) {
             std::string e = expect_failure(cli_run({"view", bad}), "view");
             const std::string out = f.dir.file("v.bam");
             std::remove(out.c_str());
             if (e.empty()) e = expect_failure(cli_run({"view", "-b", "-o", out, bad}), "view -b");
             return e.empty() ? not_complete(out, "view -b") : e;
         }},
        {"view_count",
         [](const fixture&, const std::string& bad) {
             cli_result r = cli_run({"view", "-c", bad});
             std::string e = expect_failure(r, "view -c");
             return e.empty() && !control && !r.out.empty() ? "view -c printed a count: " + r.out : e;
         }},
        {"bam2fq",
         [](const fixture&, const std::string& bad) {
             return expect_failure(cli_run({"bam2fq", bad}), "bam2fq");
         }},
        {"sort",
         [](const fixture& f, const std::string& bad) {
             std::remove(f.dir.file("s.bam").c_str());
             std::string e = expect_failure(cli_run({"sort", "-m", "20K", bad, f.dir.file("s")}), "sort");
             return e.empty() ? not_complete(f.dir.file("s.bam"), "sort") : e;
         }},
        {"sort_by_name",
         [](const fixture& f, const std::string& bad) {
             std::remove(f.dir.file("sn.bam").c_str());
             std::string e = expect_failure(cli_run({"sort", "-n", bad, f.dir.file("sn")}), "sort -n");
             return e.empty() ? not_complete(f.dir.file("sn.bam"), "sort -n") : e;
         }},
        {"merge",
         [](const fixture& f, const std::string& bad) {
             const std::string out = f.dir.file("m.bam");
             std::remove(out.c_str());
             std::string e = expect_failure(cli_run({"merge", out, f.good, bad}), "merge");
             std::remove(out.c_str());
             // The damaged file first too, so that its header is the output's. (Not by name: the
             // good file is in coordinate order, which merge -n refuses.)
             if (e.empty()) e = expect_failure(cli_run({"merge", out, bad, f.good}), "merge, damaged first");
             return e.empty() ? not_complete(out, "merge") : e;
         }},
        {"index",
         [](const fixture&, const std::string& bad) {
             std::remove((bad + ".bai").c_str());
             std::string e = expect_failure(cli_run({"index", bad}), "index");
             if (e.empty() && !control && access((bad + ".bai").c_str(), F_OK) == 0) e = "index left " + bad + ".bai";
             if (e.empty()) e = expect_failure(cli_run({"idxstats", bad}), "idxstats");
             return e;
         }},
        {"cat",
         [](const fixture& f, const std::string& bad) {
             const std::string out = f.dir.file("c.bam");
             std::remove(out.c_str());
             std::string e = expect_failure(cli_run({"cat", "-o", out, f.good, bad}), "cat");
             return e.empty() ? not_complete(out, "cat") : e;
         }},
        {"reheader",
         [](const fixture& f, const std::string& bad) {
             cli_result r = cli_run({"reheader", f.header_sam, bad});
             std::string e = expect_failure(r, "reheader");
             return e.empty() ? out_not_complete(r, "reheader") : e;
         }},
        {"flagstat",
         [](const fixture&, const std::string& bad) {
             return expect_failure(cli_run({"flagstat", bad}), "flagstat");
         }},
        {"depth",
         [](const fixture&, const std::string& bad) {
             return expect_failure(cli_run({"depth", bad}), "depth");
         }},
        {"mpileup",
         [](const fixture&, const std::string& bad) {
             return expect_failure(cli_run({"mpileup", bad}), "mpileup");
         }},
        {"rmdup",
         [](const fixture& f, const std::string& bad) {
             const std::string out = f.dir.file("r.bam");
             std::remove(out.c_str());
             std::string e = expect_failure(cli_run({"rmdup", bad, out}), "rmdup");
             if (e.empty()) e = not_complete(out, "rmdup");
             std::remove(out.c_str());
             if (e.empty()) e = expect_failure(cli_run({"rmdup", "-s", bad, out}), "rmdup -s");
             return e.empty() ? not_complete(out, "rmdup -s") : e;
         }},
        {"fixmate",
         [](const fixture& f, const std::string& bad) {
             const std::string out = f.dir.file("f.bam");
             std::remove(out.c_str());
             std::string e = expect_failure(cli_run({"fixmate", bad, out}), "fixmate");
             return e.empty() ? not_complete(out, "fixmate") : e;
         },
         true},
        {"bamshuf",
         [](const fixture& f, const std::string& bad) {
             std::remove(f.dir.file("sh.bam").c_str());
             std::string e = expect_failure(cli_run({"bamshuf", bad, f.dir.file("sh")}), "bamshuf");
             return e.empty() ? not_complete(f.dir.file("sh.bam"), "bamshuf") : e;
         }},
        {"phase",
         [](const fixture&, const std::string& bad) {
             return expect_failure(cli_run({"phase", bad}), "phase");
         }},
        {"targetcut",
         [](const fixture&, const std::string& bad) {
             return expect_failure(cli_run({"targetcut", bad}), "targetcut");
         }},
        {"calmd",
         [](const fixture& f, const std::string& bad) {
             cli_result r = cli_run({"calmd", "-b", bad, f.reference});
             std::string e = expect_failure(r, "calmd");
             return e.empty() ? out_not_complete(r, "calmd") : e;
         }},
    };
    return all;
}

class DamagedBam : public testing::TestWithParam<size_t> {};

TEST_P(DamagedBam, EveryCaseFailsAndLeavesNothingThatLooksComplete)
{
    const command& cmd = commands()[GetParam()];
    auto fixture_for = [](bool by_name) -> const fixture& {
        if (by_name) {
            static const fixture grouped(true);
            return grouped;
        }
        static const fixture sorted;
        return sorted;
    };
    const fixture& f = fixture_for(cmd.by_name);
    ASSERT_GT(f.cases.size(), 30u);
    const std::string bad = f.dir.file(std::string("bad_") + cmd.name + ".bam");
    write_file(bad, read_file(f.good));
    control = true;
    ASSERT_EQ(cmd.run(f, bad), "");
    control = false;
    for (const damaged_case& c : f.cases) {
        write_file(bad, c.bytes);
        const std::string failed = cmd.run(f, bad);
        EXPECT_EQ(failed, "") << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, DamagedBam, testing::Range<size_t>(0, commands().size()),
                         [](const testing::TestParamInfo<size_t>& p) { return std::string(commands()[p.param].name); });

// The commands that read BAM with threads: each damaged file fails the same way with them as
// without, the same message, status, standard output and output file.
struct threaded_command {
    const char* name;
    std::vector<std::string> args;  // "-@ N" goes after the command word; BAD names the input
    const char* out;                // the output file, or NULL
};

const std::vector<threaded_command>& threaded_commands()
{
    static const std::vector<threaded_command> all = {
        {"view", {"view", "BAD"}, nullptr},
        {"view_count", {"view", "-c", "BAD"}, nullptr},
        {"view_bam", {"view", "-b", "-o", "OUT", "BAD"}, "t.bam"},
        {"sort", {"sort", "-m", "20K", "BAD", "OUT"}, "t"},
        {"sort_by_name", {"sort", "-n", "-o", "BAD", "OUT"}, nullptr},
        {"merge", {"merge", "-f", "OUT", "GOOD", "BAD"}, "t.bam"},
        {"merge_by_name", {"merge", "-f", "-n", "OUT", "BAD", "GOOD"}, "t.bam"},
    };
    return all;
}

class DamagedBamThreads : public testing::TestWithParam<size_t> {};

TEST_P(DamagedBamThreads, SameFailureWithAndWithoutThreads)
{
    static const fixture f;
    const threaded_command& cmd = threaded_commands()[GetParam()];
    const std::string bad = f.dir.file(std::string("tbad_") + cmd.name + ".bam");
    // sort writes <prefix>.bam
    const std::string out = cmd.out ? f.dir.file(std::string(cmd.name) + "_" + cmd.out) : "";
    const std::string out_file = std::string(cmd.name).compare(0, 4, "sort") == 0 && cmd.out ? out + ".bam" : out;
    auto run = [&](const char* threads, std::string* written) {
        std::vector<std::string> args;
        for (const std::string& a : cmd.args)
            args.push_back(a == "BAD" ? bad : a == "GOOD" ? f.good : a == "OUT" ? out : a);
        if (threads) args.insert(args.begin() + 1, {"-@", threads});
        if (!out_file.empty()) std::remove(out_file.c_str());
        cli_result r = cli_run(args);
        *written = out_file.empty() || access(out_file.c_str(), F_OK) != 0 ? "(none)" : read_file(out_file);
        return r;
    };
    for (const damaged_case& c : f.cases) {
        write_file(bad, c.bytes);
        std::string want_file;
        const cli_result want = run(nullptr, &want_file);
        EXPECT_NE(want.status, 0) << c.name;
        for (const char* threads : thread_counts({"2", "6"}, {"6"})) {
            std::string got_file;
            const cli_result got = run(threads, &got_file);
            EXPECT_EQ(got.status, want.status) << c.name << " -@ " << threads;
            EXPECT_EQ(got.err, want.err) << c.name << " -@ " << threads;
            EXPECT_TRUE(got.out == want.out) << c.name << " -@ " << threads;
            EXPECT_TRUE(got_file == want_file) << c.name << " -@ " << threads;
        }
    }
}

THREAD_INSTANTIATE_TEST_SUITE_P(ReadingCommands, DamagedBamThreads, testing::Range<size_t>(0, 7),
                                [](const testing::TestParamInfo<size_t>& p) {
                                    return std::string(threaded_commands()[p.param].name);
                                });

// A block whose data is damaged (its CRC-32, its deflate data) is said to be so by every command
// that reads it, once, naming the file as the command was given it ("-" for standard input) and
// the block's offset in the file, with and without threads.
THREAD_TEST(DamagedBlock, EveryCommandNamesTheFileAndTheBlock)
{
    scratch_dir dir;
    const std::string sam = generated_sam({"-S", "-r", "2", "-n", "1500", "-t", "basic", "-s", "23"});
    const std::string good = dir.file("good.bam"), bad = dir.file("bad.bam");
    write_bam(good, sam);
    write_file(dir.file("header.sam"), sam.substr(0, sam.find('\n', sam.rfind("\n@") + 1) + 1));
    // The file's blocks and where each starts. fixmate is given the same single reads with a
    // header saying SO:unsorted: their names differ, so they are grouped by name too.
    struct source {
        std::string bytes;
        std::vector<std::string> blocks;
        std::vector<size_t> starts;
    };
    auto source_of = [&](const std::string& path) {
        source src{read_file(path), {}, {0}};
        src.blocks = bgzf_raw_blocks(src.bytes);
        for (const std::string& b : src.blocks) src.starts.push_back(src.starts.back() + b.size());
        return src;
    };
    std::string unsorted = sam;
    const size_t so = unsorted.find("\tSO:coordinate\n");
    ASSERT_NE(so, std::string::npos);
    unsorted.replace(so, 15, "\tSO:unsorted\n");
    write_bam(dir.file("good_by_name.bam"), unsorted);
    const source sorted = source_of(good), by_name = source_of(dir.file("good_by_name.bam"));
    ASSERT_GE(sorted.blocks.size(), 5u);
    ASSERT_GE(by_name.blocks.size(), 5u);
    struct damage {
        const char* what;
        size_t block;                            // the damaged block
        size_t (*at)(const std::string& block);  // the byte flipped in it
    } damages[] = {{"CRC", 2, [](const std::string& b) { return b.size() - 8; }},
                   {"deflate data", 3, [](const std::string& b) { return b.size() / 2; }}};
    const std::vector<std::vector<std::string>> runs = {
        {"view", "BAD"},
        {"view", "-@", "3", "-c", "BAD"},
        {"view", "-b", "-"},
        {"bam2fq", "BAD"},
        {"index", "BAD"},
        {"flagstat", "-"},
        {"sort", "-@", "2", "BAD", "OUT"},
        {"sort", "-n", "BAD", "OUT"},
        {"merge", "-f", "OUT", "GOOD", "BAD"},
        {"merge", "-@", "4", "-f", "OUT", "BAD", "GOOD"},
        {"cat", "-o", "OUT", "GOOD", "BAD"},
        {"reheader", "HDR", "BAD"},
        {"depth", "BAD"},
        {"mpileup", "BAD"},
        {"rmdup", "BAD", "OUT"},
        {"fixmate", "BAD", "OUT"},
        {"bamshuf", "BAD", "OUT"},
        {"phase", "BAD"},
        {"targetcut", "BAD"},
    };
    for (const damage& d : damages) {
        for (const std::vector<std::string>& run : runs) {
            const source& src = run[0] == "fixmate" ? by_name : sorted;
            const std::vector<size_t>& starts = src.starts;
            std::string s = src.bytes;
            const size_t at = starts[d.block] + d.at(src.blocks[d.block]);
            s[at] = (char)(s[at] ^ 0x08);
            write_file(bad, s);
            std::vector<std::string> args;
            bool from_stdin = false;
            for (const std::string& a : run) {
                from_stdin |= a == "-";
                args.push_back(a == "BAD"    ? bad
                               : a == "GOOD" ? good
                               : a == "OUT"  ? dir.file("out")
                               : a == "HDR"  ? dir.file("header.sam")
                                             : a);
            }
            const cli_result r = cli_run(args, from_stdin ? s : std::string());
            const std::string line = "[bgzf_read] '" + (from_stdin ? std::string("-") : bad) +
                                     "': damaged BGZF block at offset " + std::to_string(starts[d.block]) + ".\n";
            const std::string what = std::string(d.what) + ": " + run[0] + " " + run[1];
            EXPECT_NE(r.status, 0) << what;
            const size_t first = r.err.find(line);
            EXPECT_NE(first, std::string::npos) << what << ": " << r.err;
            if (first != std::string::npos) {
                EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << what << " says it twice: " << r.err;
            }
        }
    }
}

}  // namespace

THREAD_TEST(DamagedBlock, ACutOrJoinedFileIsNamedBeforeTheCommandsMessage)
{
    scratch_dir dir;
    const std::string sam = generated_sam({"-S", "-r", "2", "-n", "1500", "-t", "basic", "-s", "29"});
    const std::string good = dir.file("good.bam"), cut = dir.file("cut.bam"), joined = dir.file("joined.bam");
    write_bam(good, sam);
    const std::string reference = dir.file("ref.fa");
    write_file(reference,
               fasta_text(random_reference(sam.substr(0, sam.find("\n", sam.rfind("\n@")) + 1), 29), "\n", nullptr));
    const std::string bytes = read_file(good);
    const std::vector<std::string> blocks = bgzf_raw_blocks(bytes);
    ASSERT_GE(blocks.size(), 4u);
    // Cut where a block ends, so that the data ends without its end-of-file block.
    write_file(cut, bytes.substr(0, blocks[0].size() + blocks[1].size() + blocks[2].size()));
    // The shell's cat: the second header starts the block right after the first end-of-file block.
    write_file(joined, bytes + bytes);
    const std::string second = "[bam_read1] a second BAM header was found where a record was expected in '" + joined +
                               "' at offset " + std::to_string(bytes.size()) + ".\n";
    struct named_case {
        std::vector<std::string> args;  // IN: the damaged file
        std::string message;            // the start of the command's own line
    };
    const std::vector<named_case> cases = {
        {{"view", "IN"}, "[main_samview] truncated input file."},
        {{"view", "-@", "3", "-b", "-o", dir.file("o.bam"), "IN"}, "[main_samview] truncated input file."},
        {{"index", "IN", dir.file("o.bai")}, "[bam_index_core] truncated or corrupt BAM file"},
        {{"sort", "IN", dir.file("s")}, "[bam_sort_core] truncated or corrupt input file. Abort."},
        {{"sort", "-@", "2", "IN", dir.file("s")}, "[bam_sort_core] truncated or corrupt input file. Abort."},
        {{"flagstat", "IN"}, "[bam_flagstat_core] Truncated or damaged file"},
        {{"bam2fq", "IN"}, "[main_bam2fq] truncated input file."},
        {{"calmd", "IN", reference}, "[bam_fillmd] truncated input file."},
    };
    for (const std::string& in : {cut, joined}) {
        for (const named_case& c : cases) {
            std::vector<std::string> args;
            for (const std::string& a : c.args) args.push_back(a == "IN" ? in : a);
            const cli_result r = cli_run(args);
            const std::string what = in + ": " + c.args[0] + " " + c.args[1];
            EXPECT_NE(r.status, 0) << what;
            const std::string named = in + ": the file is truncated or damaged\n" + c.message;
            EXPECT_NE(r.err.find(named), std::string::npos) << what << "\n" << r.err;
            if (in == joined) {
                EXPECT_NE(r.err.find(second), std::string::npos) << what << "\n" << r.err;
            } else {
                EXPECT_EQ(r.err.find("second BAM header"), std::string::npos) << what << "\n" << r.err;
            }
        }
    }
}

THREAD_TEST(DamagedBlock, ARegionReadOfAFileWithoutItsEndOfFileBlockIsRefused)
{
    scratch_dir dir;
    std::string sam = generated_sam({"-S", "-r", "2", "-n", "1500", "-t", "basic", "-s", "31"});
    // A reference without reads: its region has no chunk to seek to.
    const size_t last_sq = sam.find('\n', sam.rfind("@SQ\t")) + 1;
    sam.insert(last_sq, "@SQ\tSN:chrE\tLN:1000\n");
    const std::string good = dir.file("good.bam"), cut = dir.file("cut.bam"), out = dir.file("o.bam");
    const std::string bed = dir.file("r.bed"), reference = dir.file("ref.fa");
    write_bam(good, sam);
    ASSERT_EQ(cli_run({"index", good}).status, 0);
    const std::string bytes = read_file(good);
    ASSERT_TRUE(ends_with_eof_block(bytes));
    // Every record and every offset of the index is still there: only the file's end is gone.
    write_file(cut, bytes.substr(0, bytes.size() - 28));
    write_file(cut + ".bai", read_file(good + ".bai"));
    write_file(bed, "chr1\t0\t5000\nchr2\t100\t900\n");
    write_file(reference,
               fasta_text(random_reference(sam.substr(0, sam.find("\n", sam.rfind("\n@")) + 1), 31), "\n", nullptr));
    struct region_case {
        std::vector<std::string> args;  // IN: the file read
        std::string message;            // what the cut file gives, IN its name
        bool writes_out = false;        // a BAM to `out`
    };
    const std::vector<region_case> cases = {
        {{"view", "IN", "chr1:1-5000"},
         "IN: the file is truncated or damaged\n[main_samview] retrieval of region \"chr1:1-5000\" failed due to "
         "truncated file or corrupt BAM index file\n"},
        {{"view", "-c", "IN", "chrE"},
         "IN: the file is truncated or damaged\n[main_samview] retrieval of region \"chrE\" failed due to "
         "truncated file or corrupt BAM index file\n"},
        {{"view", "-@", "3", "-b", "-o", out, "IN", "chr2"},
         "IN: the file is truncated or damaged\n[main_samview] retrieval of region \"chr2\" failed due to "
         "truncated file or corrupt BAM index file\n",
         true},
        {{"depth", "-r", "chr1:1-5000", "IN"}, "[main_depth] IN is truncated or damaged; the output stops there\n"},
        {{"bedcov", bed, "IN"},
         "[main_bedcov] IN is truncated or damaged; the output stops before line 'chr1\t0\t5000'\n"},
        {{"mpileup", "-r", "chr2", "IN"}, "[mpileup2] IN is truncated or damaged; the pileup stops there\n"},
        {{"merge", "-f", "-R", "chr1", out, "IN", good},
         "[bam_merge_core] 'IN' is truncated or corrupt. Abort.\n",
         true},
        {{"tview", "-d", "T", "-p", "chr1:1", "IN", reference},
         "[bam_tview] the reads or the reference of a window could not all be read.\n"},
    };
    for (const region_case& c : cases) {
        for (const std::string& in : {good, cut}) {
            std::vector<std::string> args;
            for (const std::string& a : c.args) args.push_back(a == "IN" ? in : a);
            std::string what;
            for (const std::string& a : args) what += " " + a;
            std::remove(out.c_str());
            const cli_result r = cli_run(args);
            if (in == good) {
                EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 1) << what;
            std::string message = c.message;
            for (size_t at = 0; (at = message.find("IN", at)) != std::string::npos; at += cut.size())
                message.replace(at, 2, cut);
            EXPECT_NE(r.err.find(message), std::string::npos) << what << "\n" << r.err;
            if (c.writes_out && access(out.c_str(), F_OK) == 0) {
                EXPECT_FALSE(ends_with_eof_block(read_file(out))) << what;
            }
        }
    }
}
