// The merge command run as a process: pieces of a sorted file merge back into it, merging equals
// sorting the concatenation, read groups from file names, header rules and refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "bam/bgzf.h"
#include "bam/sam.h"
#include "cli/sort_fixture.h"

namespace {

// Each record gets its own newline, so the result can be appended straight to a header text to
// form a SAM file; no records give an empty string.
std::string records_text(const std::vector<sam_line>& recs)
{
    std::string s;
    for (const sam_line& r : recs) s += r.text + "\n";
    return s;
}

// Sorts `sam` through the command into dir/<name>.bam; returns the path.
std::string sorted_bam(const scratch_dir& dir, const std::string& sam, const std::string& name, bool by_name)
{
    // The name may hold a folder, as in "d/a", which must exist by now because the unsorted file
    // is written beside the sorted one.
    sam_text_to_bam(sam, dir.file(name + ".unsorted.bam"));
    // The sort command takes an output prefix and adds ".bam" itself, so the name is passed bare
    // here while the returned path carries the suffix.
    std::vector<std::string> args = {"sort", dir.file(name + ".unsorted.bam"), dir.file(name)};
    if (by_name) args.insert(args.begin() + 1, "-n");
    cli_result r = cli_run(args);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns a string. After a failed sort the caller still gets the path.
    EXPECT_EQ(r.status, 0) << r.err;
    std::remove(dir.file(name + ".unsorted.bam").c_str());
    return dir.file(name + ".bam");
}

// Gives the line that merge -r should produce: existing RG fields are dropped, the others keep
// their order, and the new tag goes last. With "a", the tags "RG:Z:x NM:i:1" become "NM:i:1
// RG:Z:a".
std::string with_rg(const std::string& line, const std::string& rg)
{
    std::string out;
    for (const std::string& f : split_text(line, '\t'))
        if (f.compare(0, 3, "RG:") != 0) out += (out.empty() ? "" : "\t") + f;
    return out + "\tRG:Z:" + rg;
}

}  // namespace

// A sorted file is dealt out over three files, and merging these must restore it byte for byte
// once decompressed, in both sort orders and both with and without compression threads.
TEST(MergeCommand, PiecesOfASortedFileMergeBackIntoIt)
{
    scratch_dir dir;
    for (bool by_name : {false, true}) {
        SCOPED_TRACE(by_name ? "by name" : "by coordinate");
        std::string whole = sorted_bam(
            dir, sam_with_ties({"-n", "1500", "-p", "-L", "3000", "-t", "basic", "-s", "21"}), "whole", by_name);
        sam_doc d = parse_sam(bam_to_sam_text(whole));
        // Records that compare equal go to the same piece, so their order within it is the whole
        // file's; otherwise the pieces interleave at random.
        std::vector<std::string> pieces(3, d.header);
        for (const sam_line& r : d.recs) {
            // The key holds just what the order looks at besides reference, position or name. A
            // record of flag 83 (0x53) ends in "/64" by name, from 0xc0, and in ":16" by
            // coordinate, from 0x10.
            std::string key =
                by_name ? r.qname + "/" + std::to_string(r.flag & 0xc0)
                        : std::to_string(r.ref) + ":" + std::to_string(r.pos) + ":" + std::to_string(r.flag & 0x10);
            // Which piece a key lands in depends on the library's hash, but nothing below relies
            // on it. Each piece began as a copy of the header, so one that gets no records is
            // still a valid input.
            pieces[std::hash<std::string>()(key) % 3] += r.text + "\n";
        }
        std::vector<std::string> args = {"merge"};
        if (by_name) args.push_back("-n");
        // The output comes before the inputs on the command line, so it must be pushed before the
        // pieces.
        args.push_back(dir.file("merged.bam"));
        for (int k = 0; k < 3; ++k) {
            std::string p = dir.file("piece" + std::to_string(k) + ".bam");
            sam_text_to_bam(pieces[k], p);
            args.push_back(p);
        }
        for (const char* threads : {"0", "4"}) {
            // A fresh copy for each thread count, or the options of the first run would still be
            // there in the second.
            std::vector<std::string> a = args;
            // Inserted right behind the command word, giving "merge -f -@ 0 -n out in...". The -f
            // is needed because every run after the first finds merged.bam already there.
            a.insert(a.begin() + 1, {"-f", "-@", threads});
            cli_result r = cli_run(a);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            // The decompressed bytes are compared, binary header included, as the compressed
            // blocks may differ without any change in content. EXPECT_TRUE keeps a failure from
            // printing two whole binary files.
            EXPECT_TRUE(bgzf_content(dir.file("merged.bam")) == bgzf_content(whole)) << threads;
        }
    }
}

