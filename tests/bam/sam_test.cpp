/*
 * Sends records and headers through samopen, samread, samwrite and samclose and compares what
 * comes back with the input, with hand-written text or with expected codes and messages. Round
 * trips between SAM and BAM are compared either as text or as the raw core and data bytes of the
 * records. The inputs and most outputs are files in a scratch directory, and an output is compared
 * after its handle is closed, since buffered data may reach the file as late as that.
 */
#include "bam/sam.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bam/bam_index.h"
#include "bam/sam_fixture.h"
#include "testutil/thread_test.h"

namespace {

// Five records at the edges of the format. u1 leaves out what may be left out, p1 has integer tags
// around the 8, 16 and 32 bit limits, p2 uses all nine CIGAR operations, and b1 has an array tag
// of each element type. Tests below rely on u1 being first and on the count of five, so a change
// here must be followed there.
const char kEdgeSam[] =
    "@HD\tVN:1.4\tSO:unsorted\n"
    "@SQ\tSN:chr1\tLN:1000\n"
    "@SQ\tSN:chr2\tLN:2147483647\n"
    "@CO\ta comment\twith a tab\n"
    "u1\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n"
    "u2\t4\tchr1\t5\t0\t*\t=\t5\t0\tACGTN\t*\n"
    "p1\t83\tchr1\t1\t255\t10M\t=\t100\t-109\tACGTACGTAC\tIIIIIIIIII\tXI:i:-128\tXJ:i:-127\tXK:i:255\t"
    "XL:i:256\tXM:i:70000\tXN:i:-32768\tXO:i:4294967295\tXP:i:-2147483648\n"
    "p2\t163\tchr1\t100\t60\t2S3M1I2M1D1M1N1P1=1X2H\tchr2\t1\t0\tACGTACGTACG\t!!!!!\"#$%&'\tXA:A:z\tXF:f:-1.5\t"
    "XD:d:1.5\tXZ:Z:with blanks: and colons\tXH:H:0aFF\n"
    "b1\t0\tchr2\t4294\t1\t4M\t*\t0\t0\tACGT\t*\tBc:B:c,-128,127\tBC:B:C,0,255\tBs:B:s,-32768,32767\t"
    "BS:B:S,1,65535\tBi:B:i,-2147483648,2147483647\tBI:B:I,0,4294967295\tBf:B:f,0.5,-2.25\n";

// A file that can't be opened gives an empty vector, just like one without records, and a negative
// code of whatever kind ends the loop. Equality of two results therefore says little unless a size
// is checked as well.
std::vector<std::string> records_of(const std::string& path, const char* mode)
{
    std::vector<std::string> out;
    samfile* fp = samopen(path.c_str(), mode, nullptr);
    if (!fp) return out;
    bam1* b = bam_new1();
    while (samread(fp, b) >= 0) {
        std::string rec(reinterpret_cast<const char*>(&b->core), sizeof b->core);
        rec.append(reinterpret_cast<const char*>(b->data), (size_t)b->data_len);
        out.push_back(rec);
    }
    bam_free1(b);
    samclose(fp);
    return out;
}

}  // namespace

TEST(sam, SamThroughBamReproducesTheTextOfGeneratedAndEdgeRecords)
{
    const std::vector<std::vector<std::string>> settings = {
        {"-n", "400", "-s", "1"},
        {"-n", "400", "-s", "2", "-p", "-S"},
        {"-n", "400", "-s", "3", "-p", "-B", "-c", "0.6"},
        {"-n", "200", "-s", "4", "-t", "basic", "-u", "0.4", "-r", "1"},
        {"-n", "200", "-s", "5", "-t", "none", "-c", "1", "-l", "30"},
        {"-H"},
    };
    scratch_dir dir;
    for (const auto& args : settings) {
        const std::string text = gen_sam(args);
        EXPECT_EQ(sam_through_bam(dir, text), text) << "generator arguments: " << testing::PrintToString(args);
    }
    EXPECT_EQ(sam_through_bam(dir, kEdgeSam), kEdgeSam);
    // Empty input is not an error: no header and no records must come back as empty text.
    EXPECT_EQ(sam_through_bam(dir, ""), "");
}

