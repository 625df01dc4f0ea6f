// bamshuf: the output is the input's records regrouped by name in the hashed order, the same for
// the same input and file count; options; and every failure ends with status 1 and leaves no
// temporary file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bam/bam.h"
#include "bam/bgzf.h"
#include "commands/bamshuf.h"
#include "commands/sam_view_fixture.h"
#include "testutil/bam_files.h"

namespace {

// The name key as described for users of the output order: x31 string hash, then the integer
// mix, in 32-bit unsigned arithmetic; the empty name keeps key 0.
uint32_t name_key(const std::string& name)
{
    // The mix below would not keep 0 at 0, since 0 + ~(0 << 15) is already 0xFFFFFFFF, so the
    // empty name has to leave before it. The return also keeps name[0] from serving as the seed
    // when there is no character.
    if (name.empty()) return 0;
    // The cast makes bytes from 0x80 up count as 128 to 255 where plain char is signed. For "r1"
    // the hash before the mix is 114 * 31 + 49 = 3583.
    uint32_t h = (unsigned char)name[0];
    for (size_t i = 1; i < name.size(); ++i) h = h * 31 + (unsigned char)name[i];
    // Adding the complement equals subtracting the shifted value and 1 modulo 2^32: h = 97 gives
    // 97 - 3178496 - 1, which wraps to 4291788896. The six steps feed each other, so their order
    // is part of the key.
    h = h + ~(h << 15);
    h = h ^ (h >> 10);
    h = h + (h << 3);
    h = h ^ (h >> 6);
    h = h + ~(h << 11);
    h = h ^ (h >> 16);
    return h;
}

// Gives the directory's entries without "." and "..", as a set, so two listings compare equal
// whatever order readdir returns them in. A directory that cannot be opened gives an empty set.
std::set<std::string> files_in(const std::string& dir)
{
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    for (dirent* e; d && (e = readdir(d)) != nullptr;)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    if (d) closedir(d);
    return names;
}

// Goes through SAM text so that a comparison covers whole records, not just names. The lines keep
// the file's order, which the order checks depend on.
std::vector<std::string> record_lines(const std::string& bam)
{
    std::vector<std::string> lines;
    for (const sam_rec& r : split_sam(bam_to_sam_text(bam)).recs) lines.push_back(r.line);
    return lines;
}

// Pairs, secondary alignments, unmapped reads and singletons in random order, with a few names
// that only differ late and records of one name and read number twice.
std::string shuffle_input_sam()
{
    std::string sam = gen_sam({"-p", "-n", "3000", "-s", "17", "-r", "4", "-L", "50000", "-t", "basic"});
    // Two records with one name and flag 0 on different contigs: their sort keys below are equal
    // in all four parts, which is why the order check has to accept ties.
    sam += "x\t0\tchr1\t100\t30\t10M\t*\t0\t0\tACGTACGTAC\t*\n";
    sam += "x\t0\tchr2\t200\t30\t10M\t*\t0\t0\tACGTACGTAC\t*\n";
    // These two names differ by one in the last character, so their string hashes differ by one
    // before the mix. A key that stopped reading early would make them collide.
    sam += "read_name_with_a_long_tail_1\t4\t*\t0\t0\t*\t*\t0\t0\tA\t*\n";
    sam += "read_name_with_a_long_tail_2\t4\t*\t0\t0\t*\t*\t0\t0\tC\t*\n";
    return sam;
}

// Checks the output in three independent ways for each file count: header, content regardless of
// order, and then the order itself recomputed with name_key. A second run then has to match byte
// for byte.
TEST(Bamshuf, OutputIsTheInputGroupedInHashOrder)
{
    scratch_dir dir;
    const std::string sam = shuffle_input_sam();
    sam_text_to_bam(sam, dir.file("in.bam"));
    const sam_text in = split_sam(sam);
    std::vector<std::string> in_lines;
    for (const sam_rec& r : in.recs) in_lines.push_back(r.line);
    // Sorting both sides compares the records as a multiset, so a lost, changed or doubled record
    // shows up whatever the output order is.
    std::sort(in_lines.begin(), in_lines.end());

    std::map<int, std::vector<std::string>> orders;
    // With 1 file the remainder is 0 for each key and the order is by key alone; 3 is no power of
    // two, so a bit mask in place of the remainder would show; 64 is the default count in the
    // usage text.
    for (int n : {1, 3, 64}) {
        SCOPED_TRACE("-n " + std::to_string(n));
        const std::string prefix = dir.file("out" + std::to_string(n));
        cli_result r = cli_run({"bamshuf", "-n", std::to_string(n), dir.file("in.bam"), prefix});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string text = bam_to_sam_text(prefix + ".bam");
        // Copied afresh for each count, because the tag is appended to the copy. The assertion
        // pins the input's first line, so the expected text rests on a known start.
        std::vector<std::string> header = in.header;
        ASSERT_EQ(header[0], "@HD\tVN:1.4\tSO:unsorted");
        header[0] += "\tGO:query";
        EXPECT_EQ(split_sam(text).header, header);
        const std::vector<std::string> out = record_lines(prefix + ".bam");

        std::vector<std::string> sorted = out;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, in_lines);

        // Names in runs, runs in the order of (file, key, name), read numbers ascending.
        std::set<std::string> seen;
        // Only a placeholder: the first record skips the comparison, so these zeros are not
        // compared with anything.
        std::tuple<uint32_t, uint32_t, std::string, int> prev{0, 0, "", 0};
        for (size_t i = 0; i < out.size(); ++i) {
            const std::vector<std::string> f = split_tabs(out[i]);
            const uint32_t key = name_key(f[0]);
            // Tuples compare from left to right, so the file number decides first and the read
            // number last. Key 10 with 3 files goes to file 1. The read number is bits 6 and 7 of
            // the flag: 99 gives 1, 163 gives 2, and 0 gives 0.
            const std::tuple<uint32_t, uint32_t, std::string, int> cur{key % (uint32_t)n, key, f[0],
                                                                       std::stoi(f[1]) >> 6 & 3};
            if (i > 0) {
                ASSERT_LE(prev, cur) << out[i];
                if (std::get<2>(prev) != f[0]) {
                    // The name has just changed, so it must be new to the set; if an earlier run
                    // had the same name, insert would return false.
                    ASSERT_TRUE(seen.insert(f[0]).second) << "name split: " << f[0];
                }
            } else {
                // The first record has no predecessor, so its name is entered here. Without this a
                // second run of that name would be taken for its first.
                seen.insert(f[0]);
            }
            prev = cur;
        }
        orders[n] = out;

        // Nothing but the input and the output is left.
        std::set<std::string> left = files_in(dir.path());
        // Temporary files are called prefix.NNNN.bam, and with at most 64 of them the number
        // begins with 0, so ".0" finds them while names like out64.bam do not match.
        for (const std::string& name : left) EXPECT_EQ(name.find(".0"), std::string::npos) << name;

        // The same input and file count give the same file.
        cli_result again = cli_run({"bamshuf", "-n", std::to_string(n), dir.file("in.bam"), prefix + "b"});
        ASSERT_EQ(again.status, 0) << again.err;
        // The second run uses another prefix, so the equality also shows that the prefix leaves no
        // trace in the output bytes.
        EXPECT_EQ(read_file(prefix + "b.bam"), read_file(prefix + ".bam"));
    }
    // Different counts must give different orders on this input; equal ones would mean that -n
    // does not reach the order.
    EXPECT_NE(orders[3], orders[64]);
    EXPECT_NE(orders[1], orders[3]);
}