// Two sorted halves are merged and compared with one sort of all the records. Equality also fixes
// the ties between the halves: they must come out as the single sort leaves them.
TEST(MergeCommand, MergingSortedFilesEqualsSortingTheirConcatenation)
{
    scratch_dir dir;
    for (bool by_name : {false, true}) {
        SCOPED_TRACE(by_name ? "by name" : "by coordinate");
        // Two inputs with one header: the records of one generated file, cut in two.
        sam_doc d = parse_sam(sam_with_ties({"-n", "1500", "-p", "-L", "2000", "-t", "basic", "-s", "31"}));
        // The iterator arithmetic needs at least 1700 records, so a smaller generated file needs a
        // smaller cut. The second half takes whatever follows, so no record is lost or doubled.
        std::vector<sam_line> first(d.recs.begin(), d.recs.begin() + 1700), second(d.recs.begin() + 1700, d.recs.end());
        std::string sa = sorted_bam(dir, d.header + records_text(first), "a", by_name);
        std::string sb = sorted_bam(dir, d.header + records_text(second), "b", by_name);
        // d.recs is the first half followed by the second, which makes this the sort of the
        // concatenation in the same order as the inputs are named below. Swapping sa and sb could
        // change the order of ties.
        std::string all = sorted_bam(dir, d.header + records_text(d.recs), "all", by_name);
        std::vector<std::string> args = {"merge", "-f", dir.file("m.bam"), sa, sb};
        if (by_name) args.insert(args.begin() + 1, "-n");
        cli_result r = cli_run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(bgzf_content(dir.file("m.bam")) == bgzf_content(all));
    }
}

// With -r each record must carry the name of its file as its read group, without the folder or the
// ".bam": "d/a.bam" gives "a", and a file called just "b" gives "b".
TEST(MergeCommand, ReadGroupsFromFileNames)
{
    scratch_dir dir;
    // The folder must be made first, since sorted_bam writes into it.
    mkdir(dir.file("d").c_str(), 0700);
    // Both inputs are given the same reference length, because merge refuses one reference name
    // with two lengths.
    std::string a = with_reference_length(sam_with_ties({"-n", "200", "-S", "-t", "basic", "-s", "41"}), 100000);
    std::string b = with_reference_length(sam_with_ties({"-n", "200", "-S", "-t", "none", "-s", "42"}), 100000);
    std::string sa = sorted_bam(dir, a, "d/a", false);
    std::string sb = sorted_bam(dir, b, "b", false);
    // The suffix is taken off the second input, so the test covers a name that has no ".bam" to
    // strip.
    ASSERT_EQ(std::rename(sb.c_str(), dir.file("b").c_str()), 0);
    cli_result r = cli_run({"merge", "-r", dir.file("m.bam"), sa, dir.file("b")});
    ASSERT_EQ(r.status, 0) << r.err;
    // A multiset counts duplicate lines but ignores order, so a lost or doubled record shows up
    // here; the order is checked on its own by the last expectation.
    std::multiset<std::string> expected;
    // The expectation is built from the unsorted texts, which works because sorting moves records
    // without changing their lines.
    for (const sam_line& l : parse_sam(a).recs) expected.insert(with_rg(l.text, "a"));
    for (const sam_line& l : parse_sam(b).recs) expected.insert(with_rg(l.text, "b"));
    sam_doc m = parse_sam(bam_to_sam_text(dir.file("m.bam")));
    EXPECT_TRUE(line_set(m.recs) == expected);
    EXPECT_EQ(order_fault(m.recs, false, false), "");
}

