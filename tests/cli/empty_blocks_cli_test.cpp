// BAM files holding empty BGZF blocks where other writers put them (after the header, at record
// boundaries, inside a record or the header, several in a row, compressed in another form) are
// legal and hold the very same records: every command that reads BAM reads them whole and does
// exactly what it does for the same file without them, with and without -@.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bam/bgzf.h"
#include "testutil/bam_files.h"
#include "testutil/bam_fixture.h"
#include "testutil/cli_run.h"
#include "testutil/fasta_fixture.h"
#include "testutil/scratch_dir.h"
#include "testutil/thread_test.h"

namespace {

uint32_t get32(const std::string& s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);  // the hosts these tests run on are little-endian
    return v;
}

const std::string kEof(reinterpret_cast<const char*>(bgzf_eof_block), 28);

// The length of the header lines at the start of SAM text.
size_t header_length_of(const std::string& sam) { return sam.find('\n', sam.rfind("\n@") + 1) + 1; }

struct variant {
    std::string name;
    std::string bytes;
};

// The records of SAM text regrouped by read name (each name's records together, in their order,
// names in the order they first come), its @HD line saying SO:unsorted.
std::string grouped_by_name(const std::string& sam)
{
    const size_t body = header_length_of(sam);
    std::string head = sam.substr(0, body);
    const size_t so = head.find("\tSO:coordinate\n");
    if (so != std::string::npos) head.replace(so, 15, "\tSO:unsorted\n");
    std::vector<std::string> order;
    std::map<std::string, std::string> records;
    for (size_t at = body; at < sam.size();) {
        const size_t end = sam.find('\n', at) + 1;
        const std::string name = sam.substr(at, sam.find('\t', at) - at);
        if (!records.count(name)) order.push_back(name);
        records[name] += sam.substr(at, end - at);
        at = end;
    }
    for (const std::string& n : order) head += records[n];
    return head;
}

// A coordinate-sorted BAM file of paired reads over several blocks (or the same reads grouped by
// name, for the commands that need that), the SAM text it was made from (which reads back from
// it byte for byte), its header as SAM, a reference, a BED file, and copies of the file with
// empty blocks put in.
struct fixture {
    scratch_dir dir;
    std::string sam, clean, header_sam, reference, bed, good;
    std::vector<variant> variants;