// The output's @HD line says its records are in no order but grouped by name, whatever the input
// said; every other header line and the records are the input's.
TEST(Bamshuf, HeaderSaysUnsortedAndGroupedByName)
{
    scratch_dir dir;
    // The comment line carries the text SO:coordinate, so a rewrite that touched more than the @HD
    // line would be caught.
    const std::string rest = "@SQ\tSN:chr1\tLN:1000\n@RG\tID:g\tSM:s\n@CO\tSO:coordinate in a comment\n";
    const std::string recs = "b\t0\tchr1\t5\t30\t4M\t*\t0\t0\tACGT\t*\na\t0\tchr1\t9\t30\t4M\t*\t0\t0\tACGT\t*\n";
    // Tags that are present are replaced where they stand and others such as XY stay; missing ones
    // are appended, SO before GO; without an @HD line a new one with VN:1.4 comes first.
    const struct {
        const char* hd;  // the input's @HD line, "" for none
        const char* want;
    } cases[] = {
        {"@HD\tVN:1.4\tSO:coordinate\n", "@HD\tVN:1.4\tSO:unsorted\tGO:query\n"},
        {"@HD\tVN:1.6\tSO:queryname\tGO:none\n", "@HD\tVN:1.6\tSO:unsorted\tGO:query\n"},
        {"@HD\tVN:1.6\tGO:reference\tSO:coordinate\tXY:z\n", "@HD\tVN:1.6\tGO:query\tSO:unsorted\tXY:z\n"},
        {"@HD\tVN:1.6\n", "@HD\tVN:1.6\tSO:unsorted\tGO:query\n"},
        {"", "@HD\tVN:1.4\tSO:unsorted\tGO:query\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hd);
        sam_text_to_bam(c.hd + rest + recs, dir.file("in.bam"));
        cli_result r = cli_run({"bamshuf", "-O", dir.file("in.bam"), dir.file("x")});
        ASSERT_EQ(r.status, 0) << r.err;
        write_file(dir.file("out.bam"), r.out);
        const std::string text = bam_to_sam_text(dir.file("out.bam"));
        // The record text has the same total length in either order, so cutting recs.size()
        // characters from the end leaves exactly the header.
        EXPECT_EQ(text.substr(0, text.size() - recs.size()), c.want + rest);
        std::vector<std::string> out = record_lines(dir.file("out.bam"));
        std::vector<std::string> in = {"b\t0\tchr1\t5\t30\t4M\t*\t0\t0\tACGT\t*",
                                       "a\t0\tchr1\t9\t30\t4M\t*\t0\t0\tACGT\t*"};
        // Both sides are sorted because the hash order of "a" and "b" is not what this test is
        // about.
        std::sort(out.begin(), out.end());
        std::sort(in.begin(), in.end());
        EXPECT_EQ(out, in);
    }
}

// Compares whole files where two option sets must mean the same level, and uncompressed content
// where only the level may differ.
TEST(Bamshuf, OutputOptions)
{
    scratch_dir dir;
    sam_text_to_bam(shuffle_input_sam(), dir.file("in.bam"));
    ASSERT_EQ(cli_run({"bamshuf", dir.file("in.bam"), dir.file("l1")}).status, 0);
    ASSERT_EQ(cli_run({"bamshuf", "-l", "12", dir.file("in.bam"), dir.file("l12")}).status, 0);
    ASSERT_EQ(cli_run({"bamshuf", "-l", "9", "-u", dir.file("in.bam"), dir.file("u")}).status, 0);
    ASSERT_EQ(cli_run({"bamshuf", "-u", "-l", "9", dir.file("in.bam"), dir.file("u2")}).status, 0);
    // Level 12 gives the same bytes as no level option at all, and -u gives the same file whether
    // it comes before or after -l.
    EXPECT_EQ(read_file(dir.file("l12.bam")), read_file(dir.file("l1.bam")));
    EXPECT_EQ(read_file(dir.file("u2.bam")), read_file(dir.file("u.bam")));
    const std::string content = bgzf_content(dir.file("l1.bam"));
    EXPECT_EQ(bgzf_content(dir.file("u.bam")), content);
    // Stored blocks add their framing to the content, so the file is larger than what it holds.
    // The next check shows that the default level does compress.
    EXPECT_GT(read_file(dir.file("u.bam")).size(), content.size());
    EXPECT_LT(read_file(dir.file("l1.bam")).size(), content.size() * 3 / 4);

    // -c, the usage's name of the level, sets it as -l does, and -u wins over it too.
    ASSERT_EQ(cli_run({"bamshuf", "-c", "0", dir.file("in.bam"), dir.file("c0")}).status, 0);
    ASSERT_EQ(cli_run({"bamshuf", "-c", "12", dir.file("in.bam"), dir.file("c12")}).status, 0);
    ASSERT_EQ(cli_run({"bamshuf", "-c", "9", "-u", dir.file("in.bam"), dir.file("cu")}).status, 0);
    EXPECT_EQ(read_file(dir.file("c0.bam")), read_file(dir.file("u.bam")));
    EXPECT_EQ(read_file(dir.file("cu.bam")), read_file(dir.file("u.bam")));
    EXPECT_EQ(read_file(dir.file("c12.bam")), read_file(dir.file("l1.bam")));
    for (const char* level : {"4", "9"}) {
        const std::string by_c = dir.file(std::string("c") + level), by_l = dir.file(std::string("l") + level);
        ASSERT_EQ(cli_run({"bamshuf", "-c", level, dir.file("in.bam"), by_c}).status, 0);
        ASSERT_EQ(cli_run({"bamshuf", "-l", level, dir.file("in.bam"), by_l}).status, 0);
        EXPECT_EQ(read_file(by_c + ".bam"), read_file(by_l + ".bam")) << level;
        EXPECT_EQ(bgzf_content(by_c + ".bam"), content) << level;
        // Removed at once, as are the files of the loop below, because the last check of the test
        // compares the directory with an exact list.
        std::remove((by_c + ".bam").c_str());
        std::remove((by_l + ".bam").c_str());
    }
    for (const char* name : {"c0.bam", "c12.bam", "cu.bam"}) std::remove(dir.file(name).c_str());

    // Standard streams: input "-", output -O.
    cli_result r = cli_run({"bamshuf", "-O", "-", dir.file("piped")}, read_file(dir.file("in.bam")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_file(dir.file("l1.bam")));
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"in.bam", "l1.bam", "l12.bam", "u.bam", "u2.bam"}));
}