TEST(sam, CarriageReturnLineEndsReadLikeLineBreaks)
{
    std::string crlf;
    // The '\r' goes in just before each '\n', so the columns and tag values keep their bytes and
    // the expected text stays kEdgeSam itself.
    for (const char* p = kEdgeSam; *p; ++p) {
        if (*p == '\n') crlf += '\r';
        crlf += *p;
    }
    scratch_dir dir;
    // Header lines and records alike come out with plain line breaks: a carriage return kept in
    // the header would end the last tag's value.
    EXPECT_EQ(sam_through_bam(dir, crlf), kEdgeSam);
}

TEST(sam, BamThroughSamGivesTheSameRecords)
{
    scratch_dir dir;
    // The substr starts at the first record, which drops the header lines of kEdgeSam; a second
    // header in the middle of the records would not be valid. Its five records follow the 600
    // generated ones, hence the 605 below.
    write_file(dir.file("in.sam"), gen_sam({"-n", "600", "-p", "-B", "-s", "9"}) +
                                       std::string(kEdgeSam).substr(std::string(kEdgeSam).find("u1\t")));
    ASSERT_GT(copy_records(dir.file("in.sam"), "r", dir.file("a.bam"), "wb"), 0);
    ASSERT_GT(copy_records(dir.file("a.bam"), "rb", dir.file("a.sam"), "wh"), 0);
    ASSERT_GT(copy_records(dir.file("a.sam"), "r", dir.file("b.bam"), "wb"), 0);
    // a.bam was made from the first text and b.bam from the text written out of a.bam, so equal
    // bytes show that a trip through SAM loses nothing of a BAM record.
    const auto a = records_of(dir.file("a.bam"), "rb");
    const auto b = records_of(dir.file("b.bam"), "rb");
    ASSERT_EQ(a.size(), 605u);
    EXPECT_TRUE(a == b);

    // BGZF blocks are ordinary gzip members, so gzip itself must be able to unpack the file, and
    // the unpacked stream must begin with the four magic bytes of BAM.
    cli_result gz = cli_run_program("/bin/sh", {"-c", "gzip -dc '" + dir.file("a.bam") + "'"});
    EXPECT_EQ(gz.status, 0) << gz.err;
    EXPECT_EQ(gz.out.substr(0, 4), std::string("BAM\1", 4));
}