    explicit fixture(bool by_name)
    {
        sam = generated_sam({"-S", "-p", "-r", "3", "-L", "40000", "-n", "2400", "-t", "basic", "-s", "38"});
        if (by_name) sam = grouped_by_name(sam);
        const std::string header = sam.substr(0, header_length_of(sam));
        header_sam = dir.file("header.sam");
        write_file(header_sam, header);
        const std::vector<fasta_seq> seqs = random_reference(header, 38);
        reference = dir.file("ref.fa");
        std::string fai;
        write_file(reference, fasta_text(seqs, "\n", &fai));
        write_file(reference + ".fai", fai);
        bed = dir.file("r.bed");
        write_file(bed,
                   seqs[0].name + "\t100\t9000\n" + seqs[1].name + "\t0\t30000\n" + seqs[2].name + "\t5000\t5100\n");
        good = dir.file("good.bam");
        write_bam(good, sam);
        clean = read_file(good);

        const std::vector<std::string> blocks = bgzf_raw_blocks(clean);
        const std::string content = bgzf_content(good);
        const size_t header_length = bam_content_header_length(content);
        EXPECT_GE(blocks.size(), 6u);
        EXPECT_TRUE(bgzf_block_is_empty(blocks.back()));
        // The library's writer ends the header with its block, and every block with a record.
        EXPECT_EQ(bgzf_content_of_block(blocks[0]), content.substr(0, header_length));

        const std::string S = bgzf_block_of("", 0);  // an empty block in another form than the usual
        // The file's blocks with `empty` put in before each block numbered in `before`.
        auto with_empty = [&](const std::vector<size_t>& before, const std::string& empty) {
            std::string s;
            for (size_t k = 0; k < blocks.size(); ++k) {
                for (size_t e : before)
                    if (e == k) s += empty;
                s += blocks[k];
            }
            return s;
        };
        const size_t n = blocks.size();
        variants.push_back({"at the start of the file", with_empty({0}, kEof)});
        variants.push_back({"after the header", with_empty({1}, kEof)});
        std::vector<size_t> between;
        for (size_t k = 2; k + 1 < n; ++k) between.push_back(k);
        variants.push_back({"at every record boundary between blocks", with_empty(between, kEof)});
        variants.push_back({"three in a row, in another form", with_empty({2, 2, 2}, S)});
        variants.push_back({"before the end-of-file block", with_empty({n - 1}, kEof)});

        // Blocks cut inside records, the header and a record's size: an empty block between
        // the two parts of each, and once two, so that one record spans four blocks.
        std::vector<size_t> cuts = {5, header_length - 3};
        std::vector<size_t> starts;
        for (size_t at = header_length; at < content.size(); at += 4 + get32(content, at)) starts.push_back(at);
        EXPECT_EQ(starts.size(), 2400u);
        for (size_t r : {(size_t)0, (size_t)7, (size_t)300, (size_t)1200, starts.size() - 1}) {
            const size_t at = starts[r];
            cuts.push_back(at + 2);                           // in its block_size
            cuts.push_back(at + 4 + 9);                       // in its core
            cuts.push_back(at + 4 + 32 + 3);                  // in its name
            cuts.push_back(at + 4 + get32(content, at) - 1);  // before its last byte
        }
        cuts.push_back(starts[500] + 40);
        cuts.push_back(starts[500] + 41);
        std::sort(cuts.begin(), cuts.end());
        std::string inside;
        size_t from = 0;
        for (size_t k = 0; k <= cuts.size(); ++k) {
            const size_t to = k < cuts.size() ? cuts[k] : content.size();
            for (size_t at = from; at < to; at += 0xff00)
                inside += bgzf_block_of(content.substr(at, std::min<size_t>(0xff00, to - at)), 6);
            if (k < cuts.size()) inside += k % 2 ? S : kEof;
            from = to;
        }
        variants.push_back({"inside records and the header", inside + kEof});
    }

    // The uncompressed data of one raw block.
    std::string bgzf_content_of_block(const std::string& block) const
    {
        const std::string path = dir.file("one_block.tmp");
        write_file(path, block + kEof);
        std::string c = bgzf_content(path);
        std::remove(path.c_str());
        return c;
    }
};

const fixture& files()
{
    static const fixture f(false);
    return f;
}

const fixture& files_by_name()
{
    static const fixture f(true);
    return f;
}

// One run of a command: IN is the file under test, GOOD a copy of the clean file, OUT an output
// name, REF, HDR and BED the fixture's reference, header and BED file. The input is first indexed
// when the command wants an index. What a run gives: status, standard output and error, and the
// data of the output file (decompressed when it is BGZF); standard output that is BGZF is
// decompressed too.
struct command {
    const char* name;
    std::vector<std::string> args;
    const char* out;       // the output file the run writes (OUT or OUT.bam), or NULL
    bool index;            // index IN first
    bool bgzf_stdout;      // standard output is BGZF
    bool stdin_in;         // IN is given on standard input
    bool by_name = false;  // IN holds the reads grouped by name
};