// Covers where the output's header comes from and the cases in which merge stops. The steps share
// m.bam, so each one depends on the file that the step before it left there.
TEST(MergeCommand, HeadersAndTargetLists)
{
    scratch_dir dir;
    const std::string sq2 = "@SQ\tSN:chr1\tLN:900\n@SQ\tSN:chr2\tLN:800\n";
    // A forward read of four bases, at a 1-based position as SAM has it.
    auto rec = [](const std::string& name, const std::string& ref, int pos) {
        return name + "\t0\t" + ref + "\t" + std::to_string(pos) + "\t30\t4M\t*\t0\t0\tACGT\tIIII\n";
    };
    // Three inputs with related target lists: two.bam has the first two targets of three.bam,
    // while other.bam already differs in the name of its first target.
    sam_text_to_bam("@HD\tVN:1.4\tSO:coordinate\n" + sq2 + rec("a1", "chr1", 5) + rec("a2", "chr2", 7),
                    dir.file("two.bam"));
    sam_text_to_bam(sq2 + "@SQ\tSN:chr3\tLN:700\n" + rec("b1", "chr1", 6) + rec("b3", "chr3", 1),
                    dir.file("three.bam"));
    sam_text_to_bam("@SQ\tSN:chrX\tLN:900\n" + rec("x", "chrX", 1), dir.file("other.bam"));

    // The longer target list wins; the text stays the first input's, with an @SQ line for the
    // reference it lacked.
    cli_result r = cli_run({"merge", dir.file("m.bam"), dir.file("two.bam"), dir.file("three.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Opened through the library to see the binary target list, which a conversion to text would
    // not show apart from the header text.
    samfile* fp = samopen(dir.file("m.bam").c_str(), "rb", nullptr);
    ASSERT_TRUE(fp && fp->header);
    ASSERT_EQ(fp->header->n_targets, 3);
    EXPECT_STREQ(fp->header->target_name[2], "chr3");
    EXPECT_EQ(fp->header->target_len[2], 700u);
    // The string is built from the stated length and not up to the first NUL, so padding or a
    // wrong l_text would fail the comparison.
    EXPECT_EQ(std::string(fp->header->text, fp->header->l_text),
              "@HD\tVN:1.4\tSO:coordinate\n" + sq2 + "@SQ\tSN:chr3\tLN:700\n");
    samclose(fp);
    std::string body = bam_to_sam_text(dir.file("m.bam"));
    // Searching for the first read name skips the header. The reference is compared before the
    // position, which puts b3 at chr3:1 behind a2 at chr2:7.
    EXPECT_EQ(body.substr(body.find("a1\t")),
              rec("a1", "chr1", 5) + rec("b1", "chr1", 6) + rec("a2", "chr2", 7) + rec("b3", "chr3", 1));

    // Without -f an existing output is left alone.
    const std::string before = read_file(dir.file("m.bam"));
    r = cli_run({"merge", dir.file("m.bam"), dir.file("two.bam"), dir.file("three.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[bam_merge] File '" + dir.file("m.bam") + "' exists. Please apply '-f' to overwrite. Abort.\n");
    EXPECT_TRUE(read_file(dir.file("m.bam")) == before);

    // -h: the text comes from the file; its @SQ lines must match the targets.
    write_file(dir.file("h.sam"), "@HD\tVN:1.4\tSO:coordinate\n" + sq2 + "@CO\tmerged\n");
    // The same input given twice is accepted; what the table below has refused is an output that
    // is also an input.
    r = cli_run({"merge", "-f", "-h", dir.file("h.sam"), dir.file("m.bam"), dir.file("two.bam"), dir.file("two.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_sam(bam_to_sam_text(dir.file("m.bam"))).header,
              "@HD\tVN:1.4\tSO:coordinate\n" + sq2 + "@CO\tmerged\n");

    // The arguments follow "merge -f", and err is the whole of standard error, not a part of it.
    struct refusal {
        std::vector<std::string> args;
        std::string err;
    };
    // The header file has two @SQ lines against the three targets of three.bam. For a missing
    // input the system's reason comes first and the command's own line second.
    const std::vector<refusal> refusals = {
        {{"-h", dir.file("h.sam"), dir.file("m.bam"), dir.file("two.bam"), dir.file("three.bam")},
         "[bam_merge_core] number of @SQ headers in '" + dir.file("h.sam") +
             "' differs from number of target sequences\n"},
        {{dir.file("m.bam"), dir.file("two.bam"), dir.file("other.bam")},
         "[bam_merge_core] different target sequence name: 'chr1' != 'chrX' in file '" + dir.file("other.bam") + "'\n"},
        {{"-h", dir.file("none.sam"), dir.file("m.bam"), dir.file("two.bam"), dir.file("two.bam")},
         "[bam_merge_core] cannot open '" + dir.file("none.sam") + "': No such file or directory\n"},
        {{dir.file("m.bam"), dir.file("two.bam"), dir.file("none.bam")},
         dir.file("none.bam") + ": No such file or directory\n[bam_merge_core] fail to open file " +
             dir.file("none.bam") + "\n"},
        {{dir.file("two.bam"), dir.file("two.bam"), dir.file("three.bam")},
         "[bam_merge_core] the output '" + dir.file("two.bam") + "' is the input '" + dir.file("two.bam") +
             "'. Abort.\n"},
    };
    for (const refusal& x : refusals) {
        // The outputs named in the table exist already, so without -f the runs would stop at the
        // overwrite check and never reach the cause under test.
        std::vector<std::string> args = {"merge", "-f"};
        args.insert(args.end(), x.args.begin(), x.args.end());
        r = cli_run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, x.err);
    }
    // The last refusal named two.bam as the output with -f in force; its records still being
    // readable shows that the check came before the file was opened for writing.
    EXPECT_EQ(bam_to_sam_text(dir.file("two.bam")).find("a1\t") != std::string::npos, true);

    // A single input is too few and gives the usage text. There is no -f and m.bam exists, so the
    // argument count must be checked before the output.
    r = cli_run({"merge", dir.file("m.bam"), dir.file("two.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "\nUsage:   alnkit merge [-nr] [-h inh.sam] <out.bam> <in1.bam> <in2.bam> [...]\n\n"
              "Options: -n       sort by read names\n"
              "         -r       attach RG tag (inferred from file names)\n"
              "         -u       uncompressed BAM output\n"
              "         -f       overwrite the output BAM if exist\n"
              "         -1       compress level 1\n"
              "         -l INT   compression level, from 0 to 9 [-1]\n"
              "         -@ INT   number of BAM compression threads [0]\n"
              "         -R STR   merge file in the specified region STR [all]\n"
              "         -h FILE  copy the header in FILE to <out.bam> [in1.bam]\n\n"
              "Note: alnkit' merge does not reconstruct the @RG dictionary in the header. Users\n"
              "      must provide the correct header with -h, or uses Picard which properly maintains\n"
              "      the header dictionary in merging.\n\n");
}

// One reference name of two lengths, across inputs or between an input and the -h file, is
// refused before anything is written: kept at either length, the output's records or its text
// would contradict it. The refusal names the reference, both lengths and the files that give them.
TEST(MergeCommand, OneReferenceOfTwoLengthsIsRefused)
{
    scratch_dir dir;
    // Writes one small BAM file and returns its path, so that the path can serve both as an
    // argument and in the expected message.
    auto bam = [&](const std::string& name, const std::string& sq, const std::string& recs) {
        sam_text_to_bam("@HD\tVN:1.4\tSO:coordinate\n" + sq + recs, dir.file(name));
        return dir.file(name);
    };
    auto rec = [](const std::string& name, const std::string& ref, int pos) {
        return name + "\t0\t" + ref + "\t" + std::to_string(pos) + "\t30\t4M\t*\t0\t0\tACGT\tIIII\n";
    };
    const std::string c1 = "@SQ\tSN:c1\tLN:5000\n", c2 = "@SQ\tSN:c2\tLN:300\n";
    const std::string a = bam("a.bam", c1, rec("a1", "c1", 4990)), a2 = bam("a2.bam", c1, rec("a2", "c1", 7));
    // The reads of the clashing inputs fit within either length: b1 starts at 4997 and ends at
    // 5000, x2 starts at 297 and ends at 300. A refusal therefore comes from the headers and not
    // from a read past the end.
    const std::string b = bam("b.bam", "@SQ\tSN:c1\tLN:5001\n", rec("b1", "c1", 4997));
    const std::string ac2 = bam("ac2.bam", c1 + c2, rec("x1", "c2", 5));
    const std::string ac2b = bam("ac2b.bam", c1 + "@SQ\tSN:c2\tLN:301\n", rec("x2", "c2", 297));
    write_file(dir.file("h.sam"), "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:c1\tLN:999\n");
    write_file(dir.file("same.sam"), "@HD\tVN:1.4\tSO:coordinate\n" + c1 + "@CO\tsame lengths\n");
    const std::string m = dir.file("m.bam"), h = dir.file("h.sam");
    // The order of the two halves matters: the file that set the length comes first and the one
    // that contradicts it second. Swapping inputs a and b swaps the halves, and a header file is
    // named after the input.
    auto clash = [](const char* name, int la, const std::string& fa, int lb, const std::string& fb) {
        return "[bam_merge_core] the reference sequence " + std::string(name) + " is " + std::to_string(la) +
               " long in " + fa + " but " + std::to_string(lb) + " long in " + fb + "\n";
    };
    struct refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<refusal> refusals = {
        {{"-f", m, a, b}, clash("c1", 5000, a, 5001, b)},
        {{"-f", m, b, a}, clash("c1", 5001, b, 5000, a)},
        // c2 comes from the second input, which lent the output its longer list.
        {{"-f", m, a, ac2, ac2b}, clash("c2", 300, ac2, 301, ac2b)},
        {{"-f", "-h", h, m, a, a2}, clash("c1", 5000, a, 999, h)},
        // A region excuses a header file of other references, not one of other lengths.
        {{"-f", "-R", "c1", "-h", h, m, a, a2}, clash("c1", 5000, a, 999, h)},
    };
    for (const refusal& x : refusals) {
        SCOPED_TRACE(::testing::PrintToString(x.args));
        std::vector<std::string> args = {"merge"};
        args.insert(args.end(), x.args.begin(), x.args.end());
        // Clears the "old" file that the previous case left, so that the check below can tell
        // whether this run created an output. In the first case there is nothing to remove and the
        // failure is ignored.
        std::remove(m.c_str());
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, x.err);
        EXPECT_EQ(access(m.c_str(), F_OK), -1) << "an output was created";
        // An output that is there already is not touched.
        write_file(m, "old");
        // Every case passes -f, so overwriting would be allowed; the file can keep its content
        // only if the lengths are compared before the output is opened.
        r = cli_run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(m), "old");
    }

    // The same lengths everywhere merge as before.
    ASSERT_EQ(cli_run({"index", a}).status, 0);
    ASSERT_EQ(cli_run({"index", a2}).status, 0);
    // The order counts: the check after the loop reads what the last run wrote, so a run with
    // same.sam as its header file must stay at the end.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"merge", "-f", m, a, a2},
                                               {"merge", "-f", m, a, ac2},
                                               {"merge", "-f", "-h", dir.file("same.sam"), m, a, a2},
                                               {"merge", "-f", "-R", "c1", "-h", dir.file("same.sam"), m, a, a2}}) {
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(parse_sam(bam_to_sam_text(m)).header, "@HD\tVN:1.4\tSO:coordinate\n" + c1 + "@CO\tsame lengths\n");
}

// Three ways for an input to end early must give the same message, and an output left behind must
// not pass for a complete file. Two unusable header files follow.
TEST(MergeCommand, TruncatedInputIsAnErrorAndTheOutputNeverLooksWhole)
{
    scratch_dir dir;
    std::string a = with_reference_length(sam_with_ties({"-n", "300", "-S", "-t", "basic", "-s", "51"}), 100000);
    std::string b = with_reference_length(sam_with_ties({"-n", "300", "-S", "-t", "basic", "-s", "52"}), 100000);
    std::string sa = sorted_bam(dir, a, "a", false), sb = sorted_bam(dir, b, "b", false);
    std::string content = bgzf_content(sb);
    // The cut is made in the decompressed bytes, which are then compressed anew. The blocks of
    // cut.bam are thus intact, and it is the record data inside them that stops 41 bytes early.
    std::string cut = content.substr(0, content.size() - 41);
    bgzf_stream* fp = bgzf_open(dir.file("cut.bam").c_str(), "w");
    ASSERT_EQ(bgzf_write(fp, cut.data(), (int64_t)cut.size()), (int64_t)cut.size());
    ASSERT_EQ(bgzf_close(fp), 0);
    const std::string whole = read_file(sb);
    // A BGZF file ends with an empty block of 28 bytes as its end marker. Taking it off leaves
    // every record in place, so the missing marker alone must be enough for a refusal.
    write_file(dir.file("noeof.bam"), whole.substr(0, whole.size() - 28));
    write_file(dir.file("head.bam"), whole.substr(0, bgzf_raw_blocks(whole)[0].size()));  // the header block alone

    for (const char* bad : {"cut.bam", "noeof.bam", "head.bam"}) {
        // Without -f an output left by the previous case would be refused for existing, and the
        // damaged input would never be read.
        std::remove(dir.file("m.bam").c_str());
        cli_result r = cli_run({"merge", dir.file("m.bam"), sa, dir.file(bad)});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err, "[bam_merge_core] '" + dir.file(bad) + "' is truncated or corrupt. Abort.\n");
        // Whether a failed merge leaves an output is left open here; if it does, counting its
        // records must fail.
        if (access(dir.file("m.bam").c_str(), F_OK) == 0) {
            // Whatever was written reads as cut short.
            EXPECT_NE(cli_run({"view", "-c", dir.file("m.bam")}).status, 0) << bad;
        }
    }
    // -h with a folder or a malformed header is an error, not a merge without header text.
    write_file(dir.file("noln.sam"), "@SQ\tSN:chr1\n");
    cli_result r = cli_run({"merge", "-f", "-h", dir.path(), dir.file("m.bam"), sa, sb});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[bam_merge_core] cannot open '" + dir.path() + "': Is a directory\n");
    r = cli_run({"merge", "-f", "-h", dir.file("noln.sam"), dir.file("m.bam"), sa, sb});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_merge_core] fail to read the header from '" + dir.file("noln.sam") + "'.\n"),
              std::string::npos)
        << r.err;
}

// Each case merges one file with an empty one, so a step backwards can come only from within that
// file. Sorted cases must pass through unchanged; the others must stop with a message naming the
// file and the order expected.
TEST(MergeCommand, AnInputOutOfOrderStopsAndTheOutputNeverLooksWhole)
{
    scratch_dir dir;
    const std::string header = "@SQ\tSN:chr1\tLN:10000\n@SQ\tSN:chr2\tLN:10000\n";
    // A reference of "*" makes an unplaced read, which also gets "*" for its CIGAR; the others
    // have 10M to match their ten bases.
    auto rec = [](const std::string& name, int flag, const std::string& ref, int pos) {
        return name + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos) + "\t30\t" +
               (ref == "*" ? "*" : "10M") + "\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n";
    };
    // Two records in good order come first, so in the cases that use them the fault is met after
    // the merge has begun to take records.
    const std::string head = rec("h1", 0, "chr1", 50) + rec("h2", 0, "chr1", 60);
    struct order_case {
        const char* what;
        bool by_name;
        std::string body;
        bool sorted;
    };
    // In the "names" case the 0x80 mate of r1 precedes its 0x40 mate and is still accepted, so it
    // is the name that must not go backwards. By number r2 comes before r10, while by bytes it
    // would come after.
    const std::vector<order_case> cases = {
        {"position back", false, head + rec("a", 0, "chr1", 500) + rec("b", 0, "chr1", 100), false},
        {"reference back", false, head + rec("a", 0, "chr2", 10) + rec("b", 0, "chr1", 900), false},
        {"placed after unplaced", false, head + rec("u", 4, "*", 0) + rec("b", 0, "chr1", 900), false},
        // Ties and their tie rules: a reverse read before a forward one at one position, unplaced
        // reads last.
        {"ties", false,
         head + rec("a", 16, "chr1", 100) + rec("b", 0, "chr1", 100) + rec("u", 4, "*", 0) + rec("v", 4, "*", 0), true},
        // Name order is strnum_cmp's: r10 after r2, so byte order is out of order.
        {"names back", true, rec("r1", 0, "chr1", 5) + rec("r10", 0, "chr1", 5) + rec("r2", 0, "chr1", 5), false},
        {"names", true,
         rec("r1", 0x80, "chr1", 9) + rec("r1", 0x40, "chr1", 5) + rec("r2", 0, "chr1", 1) + rec("r10", 0, "chr1", 1),
         true},
    };
    // A header without records supplies the second input that merge demands and adds nothing to
    // the output, which can then be compared with the body of the other input.
    sam_text_to_bam(header, dir.file("empty.bam"));
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.what);
        sam_text_to_bam(header + c.body, dir.file("in.bam"));
        std::vector<std::string> args = {"merge", "-f", dir.file("m.bam"), dir.file("empty.bam"), dir.file("in.bam")};
        if (c.by_name) args.insert(args.begin() + 1, "-n");
        // An output of an earlier sorted case would still be readable and could make the closing
        // check fail for the wrong reason.
        std::remove(dir.file("m.bam").c_str());
        cli_result r = cli_run(args);
        if (c.sorted) {
            EXPECT_EQ(r.status, 0) << r.err;
            // Compared as ordered text, so tied records must also keep the order they had in the
            // input.
            EXPECT_EQ(records_text(parse_sam(bam_to_sam_text(dir.file("m.bam"))).recs), c.body);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        // A name order of another sorter is told apart from damage: the message says which order
        // is meant and how to get it.
        EXPECT_EQ(r.err, "[bam_merge_core] input file '" + dir.file("in.bam") + "' is not sorted by " +
                             (c.by_name ? "read name. Abort. Names are compared in the order that 'alnkit sort -n' "
                                          "writes (digit runs as numbers); the file can be re-sorted with it.\n"
                                        : "coordinate. Abort.\n"));
        // Holds both when no output was made and when one was left that reads as cut short.
        EXPECT_NE(cli_run({"view", "-c", dir.file("m.bam")}).status, 0);
    }
}