TEST(sam, ModesChooseFormatLevelAndFlagStyle)
{
    scratch_dir dir;
    const std::string text = gen_sam({"-n", "300", "-s", "11"});
    write_file(dir.file("in.sam"), text);
    const auto expect = records_of(dir.file("in.sam"), "r");
    ASSERT_EQ(expect.size(), 300u);
    // Every BAM level reads back to the same records; uncompressed output is the largest.
    size_t size_u = 0, size_1 = 0, size_def = 0;
    for (const char* mode : {"wb", "wb1", "wbu", "wb9u"}) {
        ASSERT_EQ(copy_records(dir.file("in.sam"), "r", dir.file("o.bam"), mode), 300) << mode;
        EXPECT_TRUE(records_of(dir.file("o.bam"), "rb") == expect) << mode;
        size_t size = read_file(dir.file("o.bam")).size();
        if (!std::strcmp(mode, "wb")) size_def = size;
        if (!std::strcmp(mode, "wb1")) size_1 = size;
        if (!std::strcmp(mode, "wbu")) size_u = size;
        // The u wins over the level digit, so the size must equal that of plain wbu. This needs
        // wbu to stand before wb9u in the list, as size_u is still 0 until then.
        if (!std::strcmp(mode, "wb9u")) {
            EXPECT_EQ(size, size_u);
        }
    }
    EXPECT_GT(size_u, size_1);
    // Level 1 may do as well as the default on this data, so equal sizes pass here, while
    // uncompressed output has to be strictly larger.
    EXPECT_GE(size_1, size_def);

    // Flag styles; X wins over x; without h no header is written.
    struct {
        const char* mode;
        // 83 is 0x40 + 0x10 + 0x2 + 0x1, that is 0x53 in hex. The letters go from the lowest bit
        // up: p for 0x1, P for 0x2, r for 0x10 and 1 for 0x40.
        const char* flag;
    } styles[] = {{"w", "83"}, {"wx", "0x53"}, {"wX", "pPr1"}, {"wxX", "pPr1"}};
    write_file(dir.file("one.sam"), "@SQ\tSN:c\tLN:10\nr\t83\tc\t1\t0\t1M\t=\t1\t0\tA\tI\n");
    for (const auto& s : styles) {
        ASSERT_EQ(copy_records(dir.file("one.sam"), "r", dir.file("o.sam"), s.mode), 1);
        EXPECT_EQ(read_file(dir.file("o.sam")), std::string("r\t") + s.flag + "\tc\t1\t0\t1M\t=\t1\t0\tA\tI\n")
            << s.mode;
    }
    // Every flag style reads back to the same records. Letters need a FLAG with a letter: for
    // FLAG 0 the column is empty, and an empty FLAG is refused as a missing one.
    ASSERT_EQ(copy_records(dir.file("in.sam"), "r", dir.file("styled.sam"), "wxh"), 300);
    EXPECT_TRUE(records_of(dir.file("styled.sam"), "r") == expect);
    std::string lettered;
    size_t n_lettered = 0;
    for (size_t at = 0; at < text.size();) {
        // Adding 1 keeps the line break in the line and makes end the start of the next one. The
        // text must end in a line break: npos + 1 would wrap to 0.
        const size_t end = text.find('\n', at) + 1;
        const std::string line = text.substr(at, end - at);
        at = end;
        const size_t tab = line.find('\t');
        // The test for '@' comes first because a header line may have no tab, and compare throws
        // when its position is past the end. Matching the 0 with a tab on both sides drops FLAG 0
        // but keeps values such as 16 or 1024. Header lines are copied but not counted.
        if (line[0] == '@' || line.compare(tab, 3, "\t0\t") != 0) {
            lettered += line;
            n_lettered += line[0] != '@';
        }
    }
    ASSERT_LT(n_lettered, 300u);
    ASSERT_GT(n_lettered, 100u);
    write_file(dir.file("lettered.sam"), lettered);
    ASSERT_EQ(copy_records(dir.file("lettered.sam"), "r", dir.file("styled.sam"), "wXh"), (int)n_lettered);
    EXPECT_TRUE(records_of(dir.file("styled.sam"), "r") == records_of(dir.file("lettered.sam"), "r"));
}