const std::vector<command>& commands()
{
    static const std::vector<command> all = {
        {"view_sam", {"view", "-h", "IN"}, nullptr, false, false, false},
        {"view_sam_threads", {"view", "-@", "3", "-h", "IN"}, nullptr, false, false, false},
        {"view_stdin", {"view", "-h", "-"}, nullptr, false, false, true},
        {"view_count", {"view", "-c", "-f", "2", "IN"}, nullptr, false, false, false},
        {"view_bam", {"view", "-b", "-o", "OUT", "IN"}, "OUT", false, false, false},
        {"view_bam_threads", {"view", "-@", "2", "-b", "-o", "OUT", "IN"}, "OUT", false, false, false},
        {"view_regions", {"view", "IN", "chr1:1000-20000", "chr3"}, nullptr, true, false, false},
        {"view_regions_threads",
         {"view", "-@", "4", "-c", "IN", "chr2", "chr1:30000-31000"},
         nullptr,
         true,
         false,
         false},
        {"idxstats", {"idxstats", "IN"}, nullptr, true, false, false},
        {"bam2fq", {"bam2fq", "IN"}, nullptr, false, false, false},
        {"sort", {"sort", "-m", "200K", "IN", "OUT"}, "OUT.bam", false, false, false},
        {"sort_threads", {"sort", "-@", "3", "-m", "200K", "IN", "OUT"}, "OUT.bam", false, false, false},
        {"sort_by_name", {"sort", "-n", "IN", "OUT"}, "OUT.bam", false, false, false},
        {"merge", {"merge", "-f", "OUT", "GOOD", "IN"}, "OUT", false, false, false},
        {"merge_threads", {"merge", "-@", "3", "-f", "OUT", "IN", "GOOD"}, "OUT", false, false, false},
        {"merge_region", {"merge", "-f", "-R", "chr2", "OUT", "IN", "IN"}, "OUT", true, false, false},
        {"cat", {"cat", "-o", "OUT", "IN", "GOOD", "IN"}, "OUT", false, false, false},
        {"reheader", {"reheader", "HDR", "IN"}, nullptr, false, true, false},
        {"flagstat", {"flagstat", "IN"}, nullptr, false, false, false},
        {"depth", {"depth", "IN"}, nullptr, false, false, false},
        {"depth_region", {"depth", "-r", "chr2:100-5000", "IN"}, nullptr, true, false, false},
        {"bedcov", {"bedcov", "BED", "IN"}, nullptr, true, false, false},
        {"mpileup", {"mpileup", "-f", "REF", "IN"}, nullptr, false, false, false},
        {"mpileup_region", {"mpileup", "-r", "chr3:2000-9000", "-f", "REF", "IN"}, nullptr, true, false, false},
        {"mpileup_bcf", {"mpileup", "-g", "-f", "REF", "IN"}, nullptr, false, true, false},
        {"rmdup", {"rmdup", "IN", "OUT"}, "OUT", false, false, false},
        {"rmdup_single", {"rmdup", "-s", "IN", "OUT"}, "OUT", false, false, false},
        {"fixmate", {"fixmate", "IN", "OUT"}, "OUT", false, false, false, true},
        {"calmd", {"calmd", "-b", "IN", "REF"}, nullptr, false, true, false},
        {"bamshuf", {"bamshuf", "IN", "OUT"}, "OUT.bam", false, false, false},
        {"phase", {"phase", "IN"}, nullptr, false, false, false},
        {"targetcut", {"targetcut", "IN"}, nullptr, false, false, false},
    };
    return all;
}

struct outcome {
    cli_result r;
    std::string written;
};

outcome run(const fixture& f, const command& cmd, const std::string& in, const std::string& in_bytes)
{
    const std::string out = f.dir.file(std::string("out_") + cmd.name);
    write_file(in, in_bytes);
    if (cmd.index) {
        std::remove((in + ".bai").c_str());
        const cli_result ix = cli_run({"index", in});
        EXPECT_EQ(ix.status, 0) << ix.err;
    }
    std::vector<std::string> args;
    for (const std::string& a : cmd.args)
        args.push_back(a == "IN"     ? in
                       : a == "GOOD" ? f.good
                       : a == "OUT"  ? out
                       : a == "REF"  ? f.reference
                       : a == "HDR"  ? f.header_sam
                       : a == "BED"  ? f.bed
                                     : a);
    const std::string out_file = !cmd.out ? "" : std::string(cmd.out) == "OUT" ? out : out + ".bam";
    if (!out_file.empty()) std::remove(out_file.c_str());
    outcome o{cli_run(args, cmd.stdin_in ? in_bytes : std::string()), "(none)"};
    // (only a run that succeeded has written something whole to look into)
    if (o.r.status == 0 && !out_file.empty() && access(out_file.c_str(), F_OK) == 0) o.written = bgzf_content(out_file);
    if (cmd.bgzf_stdout && o.r.status == 0) {
        write_file(out + ".stdout", o.r.out);
        o.r.out = bgzf_content(out + ".stdout");
    }
    return o;
}