// Level and thread options may change the file's size and blocks but not the decompressed bytes,
// which every run must share with the first.
TEST(MergeCommand, CompressionSettingsKeepTheContent)
{
    scratch_dir dir;
    std::string a = sorted_bam(
        dir, with_reference_length(sam_with_ties({"-n", "400", "-t", "basic", "-s", "61"}), 100000), "a", false);
    std::string b = sorted_bam(
        dir, with_reference_length(sam_with_ties({"-n", "400", "-t", "basic", "-s", "62"}), 100000), "b", false);
    std::string reference;
    for (const std::vector<std::string>& opts : std::vector<std::vector<std::string>>{
             {}, {"-u"}, {"-1"}, {"-l", "9"}, {"-l", "0", "-@", "3"}, {"-u", "-@", "2"}}) {
        std::vector<std::string> args = {"merge", "-f"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.insert(args.end(), {dir.file("m.bam"), a, b});
        cli_result r = cli_run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string content = bgzf_content(dir.file("m.bam"));
        // The first run, with no options, fills the reference; the later ones are compared with
        // it.
        if (reference.empty()) reference = content;
        EXPECT_TRUE(content == reference);
        // Picks the runs that store without compressing: -u, or -l with 0. Their files must be
        // larger than the content, as each block adds its own framing. The size test keeps opts[1]
        // from being read for "-1", which has one element.
        if (!opts.empty() && (opts[0] == "-u" || (opts.size() > 1 && opts[1] == "0"))) {
            EXPECT_GT(read_file(dir.file("m.bam")).size(), content.size());
        }
    }
}

namespace {

// Reference bases covered by a CIGAR text: M, D, N, = and X.
int64_t ref_span(const std::string& cigar)
{
    int64_t n = 0, v = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            continue;
        }
        if (std::string("MDN=X").find(c) != std::string::npos) n += v;
        // Cleared after every operation, counted or not, or the digits of the next length would be
        // appended to this one.
        v = 0;
    }
    return n;
}