TEST(sam, HeaderWrittenWithH)
{
    scratch_dir dir;
    // The names and arrays come from malloc and strdup because the header takes them over; the
    // bam_header_destroy at the end is the one call here that releases them.
    bam_header* h = bam_header_init();
    h->n_targets = 2;
    h->target_name = static_cast<char**>(std::malloc(2 * sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::malloc(2 * sizeof(uint32_t)));
    h->target_name[0] = strdup("chrA");
    h->target_name[1] = strdup("chrB");
    h->target_len[0] = 100;
    // More than a signed 32-bit integer holds, so the length must be printed as unsigned to match
    // the expected lines.
    h->target_len[1] = 4000000000u;
    struct {
        const char* text;
        const char* expect;
    } cases[] = {
        // No @SQ in the text: the targets are added; a missing final line break is added first.
        {"@HD\tVN:1.4", "@HD\tVN:1.4\n@SQ\tSN:chrA\tLN:100\n@SQ\tSN:chrB\tLN:4000000000\n"},
        {"", "@SQ\tSN:chrA\tLN:100\n@SQ\tSN:chrB\tLN:4000000000\n"},
        // @SQ lines present: the text alone stands, even when their number differs.
        {"@SQ\tSN:x\tLN:5\n", "@SQ\tSN:x\tLN:5\n"},
    };
    for (const auto& c : cases) {
        // The text of the previous case is freed before it is replaced, and l_text must be set
        // along with it, since the length is kept apart from the string.
        std::free(h->text);
        h->text = strdup(c.text);
        h->l_text = (uint32_t)std::strlen(c.text);
        // An ASSERT inside the lambda returns from the lambda alone, so the checks after the
        // capture still run when the open fails.
        std::string err = capture_stderr([&] {
            samfile* fp = samopen(dir.file("h.sam").c_str(), "wh", h);
            ASSERT_NE(fp, nullptr);
            EXPECT_EQ(samclose(fp), 0);
        });
        EXPECT_EQ(read_file(dir.file("h.sam")), c.expect) << c.text;
        // That text has one @SQ line against two targets in the header, which is what brings out
        // the message.
        if (std::strstr(c.text, "@SQ")) {
            EXPECT_EQ(err, "[samopen] inconsistent number of target sequences. Output the text header.\n");
        }
    }
    bam_header_destroy(h);
}

TEST(sam, ReferenceListStandsInForMissingSqLines)
{
    scratch_dir dir;
    // One line has all five .fai columns and the other just a name and a length, so the columns
    // after the length must be optional.
    write_file(dir.file("ref.fai"), "chr1\t1000\t6\t60\t61\nchr2\t500\n");
    write_file(dir.file("in.sam"), "@CO\tno targets here\nr\t0\tchr2\t5\t9\t2M\t*\t0\t0\tAC\tII\n");
    std::string err = capture_stderr([&] {
        samfile* fp = samopen(dir.file("in.sam").c_str(), "r", dir.file("ref.fai").c_str());
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fp->header->n_targets, 2);
        EXPECT_STREQ(fp->header->target_name[1], "chr2");
        EXPECT_EQ(fp->header->target_len[1], 500u);
        // The list fills in the targets but leaves the header text as it was in the file, without
        // added @SQ lines.
        EXPECT_EQ(std::string(fp->header->text, fp->header->l_text), "@CO\tno targets here\n");
        bam1* b = bam_new1();
        EXPECT_GT(samread(fp, b), 0);
        // chr2 is the second name in the list, so its index counted from 0 is 1. The file has no
        // @SQ line that could have given it.
        EXPECT_EQ(b->core.tid, 1);
        bam_free1(b);
        samclose(fp);
    });
    EXPECT_EQ(err, "[sam_header_read2] 2 sequences loaded.\n");

    err = capture_stderr([&] {
        samfile* fp = samopen(dir.file("in.sam").c_str(), "r", nullptr);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(fp->header->n_targets, 0);
        samclose(fp);
    });
    EXPECT_EQ(err, "[samopen] no @SQ lines in the header.\n");

    write_file(dir.file("dup.txt"), "a 1\nb 2\na 3\n");
    err = capture_stderr(
        [&] { EXPECT_EQ(samopen(dir.file("in.sam").c_str(), "r", dir.file("dup.txt").c_str()), nullptr); });
    // The list has three lines, but the count is of distinct names: a and b make 2. The loading
    // goes on to the end of the list, and the open is refused after that.
    EXPECT_EQ(err, "[sam_header_read2] duplicated sequence name: a\n[sam_header_read2] 2 sequences loaded.\n");
    // Lengths past 32-bit positions, as the @SQ lines refuse them.
    write_file(dir.file("long.txt"), "a 2147483647\nb 2147483648\n");
    err = capture_stderr(
        [&] { EXPECT_EQ(samopen(dir.file("in.sam").c_str(), "r", dir.file("long.txt").c_str()), nullptr); });
    // 2147483647 is still accepted for a, and one more is refused for b. Both names are in the
    // count, so a bad length doesn't take its sequence out of it.
    EXPECT_EQ(err, "[sam_header_read2] invalid length of sequence b\n[sam_header_read2] 2 sequences loaded.\n");
    EXPECT_EQ(samopen(dir.file("in.sam").c_str(), "r", dir.file("missing").c_str()), nullptr);
    // A length that is missing or not a decimal number is refused with the file and its line,
    // never read as 0; words after a length are passed over.
    const std::string list = dir.file("list.txt");
    for (const char* third : {"b x", "b", "b 12x", "b 0x10", "b 1e3", "b + 5"}) {
        write_file(list, std::string("a 5\n\n") + third + "\nc 9\n");
        err = capture_stderr(
            [&] { EXPECT_EQ(samopen(dir.file("in.sam").c_str(), "r", list.c_str()), nullptr) << third; });
        EXPECT_EQ(err, "[sam_header_read2] line 3 of " + list +
                           ": the length of sequence b is not a number.\n[sam_header_read2] 3 sequences loaded.\n")
            << third;
    }
    // Blanks and tabs both separate the columns, and the '\r' before the line break must not turn
    // 7 into something that is not a number.
    write_file(list, "a 5 x\nchr2\t7\r\n");
    capture_stderr([&] {
        samfile* fp = samopen(dir.file("in.sam").c_str(), "r", list.c_str());
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(fp->header->target_len[0], 5u);
        EXPECT_EQ(fp->header->target_len[1], 7u);
        samclose(fp);
    });
}

