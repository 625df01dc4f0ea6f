// The cat and reheader commands run as processes: records decode as before, the compressed record
// blocks are copied byte for byte, and exactly one end-of-file block ends the output.
#include <gtest/gtest.h>

#include <cstring>

#include "bam/bgzf.h"
#include "cli/sort_fixture.h"

namespace {

// The raw blocks of a BAM file after its first (header) block and before its end-of-file block:
// the blocks cat and reheader copy unchanged.
std::string copied_blocks(const std::string& path)
{
    std::vector<std::string> blocks = bgzf_raw_blocks(read_file(path));
    std::string s;
    // Writing the bound as k + 1 < size() keeps it from wrapping when the list is empty. With two
    // blocks or fewer the result is an empty string, which a later find() matches anywhere, so a
    // caller needs a size check of its own.
    for (size_t k = 1; k + 1 < blocks.size(); ++k) s += blocks[k];
    return s;
}

// Counts the blocks that hold no data and reports through last_is_empty whether the final one is
// such a block. For a file without blocks the count is 0 and the flag false. A count of 1 together
// with a true flag means that the single empty block is the one ending the file.
int empty_blocks(const std::string& path, bool* last_is_empty)
{
    std::vector<std::string> blocks = bgzf_raw_blocks(read_file(path));
    int n = 0;
    for (const std::string& b : blocks) n += bgzf_block_is_empty(b);
    *last_is_empty = !blocks.empty() && bgzf_block_is_empty(blocks.back());
    return n;
}

// The decoded text from the end of the header on. Cutting by the header's length works because the
// header is a prefix of the text.
std::string records_of(const std::string& path)
{
    std::string t = bam_to_sam_text(path);
    return t.substr(parse_sam(t).header.size());
}

// Two BAM files that share one header but hold different record sets, plus a copy of the second
// passed through bam_reblock. Because the header is shared, the expected result of joining them is
// simply the text of the first followed by the records of the second.
struct inputs {
    scratch_dir dir;
    std::string a, b, b_reblocked, header;
    inputs()
    {
        // Big enough for several blocks, so the copied part is not empty.
        std::string sam_a = sam_with_ties({"-n", "800", "-S", "-t", "basic", "-s", "71"});
        header = parse_sam(sam_a).header;
        // The body is stripped of the header it was generated with, since b is written below under
        // the header of a. That keeps the reference lists equal, which cat insists on.
        std::string body_b = records_text_of(sam_with_ties({"-n", "600", "-S", "-t", "basic", "-s", "71"}));
        a = dir.file("a.bam");
        b = dir.file("b.bam");
        b_reblocked = dir.file("b2.bam");
        sam_text_to_bam(sam_a, a);
        sam_text_to_bam(header + body_b, b);
        bam_reblock(b, b_reblocked);
    }
    static std::string records_text_of(const std::string& sam) { return sam.substr(parse_sam(sam).header.size()); }
};

}  // namespace

TEST(CatCommand, ConcatenatesRecordBlocksUnchanged)
{
    inputs in;
    // The second pass takes the reblocked file, so the byte-for-byte checks also run on blocks
    // that came from bam_reblock.
    for (const std::string& second : {in.b, in.b_reblocked}) {
        std::string out = in.dir.file("out.bam");
        cli_result r = cli_run({"cat", "-o", out, in.a, second});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(bam_to_sam_text(out), bam_to_sam_text(in.a) + records_of(second));
        bool last_empty = false;
        // Each input ends with an empty block of its own. A count of 1 shows that the one of the
        // first input was not left in the middle of the output.
        EXPECT_EQ(empty_blocks(out, &last_empty), 1);
        EXPECT_TRUE(last_empty);
        std::string bytes = read_file(out);
        EXPECT_NE(bytes.find(copied_blocks(in.a)), std::string::npos);
        EXPECT_NE(bytes.find(copied_blocks(second)), std::string::npos);
        // Gives the search above its meaning: an empty string would be found in any output.
        EXPECT_GT(copied_blocks(second).size(), 1000u);
    }
    // To standard output, and with a header of the caller's.
    write_file(in.dir.file("h.sam"), in.header + "@CO\tnew header\n");
    cli_result r = cli_run({"cat", "-h", in.dir.file("h.sam"), in.a, in.b});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without -o the BAM arrives on standard output, so it is saved to a file before it can be
    // decoded.
    write_file(in.dir.file("stdout.bam"), r.out);
    EXPECT_EQ(bam_to_sam_text(in.dir.file("stdout.bam")),
              in.header + "@CO\tnew header\n" + records_of(in.a) + records_of(in.b));
}