// Whether a SAM line lies on `ref` and overlaps the 0-based half-open [beg, end); a record
// without CIGAR operations covers its first base.
bool overlaps(const std::string& line, const std::string& ref, int64_t beg, int64_t end)
{
    // Fields count from 0 here: 2 is the reference name, 3 the position and 5 the CIGAR.
    std::vector<std::string> f = split_text(line, '\t');
    if (f[2] != ref) return false;
    // SAM positions are 1-based. POS 100 with 10M becomes [99, 109); against [99, 600) a read at
    // POS 600 still overlaps, while one at 601 does not.
    int64_t s = std::stoll(f[3]) - 1;
    int64_t e = f[5] == "*" ? s + 1 : s + ref_span(f[5]);
    return s < end && e > beg;
}

}  // namespace

// Two indexed inputs are merged over one region, and the result is compared with a selection made
// from the text lines, which needs no index.
TEST(MergeCommand, RegionThroughTheIndexes)
{
    scratch_dir dir;
    sam_doc d = parse_sam(sam_with_ties({"-n", "1200", "-p", "-L", "3000", "-c", "0.5", "-t", "basic", "-s", "81"}));
    std::vector<std::string> inputs;
    std::multiset<std::string> expected;
    for (int k = 0; k < 2; ++k) {
        std::string part;
        // Alternate records go to each input, the even ones to in0 and the odd ones to in1, so
        // both have reads all along the region and the merge has to interleave them.
        for (size_t i = k; i < d.recs.size(); i += 2) {
            part += d.recs[i].text + "\n";
            // The command's region chr2:100-600 is 1-based with both ends included, which is [99,
            // 600) here.
            if (overlaps(d.recs[i].text, "chr2", 99, 600)) expected.insert(d.recs[i].text);
        }
        std::string bam = sorted_bam(dir, d.header + part, "in" + std::to_string(k), false);
        cli_result r = cli_run({"index", bam});
        ASSERT_EQ(r.status, 0) << r.err;
        inputs.push_back(bam);
    }
    // Guards against a comparison that would pass because hardly any read fell into the region.
    ASSERT_GT(expected.size(), 20u);

    cli_result r = cli_run({"merge", "-R", "chr2:100-600", dir.file("m.bam"), inputs[0], inputs[1]});
    ASSERT_EQ(r.status, 0) << r.err;
    sam_doc m = parse_sam(bam_to_sam_text(dir.file("m.bam")));
    EXPECT_TRUE(line_set(m.recs) == expected);
    EXPECT_EQ(order_fault(m.recs, false, false), "");

    // With a region, a header file whose @SQ lines do not match is reported but used, with lines
    // for the references it lacks.
    const sam_text in_text = split_sam(d.header);
    // The line is taken from the input's own header so that its length agrees; another length
    // would be refused even with a region. The tab after the name in the comparison keeps a name
    // such as chr10 from matching.
    std::string chr1;
    for (const std::string& l : in_text.header)
        if (l.compare(0, 12, "@SQ\tSN:chr1\t") == 0) chr1 = l + "\n";
    write_file(dir.file("h.sam"), chr1 + "@CO\tother header\n");
    r = cli_run(
        {"merge", "-f", "-R", "chr2:100-600", "-h", dir.file("h.sam"), dir.file("m.bam"), inputs[0], inputs[1]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("differs from number of target sequences"), std::string::npos);
    m = parse_sam(bam_to_sam_text(dir.file("m.bam")));
    // The lines still missing are expected in the input's order, behind the chr1 line and ahead of
    // the @CO line.
    std::string added;
    for (const std::string& l : in_text.header)
        if (l.compare(0, 4, "@SQ\t") == 0 && l.compare(0, 12, "@SQ\tSN:chr1\t") != 0) added += l + "\n";
    EXPECT_EQ(m.header, chr1 + added + "@CO\tother header\n");
    EXPECT_EQ(m.recs.size(), expected.size());

    struct refusal {
        std::string region;
        std::string err_part;
    };
    // Removes the index of the second input for the chr2 case, whose region is valid, so that the
    // index is what fails there. This must come after the runs above, which need both indexes.
    std::remove((inputs[1] + ".bai").c_str());
    for (const refusal& x :
         {refusal{"chrZ:1-5", "[bam_merge_core2] Malformated region string or undefined reference name\n"},
          refusal{"chr2:1-5", "[bam_index_load] fail to load BAM index.\n"}}) {
        r = cli_run({"merge", "-f", "-R", x.region, dir.file("m.bam"), inputs[0], inputs[1]});
        EXPECT_EQ(r.status, 1) << x.region;
        EXPECT_NE(r.err.find(x.err_part), std::string::npos) << r.err;
    }
}

namespace {

// The reference list of a BAM file's binary header, read from its bytes here: name and length.
std::vector<std::pair<std::string, uint32_t>> binary_targets(const std::string& path)
{
    const std::string c = bgzf_content(path);
    // Reads four bytes as a little-endian number, from the highest down: 84 03 00 00 gives 0x384,
    // or 900. Reading with at() throws past the end of the content, so a short header fails the
    // test.
    auto i32 = [&](size_t at) {
        uint32_t v = 0;
        for (int k = 3; k >= 0; --k) v = v << 8 | (uint8_t)c.at(at + (size_t)k);
        return v;
    };
    // The text length is stored at byte 4 and the text starts at byte 8, so the reference count
    // follows directly behind the text.
    size_t at = 8 + i32(4);
    const uint32_t n = i32(at);
    at += 4;
    std::vector<std::pair<std::string, uint32_t>> out;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t l = i32(at);
        // The stored name length includes the closing NUL. For "chr1" it is 5, so four characters
        // are taken, the reference length is read 9 bytes in, and the next entry starts 13 bytes
        // on.
        out.emplace_back(c.substr(at + 4, l - 1), i32(at + 4 + l));
        at += 8 + l;
    }
    return out;
}

// The SN and LN of the @SQ lines of a header text, in its order.
std::vector<std::pair<std::string, uint32_t>> sq_lines(const std::string& header)
{
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const std::string& line : split_sam(header).header) {
        if (line.compare(0, 4, "@SQ\t") != 0) continue;
        // Declared inside the loop so that no value carries over from the line before. Fields are
        // found by prefix, so their order in the line does not matter.
        std::string sn, ln;
        for (const std::string& f : split_tabs(line)) {
            if (f.compare(0, 3, "SN:") == 0) sn = f.substr(3);
            if (f.compare(0, 3, "LN:") == 0) ln = f.substr(3);
        }
        // std::stoul throws when no LN was found, so such a line fails the test and does not count
        // as length 0.
        out.emplace_back(sn, (uint32_t)std::stoul(ln));
    }
    return out;
}

}  // namespace