THREAD_TEST(sam, WrongDirectionAndFailuresAreResults)
{
    scratch_dir dir;
    write_file(dir.file("in.sam"), kEdgeSam);
    samfile* in = samopen(dir.file("in.sam").c_str(), "r", nullptr);
    ASSERT_NE(in, nullptr);
    samfile* out = samopen(dir.file("o.sam").c_str(), "w", in->header);
    samfile* bout = samopen(dir.file("o.bam").c_str(), "wb", in->header);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(bout, nullptr);
    bam1* b = bam_new1();
    ASSERT_GT(samread(in, b), 0);
    // The record just read is written to out further down, so the failing calls in between must
    // leave it as it is.
    EXPECT_EQ(samwrite(in, b), -1);
    EXPECT_EQ(samread(out, b), -1);
    EXPECT_EQ(samread(nullptr, b), -1);
    EXPECT_EQ(samwrite(nullptr, b), -1);
    // For SAM output the result is the length of the line with its line break: 22 characters and 1
    // make 23.
    EXPECT_EQ(samwrite(out, b), (int)std::strlen("u1\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*") + 1);
    EXPECT_EQ(samthreads(nullptr, 4), -1);
    EXPECT_EQ(samthreads(bout, 4), 0);
    EXPECT_EQ(samopen(dir.file("x").c_str(), "a", in->header), nullptr);
    // Output needs a header to be opened, so a null one is refused with a null handle, the same
    // result as for an unknown mode or a path that can't be opened.
    EXPECT_EQ(samopen(dir.file("x").c_str(), "w", nullptr), nullptr);
    EXPECT_EQ(samopen((dir.file("no/such/dir")).c_str(), "wb", in->header), nullptr);
    EXPECT_EQ(samopen(dir.file("missing.bam").c_str(), "rb", nullptr), nullptr);
    bam_free1(b);
    // The input goes first although both outputs were opened with its header, so closing an output
    // must not depend on that header being alive.
    EXPECT_EQ(samclose(in), 0);
    EXPECT_EQ(samclose(out), 0);
    EXPECT_EQ(samclose(bout), 0);
    EXPECT_EQ(samclose(nullptr), 0);

    // A BAM input that is not BAM gives a handle without a header.
    std::string err = capture_stderr([&] {
        // A handle that is not null does not mean a usable header, so a caller reading BAM has to
        // test both.
        samfile* fp = samopen(dir.file("in.sam").c_str(), "rb", nullptr);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(fp->header, nullptr);
        samclose(fp);
    });
    EXPECT_NE(err.find("[bam_header_read] invalid BAM binary header (this is not a BAM file).\n"), std::string::npos);

    // A write into a full device is reported by samwrite or at the latest by samclose.
    if (access("/dev/full", W_OK) == 0) {
        bam_header* h = bam_header_init();
        samfile* full = samopen("/dev/full", "wh", h);
        ASSERT_NE(full, nullptr);
        bam1* r = bam_new1();
        int worst = 0;
        // Output is buffered, so the first small records may seem to succeed and the error appears
        // when a buffer is flushed. The loop ends at the first failure; if none shows up, samclose
        // has to report it.
        for (int i = 0; i < 10000 && worst == 0; ++i) {
            // Room must be reserved before data is written to. The record is as small as it gets:
            // the name r and its NUL make both l_qname and data_len 2, and -1 means no reference
            // for the read and its mate.
            bam_reserve1(r, 2);
            r->data[0] = 'r';
            r->data[1] = 0;
            r->core.l_qname = 2;
            r->core.tid = r->core.mtid = -1;
            r->data_len = 2;
            if (samwrite(full, r) < 0) worst = -1;
        }
        int closed = samclose(full);
        EXPECT_TRUE(worst < 0 || closed < 0);
        bam_free1(r);
        bam_header_destroy(h);
    }
}