// Inputs are copied block by block without decoding: each copied block's header is checked, and
// an input must end with its end-of-file block, or its lost tail would pass unnoticed.
TEST(CatCommand, DamagedOrCutInputsAreErrors)
{
    inputs in;
    const std::string bytes = read_file(in.a);
    const std::vector<std::string> blocks = bgzf_raw_blocks(bytes);
    // With at least four blocks, the third is neither the header block nor the end-of-file block,
    // so the damage below falls on a block that is copied.
    ASSERT_GT(blocks.size(), 3u);
    std::string flipped = bytes;
    // Offset of the third block: the sizes of the first two added up.
    const size_t third = blocks[0].size() + blocks[1].size();
    // The fixed gzip header takes 10 bytes and the extra-field length 2, so the subfield
    // identifier starts at byte 12 of the block.
    flipped[third + 12] = 'X';  // the 'B' 'C' subfield of a copied block
    // A BGZF block header is 18 bytes long, so 30 bytes keep it whole and cut the block within its
    // compressed data.
    std::string cut_inside = bytes.substr(0, third + 30);
    struct damaged {
        const char* what;
        std::string bytes;
        std::string err_part;
    };
    // The first two cases end exactly on a block boundary and differ from a whole file only by the
    // absent end-of-file block, which is 28 bytes long. The last two break the block structure
    // itself, hence the other message.
    const std::vector<damaged> cases = {
        {"no end-of-file block", bytes.substr(0, bytes.size() - 28), "[bam_cat] ERROR: truncated file?: '"},
        {"cut at a block boundary", bytes.substr(0, third), "[bam_cat] ERROR: truncated file?: '"},
        {"cut inside a block", cut_inside, "[bam_cat] ERROR: Unexpected block structure in file '"},
        {"damaged block header", flipped, "[bam_cat] ERROR: Unexpected block structure in file '"},
    };
    const std::string out = in.dir.file("out.bam");
    for (const damaged& c : cases) {
        write_file(in.dir.file("bad.bam"), c.bytes);
        // Each damaged file is tried in both positions, as the error can come before or after the
        // blocks of the whole input have been copied.
        for (bool bad_first : {true, false}) {
            // Removes what the previous run left, so that the check below can't look at an old
            // output. A missing file is no problem here, as the result is ignored.
            std::remove(out.c_str());
            cli_result r = bad_first ? cli_run({"cat", "-o", out, in.dir.file("bad.bam"), in.b})
                                     : cli_run({"cat", "-o", out, in.b, in.dir.file("bad.bam")});
            EXPECT_NE(r.status, 0) << c.what;
            EXPECT_NE(r.err.find(c.err_part + in.dir.file("bad.bam")), std::string::npos) << c.what << ": " << r.err;
            if (access(out.c_str(), F_OK) == 0) {
                EXPECT_FALSE(ends_with_eof_block(read_file(out))) << c.what;
            }
        }
    }
}