// A later input with a reference the first lacks: the output's text gets an @SQ line for it,
// so text and binary list agree and the records keep their reference through SAM text. The same
// for a header file (-h) that lacks references. Inputs of one reference list keep the first
// input's text as it is.
TEST(MergeCommand, EveryReferenceOfTheOutputHasAnSQLine)
{
    scratch_dir dir;
    const std::string sq3 = "@SQ\tSN:chr1\tLN:900\n@SQ\tSN:chr2\tLN:800\n@SQ\tSN:chr3\tLN:700\n";
    const std::string sqx = "@SQ\tSN:chrX\tLN:600\n";
    auto rec = [](const std::string& name, const std::string& ref, int pos) {
        return name + "\t0\t" + ref + "\t" + std::to_string(pos) + "\t30\t4M\t*\t0\t0\tACGT\tIIII\n";
    };
    // The @RG and @CO lines behind the @SQ lines show where an added line goes: after the last @SQ
    // and not at the end of the text.
    const std::string a_head = "@HD\tVN:1.4\tSO:coordinate\n" + sq3 + "@RG\tID:g\n@CO\tfirst\n";
    const std::string a_recs = rec("a1", "chr1", 5) + rec("a2", "chr2", 7) + rec("a3", "chr3", 9);
    // x1 lies between a1 and a2 on a shared reference, while the two chrX reads depend on the
    // target that a.bam lacks.
    const std::string x_recs = rec("x1", "chr1", 6) + rec("x2", "chrX", 3) + rec("x3", "chrX", 50);
    sam_text_to_bam(a_head + a_recs, dir.file("a.bam"));
    sam_text_to_bam(sq3 + sqx + x_recs, dir.file("x.bam"));
    sam_text_to_bam(sq3 + rec("b1", "chr2", 1), dir.file("b.bam"));
    for (const char* f : {"a.bam", "x.bam"}) ASSERT_EQ(cli_run({"index", dir.file(f)}).status, 0);
    write_file(dir.file("h3.sam"), sq3 + "@CO\tgiven\n");
    // With no @SQ line at all in the header file, all four must be added, between its @HD and @RG
    // lines.
    write_file(dir.file("rg.sam"), "@HD\tVN:1.4\n@RG\tID:r\n");

    struct header_case {
        std::vector<std::string> args;
        std::string header;  // the output's text
        std::string records;
    };
    const std::string all = rec("a1", "chr1", 5) + rec("x1", "chr1", 6) + rec("a2", "chr2", 7) + rec("a3", "chr3", 9) +
                            rec("x2", "chrX", 3) + rec("x3", "chrX", 50);
    const std::vector<header_case> cases = {
        {{dir.file("a.bam"), dir.file("x.bam")},
         "@HD\tVN:1.4\tSO:coordinate\n" + sq3 + sqx + "@RG\tID:g\n@CO\tfirst\n",
         all},
        {{"-R", "chrX", "-h", dir.file("h3.sam"), dir.file("a.bam"), dir.file("x.bam")},
         sq3 + sqx + "@CO\tgiven\n",
         rec("x2", "chrX", 3) + rec("x3", "chrX", 50)},
        {{"-h", dir.file("rg.sam"), dir.file("a.bam"), dir.file("x.bam")},
         "@HD\tVN:1.4\n" + sq3 + sqx + "@RG\tID:r\n",
         all},
        // Beside them: nothing added, the first input's text unchanged.
        {{dir.file("a.bam"), dir.file("b.bam")},
         a_head,
         rec("a1", "chr1", 5) + rec("b1", "chr2", 1) + a_recs.substr(a_recs.find("a2"))},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The output name comes ahead of the case's own arguments, some of which start with
        // options, so this relies on the command accepting options after a plain argument.
        std::vector<std::string> args = {"merge", "-f", dir.file("m.bam")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        cli_result r = cli_run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = bam_to_sam_text(dir.file("m.bam"));
        const sam_doc m = parse_sam(text);
        EXPECT_EQ(m.header, c.header);
        EXPECT_EQ(records_text(m.recs), c.records);
        // Compares names, lengths and order, so a line put in the wrong place fails just as a
        // missing one does.
        EXPECT_EQ(sq_lines(m.header), binary_targets(dir.file("m.bam")));

        // Through SAM text and back, every record keeps its reference.
        cli_result sam = cli_run({"view", "-h", dir.file("m.bam")});
        // A reference without an @SQ line would be unknown when the text is read back, and its
        // reads could not keep their place. The round trip shows this through the command itself.
        ASSERT_EQ(sam.status, 0) << sam.err;
        write_file(dir.file("m.sam"), sam.out);
        cli_result back = cli_run({"view", "-bS", "-o", dir.file("rt.bam"), dir.file("m.sam")});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(records_text(parse_sam(bam_to_sam_text(dir.file("rt.bam"))).recs), c.records);
    }
}