TEST(sam, TryReadsAndRegionReads)
{
    scratch_dir dir;
    const std::string good =
        "@SQ\tSN:chr1\tLN:1000\n"
        "a\t0\tchr1\t10\t30\t10M\t*\t0\t0\t*\t*\n"
        "b\t0\tchr1\t200\t30\t10M\t*\t0\t0\t*\t*\n"
        "c\t0\tchr1\t500\t30\t10M\t*\t0\t0\t*\t*\n";
    // A malformed record between good ones: -7 with the message samread would print, then the
    // next line.
    write_file(dir.file("bad.sam"), good.substr(0, good.find("b\t")) + "x\t0\tchr1\t5\t30\t3Q\t*\t0\t0\t*\t*\n" +
                                        good.substr(good.find("b\t")));
    samfile* in = samopen(dir.file("bad.sam").c_str(), "r", nullptr);
    ASSERT_NE(in, nullptr);
    bam1* b = bam_new1();
    EXPECT_STREQ(samerror(in), "");
    std::vector<int> codes;
    std::string names;
    int r;
    // The loop ends at -1, the end of the file, and not at any negative code: a test for r >= 0
    // would stop at the malformed line and miss b and c.
    while ((r = samread_try(in, b)) != -1) {
        // A successful read returns a positive number that depends on the record, so it is reduced
        // to 1 to compare the sequence of results.
        codes.push_back(r > 0 ? 1 : r);
        if (r > 0) names += bam1_qname(b);
        if (r == -7) {
            EXPECT_EQ(samerror(in),
                      "Parse error at line 3 of '" + dir.file("bad.sam") + "': invalid CIGAR operation\n");
        }
    }
    // The lines after @SQ are a, the malformed x, b and c, which gives 1, -7, 1, 1.
    EXPECT_EQ(codes, (std::vector<int>{1, -7, 1, 1}));
    EXPECT_EQ(names, "abc");
    EXPECT_EQ(samread_iter(in, nullptr, b), -1);  // SAM input has no regions
    samclose(in);

    // Through an index: only the record overlapping chr1:150-300; NULL reads on sequentially.
    write_file(dir.file("good.sam"), good);
    ASSERT_EQ(copy_records(dir.file("good.sam"), "r", dir.file("good.bam"), "wb"), 3);
    ASSERT_EQ(bam_index_build(dir.file("good.bam").c_str()), 0);
    bam_idx* idx = bam_index_load(dir.file("good.bam").c_str());
    ASSERT_NE(idx, nullptr);
    in = samopen(dir.file("good.bam").c_str(), "rb", nullptr);
    // The iterator takes a start counted from 0 and an end that is not included, so 149 and 300
    // stand for bases 150 to 300. The record b covers 200 to 209; a ends at 19 and c starts at
    // 500.
    bam_iter* iter = bam_iter_query(idx, 0, 149, 300);
    names.clear();
    while (samread_iter(in, iter, b) >= 0) names += bam1_qname(b);
    EXPECT_EQ(names, "b");
    bam_iter_destroy(iter);
    // The region read has moved the position in the file, so it is opened again for the sequential
    // read to start at the first record.
    samclose(in);
    in = samopen(dir.file("good.bam").c_str(), "rb", nullptr);
    names.clear();
    while (samread_iter(in, nullptr, b) >= 0) names += bam1_qname(b);
    EXPECT_EQ(names, "abc");
    EXPECT_STREQ(samerror(in), "");
    samclose(in);
    bam_index_destroy(idx);
    bam_free1(b);
}

THREAD_TEST(sam, ThreadedBamOutputIsTheSameFile)
{
    scratch_dir dir;
    write_file(dir.file("in.sam"), gen_sam({"-n", "3000", "-p", "-s", "21"}));
    ASSERT_EQ(copy_records(dir.file("in.sam"), "r", dir.file("one.bam"), "wb"), 3000);
    samfile* in = samopen(dir.file("in.sam").c_str(), "r", nullptr);
    samfile* out = samopen(dir.file("four.bam").c_str(), "wb", in->header);
    // Threads are set up before the first record is written, so the whole file goes through them.
    ASSERT_EQ(samthreads(out, 4), 0);
    bam1* b = bam_new1();
    while (samread(in, b) >= 0) ASSERT_GT(samwrite(out, b), 0);
    bam_free1(b);
    samclose(in);
    ASSERT_EQ(samclose(out), 0);
    // Whole files are compared and not just records, so neither the block boundaries nor the
    // compressed bytes may depend on the number of threads.
    EXPECT_TRUE(read_file(dir.file("one.bam")) == read_file(dir.file("four.bam")));
}