TEST(CatCommand, RefusalsAndFailures)
{
    inputs in;
    sam_text_to_bam("@SQ\tSN:chr1\tLN:10\n", in.dir.file("other.bam"));
    write_file(in.dir.file("two_refs.sam"), "@SQ\tSN:chr1\tLN:10\n@SQ\tSN:chr2\tLN:10\n");
    // A file holding only a header block: nothing follows it, not even an end-of-file block.
    std::vector<std::string> blocks = bgzf_raw_blocks(read_file(in.a));
    // The header can be read from this file, so the failure comes only when its end is checked.
    write_file(in.dir.file("cut.bam"), blocks[0]);
    const std::string out = in.dir.file("out.bam");
    struct failure {
        std::vector<std::string> args;
        int status;
        std::string err_part;
    };
    // The exit status is part of what is tested: refusals, usage, an unreadable header and an
    // unwritable output give 1, while an input that can't be opened or is truncated gives 255.
    const std::vector<failure> failures = {
        {{"-o", out, in.a, in.dir.file("other.bam")},
         1,
         "[bam_cat] ERROR: the references of '" + in.dir.file("other.bam") + "' differ from those of '" + in.a +
             "'.\n"},
        {{"-h", in.dir.file("two_refs.sam"), "-o", out, in.a, in.b},
         1,
         "[bam_cat] ERROR: '" + in.a + "' has 3 references but the header has 2.\n"},
        {{"-o", in.b, in.a, in.b}, 1, "[bam_cat] the output '" + in.b + "' is the input '" + in.b + "'. Abort.\n"},
        {{"-o", out, in.a, in.dir.file("none.bam")},
         255,
         "[bam_cat] ERROR: fail to open file '" + in.dir.file("none.bam") + "'.\n"},
        {{"-o", out, in.a, in.dir.file("cut.bam")},
         255,
         "[bam_cat] ERROR: truncated file?: '" + in.dir.file("cut.bam") + "'.\n"},
        {{"-o", in.dir.file("missing/out.bam"), in.a, in.b},
         1,
         "[bam_cat] ERROR: fail to open output file '" + in.dir.file("missing/out.bam") + "'.\n"},
        {{"-h", in.dir.file("none.sam"), in.a, in.b},
         1,
         "[main_cat] ERROR: fail to read the header from '" + in.dir.file("none.sam") + "'.\n"},
        {{in.a}, 1, "Usage: alnkit cat [-h header.sam] [-o out.bam] <in1.bam> <in2.bam> [...]\n"},
    };
    // One case names in.b as both input and output. Its bytes are kept here to show after the loop
    // that the refusal came before the file was opened for writing.
    const std::string b_before = read_file(in.b);
    for (const failure& f : failures) {
        std::vector<std::string> args = {"cat"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        std::remove(out.c_str());
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, f.status) << f.err_part;
        EXPECT_NE(r.err.find(f.err_part), std::string::npos) << r.err;
        // What a failed run wrote must not pass for a complete file.
        std::string bytes;
        // No file and an empty file are both accepted after a failure. Only an output with content
        // is split into blocks, and its last block must then hold data.
        if (access(out.c_str(), F_OK) == 0 && !(bytes = read_file(out)).empty()) {
            bool last_empty = true;
            empty_blocks(out, &last_empty);
            EXPECT_FALSE(last_empty) << f.err_part;
        }
    }
    EXPECT_TRUE(read_file(in.b) == b_before);

    // The shell takes the first argument after the script as $0 and the rest as $@, so exec runs
    // the command with its arguments and r.status is the command's own. Writes to /dev/full fail
    // with a full-device error.
    cli_result r = cli_run_program("/bin/sh", {"-c", "exec \"$0\" \"$@\" > /dev/full", CORVANE_BIN, "cat", in.a, in.b});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_cat] ERROR: fail to write the output file '-'.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("truncated"), std::string::npos) << r.err;  // the inputs are whole
}

TEST(ReheaderCommand, ReplacesTheHeaderAndKeepsRecordBlocks)
{
    inputs in;
    write_file(in.dir.file("h.sam"), in.header + "@CO\treplaced\n");
    for (const std::string& src : {in.b, in.b_reblocked}) {
        cli_result r = cli_run({"reheader", in.dir.file("h.sam"), src});
        ASSERT_EQ(r.status, 0) << r.err;
        write_file(in.dir.file("out.bam"), r.out);
        // The expected text has the new header alone in front, so a leftover line of the old one
        // would fail the comparison.
        EXPECT_EQ(bam_to_sam_text(in.dir.file("out.bam")), in.header + "@CO\treplaced\n" + records_of(src));
        EXPECT_NE(r.out.find(copied_blocks(src)), std::string::npos);
        bool last_empty = false;
        EXPECT_EQ(empty_blocks(in.dir.file("out.bam"), &last_empty), 1);
        EXPECT_TRUE(last_empty);
    }
    // From standard input.
    cli_result r = cli_run({"reheader", in.dir.file("h.sam"), "-"}, read_file(in.a));
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(in.dir.file("out.bam"), r.out);
    EXPECT_EQ(bam_to_sam_text(in.dir.file("out.bam")), in.header + "@CO\treplaced\n" + records_of(in.a));

    // The result of reheader concatenates like any other file.
    write_file(in.dir.file("re.bam"), cli_run({"reheader", in.dir.file("h.sam"), in.b}).out);
    // re.bam comes first and carries an extra @CO line. The references still agree with in.a, so
    // cat accepts the pair; only the records are compared.
    r = cli_run({"cat", "-o", in.dir.file("both.bam"), in.dir.file("re.bam"), in.a});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records_of(in.dir.file("both.bam")), records_of(in.b) + records_of(in.a));
}