// The part of the usage that does not vary. The line for -n is added by each check, because it
// shows the count in force: 64 by default, 7 after "-n 7".
const char* const usage_head =
    "\nUsage:   bamshuf [-Ou] [-n nFiles] [-c cLevel] <in.bam> <out.prefix>\n\n"
    "Options: -O      output to stdout\n"
    "         -u      uncompressed BAM output\n"
    "         -l INT  compression level [1]\n";

TEST(Bamshuf, FailuresLeaveNoTemporaryFiles)
{
    cli_result r = cli_run({"bamshuf", "in.bam"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(usage_head) + "         -n INT  number of temporary files [64]\n\n");
    r = cli_run({"bamshuf", "-n", "7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(usage_head) + "         -n INT  number of temporary files [7]\n\n");

    scratch_dir dir;
    sam_text_to_bam(shuffle_input_sam(), dir.file("in.bam"));
    const std::string in = dir.file("in.bam");
    const std::string in_bytes = read_file(in);
    const std::vector<std::string> blocks = bgzf_raw_blocks(read_file(in));
    ASSERT_GE(blocks.size(), 4u);
    std::string cut;
    // Leaves out the last two blocks and keeps at least two. The cut falls on a block boundary, so
    // the remaining blocks are whole and the loss must be noticed in another way.
    for (size_t k = 0; k + 2 < blocks.size(); ++k) cut += blocks[k];
    write_file(dir.file("cut.bam"), cut);
    // A directory under the output's name makes creating the output fail. The planted file has
    // number 0002, so with -n 4 it collides with the third of the names 0000 to 0003.
    mkdir(dir.file("taken.bam").c_str(), 0700);
    write_file(dir.file("planted.0002.bam"), "mine");
    write_file(dir.file("text.sam"), "@SQ\tSN:a\tLN:5\n");

    // The arguments leave out the command name, which the loop puts in front. The message is
    // searched for within the error text, so it may be only the beginning of a line, as in the
    // "no/such/dir" case.
    struct failure {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<failure> cases = {
        {{"-n", "0", in, dir.file("x")}, "[bamshuf] the number of temporary files must be at least 1.\n"},
        {{"-n", "-3", in, dir.file("x")}, "[bamshuf] the number of temporary files must be at least 1.\n"},
        {{dir.file("missing.bam"), dir.file("x")}, "[bamshuf] fail to open file '" + dir.file("missing.bam") + "'.\n"},
        {{dir.file("text.sam"), dir.file("x")},
         "[bamshuf] fail to read the header of '" + dir.file("text.sam") + "'.\n"},
        {{"-n", "4", dir.file("cut.bam"), dir.file("x")},
         "[bamshuf] truncated or damaged input '" + dir.file("cut.bam") + "'.\n"},
        {{"-n", "4", in, dir.file("taken")}, "[bamshuf] fail to create the output '" + dir.file("taken.bam") + "'.\n"},
        {{"-n", "4", in, dir.file("planted")},
         "[bamshuf] temporary file '" + dir.file("planted.0002.bam") + "' already exists. Abort.\n"},
        {{"-n", "4", in, dir.file("no/such/dir")},
         "[bamshuf] fail to create file '" + dir.file("no/such/dir.0000.bam") + "'"},
        {{in, dir.file("in")}, "[bamshuf] the output '" + in + "' is the input '" + in + "'. Abort.\n"},
    };
    // Taken after the last fixture is in place, so any difference later is something a failed run
    // left behind or removed.
    const std::set<std::string> before = files_in(dir.path());
    for (const failure& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "bamshuf");
        r = cli_run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(files_in(dir.path()), before);
    }
    // The colliding file belongs to someone else, so the abort must neither overwrite nor delete
    // it. The input is compared too, since the last case names it as the output.
    EXPECT_EQ(read_file(dir.file("planted.0002.bam")), "mine");
    EXPECT_EQ(read_file(in), in_bytes);

    // A full output device: the temporary files still go.
    cli_result full = cli_run_program(
        "/bin/sh", {"-c", "exec \"$0\" bamshuf -O -n 5 \"$1\" \"$2\" > /dev/full", CORVANE_BIN, in, dir.file("full")});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("[bamshuf] fail to write 'standard output'.\n"), std::string::npos) << full.err;
    EXPECT_EQ(files_in(dir.path()), before);

    // More files than the process may open.
    cli_result many = cli_run_program("/bin/sh", {"-c", "ulimit -n 40 && exec \"$0\" bamshuf -n 100 \"$1\" \"$2\"",
                                                  CORVANE_BIN, in, dir.file("many")});
    EXPECT_EQ(many.status, 1);
    EXPECT_NE(many.err.find("[bamshuf] 100 temporary files are more than this process may open (40 descriptors).\n"),
              std::string::npos)
        << many.err;
    EXPECT_EQ(files_in(dir.path()), before);
}

// Return values: 0 when the file holds the expected number of records, -2 when the count differs,
// -1 when the file is not opened.
TEST(Bamshuf, ReadBackChecksTheRecordCount)
{
    scratch_dir dir;
    std::string sam = "@SQ\tSN:a\tLN:100\n";
    for (int i = 0; i < 3; ++i) sam += "r" + std::to_string(i) + "\t0\ta\t1\t9\t5M\t*\t0\t0\tACGTA\t*\n";
    sam_text_to_bam(sam, dir.file("t.bam"));
    std::vector<bam1*> pool;
    EXPECT_EQ(bamshuf_read_back(dir.file("t.bam").c_str(), 3, &pool), 0);
    ASSERT_EQ(pool.size(), 3u);
    EXPECT_STREQ(bam1_qname(pool[2]), "r2");
    EXPECT_EQ(bamshuf_read_back(dir.file("t.bam").c_str(), 4, &pool), -2);
    EXPECT_EQ(bamshuf_read_back(dir.file("none.bam").c_str(), 1, &pool), -1);
    ASSERT_EQ(symlink(dir.file("t.bam").c_str(), dir.file("link.bam").c_str()), 0);
    // The link leads to a valid BAM file, yet the result is the same as for a missing one. The
    // file holds 3 records and 1 is asked for, so -2 here would mean that the link had been
    // followed and read.
    EXPECT_EQ(bamshuf_read_back(dir.file("link.bam").c_str(), 1, &pool), -1);
    // The records in the pool are the caller's to free.
    for (bam1* b : pool) bam_free1(b);

    // The key and the order on their own.
    EXPECT_EQ(bamshuf_key(""), 0u);
    // Compared with the separate name_key above. The ten tildes have a high character code, so the
    // multiplication by 31 wraps past 32 bits several times.
    for (const char* name : {"a", "r1", "SRR062634.1234567", "read_name_with_a_long_tail_1", "~~~~~~~~~~"})
        EXPECT_EQ(bamshuf_key(name), name_key(name)) << name;
}

}  // namespace