class EmptyBlocks : public testing::TestWithParam<size_t> {};

TEST_P(EmptyBlocks, ReadWholeAsTheFileWithoutThem)
{
    const command& cmd = commands()[GetParam()];
    const fixture& f = cmd.by_name ? files_by_name() : files();
    const std::string in = f.dir.file(std::string("in_") + cmd.name + ".bam");
    const outcome want = run(f, cmd, in, f.clean);
    ASSERT_EQ(want.r.status, 0) << want.r.err;
    if (std::string(cmd.name).compare(0, 8, "view_sam") == 0 || std::string(cmd.name) == "view_stdin") {
        ASSERT_TRUE(want.r.out == f.sam) << "the records read back as they were made";
    }
    for (const variant& v : f.variants) {
        const outcome got = run(f, cmd, in, v.bytes);
        EXPECT_EQ(got.r.status, 0) << v.name << ": " << got.r.err;
        EXPECT_EQ(got.r.err, want.r.err) << v.name;
        EXPECT_TRUE(got.r.out == want.r.out)
            << v.name << ": " << got.r.out.size() << " bytes of output instead of " << want.r.out.size();
        EXPECT_TRUE(got.written == want.written)
            << v.name << ": " << got.written.size() << " bytes written instead of " << want.written.size();
    }
}

// The rows of the table whose command is given -@ (with_threads) or not.
std::vector<size_t> rows(bool with_threads)
{
    std::vector<size_t> r;
    for (size_t i = 0; i < commands().size(); i++) {
        const std::vector<std::string>& a = commands()[i].args;
        if ((std::find(a.begin(), a.end(), "-@") != a.end()) == with_threads) r.push_back(i);
    }
    return r;
}

std::string row_name(const testing::TestParamInfo<size_t>& p) { return commands()[p.param].name; }

INSTANTIATE_TEST_SUITE_P(EveryCommand, EmptyBlocks, testing::ValuesIn(rows(false)), row_name);
THREAD_INSTANTIATE_TEST_SUITE_P(EveryCommandWithThreads, EmptyBlocks, testing::ValuesIn(rows(true)), row_name);

// cat and reheader copy the blocks that hold data as they are and leave every empty block out:
// the output has one end-of-file block, at its end, and the records of its inputs.
TEST(EmptyBlocksCopied, CatAndReheaderLeaveThemOut)
{
    const fixture& f = files();
    const std::string in = f.dir.file("copied.bam"), out = f.dir.file("copied_out.bam");
    const std::string records = f.sam.substr(header_length_of(f.sam));
    for (const variant& v : f.variants) {
        write_file(in, v.bytes);
        cli_result r = cli_run({"cat", "-o", out, in, in});
        ASSERT_EQ(r.status, 0) << v.name << ": " << r.err;
        EXPECT_TRUE(bam_to_sam_text(out) == f.sam + records) << v.name;
        r = cli_run({"reheader", f.header_sam, in});
        ASSERT_EQ(r.status, 0) << v.name << ": " << r.err;
        write_file(f.dir.file("reheadered.bam"), r.out);
        EXPECT_TRUE(bam_to_sam_text(f.dir.file("reheadered.bam")) == f.sam) << v.name;
        for (const std::string& file : {out, f.dir.file("reheadered.bam")}) {
            const std::vector<std::string> blocks = bgzf_raw_blocks(read_file(file));
            size_t empty = 0;
            for (const std::string& b : blocks) empty += bgzf_block_is_empty(b);
            EXPECT_EQ(empty, 1u) << v.name << " " << file;
            EXPECT_TRUE(ends_with_eof_block(read_file(file))) << v.name << " " << file;
        }
    }
}

}  // namespace