TEST(ReheaderCommand, Failures)
{
    inputs in;
    write_file(in.dir.file("h.sam"), in.header);
    write_file(in.dir.file("text.bam"), "this is no BAM file at all, just text\n");
    const std::string bytes = read_file(in.a);
    write_file(in.dir.file("noeof.bam"), bytes.substr(0, bytes.size() - 28));
    std::string flipped = bytes;
    const std::vector<std::string> blocks = bgzf_raw_blocks(bytes);
    // The offset is the second byte of the third block. The header block and one record block
    // before it stay intact, so the error arises while blocks are being copied.
    flipped[blocks[0].size() + blocks[1].size() + 1] = 0;  // the gzip magic of a copied block
    write_file(in.dir.file("flipped.bam"), flipped);
    write_file(in.dir.file("empty.sam"), "");
    write_file(in.dir.file("two_refs.sam"), "@SQ\tSN:chr1\tLN:10\n@SQ\tSN:chr2\tLN:10\n");
    // The header is good up to its last line, an @SQ without LN, so the parser's own message is
    // expected rather than the one about the number of references.
    write_file(in.dir.file("noln.sam"), in.header + "@SQ\tSN:chr9\n");
    struct failure {
        std::vector<std::string> args;
        std::string err_part;
    };
    // No status column is needed, as each of these cases exits with 1. The empty header file
    // counts as zero references and is refused as a mismatch. The scratch directory itself serves
    // as a header path that exists but can't be read as a file.
    const std::vector<failure> failures = {
        {{in.dir.file("h.sam")}, "Usage: alnkit reheader <in.header.sam> <in.bam>\n"},
        {{in.dir.file("none.sam"), in.a},
         "[main_reheader] fail to read the header from " + in.dir.file("none.sam") + ".\n"},
        {{in.dir.file("h.sam"), in.dir.file("none.bam")},
         "[main_reheader] fail to open file " + in.dir.file("none.bam") + ".\n"},
        {{in.dir.file("h.sam"), in.dir.file("text.bam")},
         "[main_reheader] fail to read the BAM file " + in.dir.file("text.bam") + ".\n"},
        {{in.dir.file("h.sam"), in.dir.file("noeof.bam")},
         "[main_reheader] fail to read the BAM file " + in.dir.file("noeof.bam") + ".\n"},
        {{in.dir.file("h.sam"), in.dir.file("flipped.bam")},
         "[main_reheader] fail to read the BAM file " + in.dir.file("flipped.bam") + ".\n"},
        {{in.dir.file("empty.sam"), in.a},
         "[main_reheader] the header in " + in.dir.file("empty.sam") + " has another number of references than " +
             in.a + ".\n"},
        {{in.dir.file("two_refs.sam"), in.a},
         "[main_reheader] the header in " + in.dir.file("two_refs.sam") + " has another number of references than " +
             in.a + ".\n"},
        {{in.dir.path(), in.a}, "[main_reheader] fail to read the header from " + in.dir.path() + ".\n"},
        {{in.dir.file("noln.sam"), in.a}, "[sam_header_parse] parse error: @SQ line without LN: @SQ\tSN:chr9\n"},
    };
    for (const failure& f : failures) {
        std::vector<std::string> args = {"reheader"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(f.err_part), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("fail to write"), std::string::npos) << r.err;  // nothing failed to write
        // What it wrote must not pass for a complete file.
        EXPECT_FALSE(ends_with_eof_block(r.out)) << f.err_part;
    }
    cli_result r = cli_run_program(
        "/bin/sh", {"-c", "exec \"$0\" \"$@\" > /dev/full", CORVANE_BIN, "reheader", in.dir.file("h.sam"), in.a});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[main_reheader] fail to write the reheadered " + in.a + ".\n"), std::string::npos) << r.err;
}
