/*
 * Checks the reading of SAM text into binary records and headers, and the way back to text. Tests
 * write small files into a scratch directory, open them, read the header first and then records
 * into one reused record, until a result that is not positive ends the loop. Most well-formed
 * input goes through read_all or stored_field, which do this sequence and hand back results, lines
 * or stored bytes. Input that ends the process is read in a child, through the non-fatal call, or
 * under an exit handler that throws. Expected line numbers count from the top of the file, header
 * included.
 */
#include "bam/bam_import.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bam/bam_aux.h"
#include "bam/sam_fixture.h"
#include "bam/sam_header.h"

namespace {

const char kHeader[] = "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:5000\n";

// Reads every record of `text`; collects the results and each record's SAM line.
struct read_all {
    // Holds one entry more than lines and cores, because the code that ended the reading is
    // appended last.
    std::vector<int> results;
    std::vector<std::string> lines;
    std::vector<bam1_core> cores;
    std::string err;

    // The constructor does the whole reading, so a setting that changes how records are read must
    // be in place before the object is made. The work sits in a lambda because ASSERT macros
    // return from the function around them, which a constructor does not allow.
    read_all(const scratch_dir& dir, const std::string& text, const char* name = "in.sam")
    {
        write_file(dir.file(name), text);
        err = capture_stderr([&] {
            sam_text_reader* fp = sam_open(dir.file(name).c_str());
            ASSERT_NE(fp, nullptr);
            bam_header* h = sam_header_read(fp);
            bam1* b = bam_new1();
            int r;
            // A positive result means b holds a record. -1 is the normal end and lower values are
            // failures, and both stop the loop.
            while ((r = sam_read1(fp, h, b)) > 0) {
                results.push_back(r);
                // The formatted line is allocated for the caller, so it is copied into the vector
                // and then released with free.
                char* s = bam_format1_core(h, b, 0);
                lines.push_back(s);
                std::free(s);
                cores.push_back(b->core);
            }
            results.push_back(r);
            bam_free1(b);
            bam_header_destroy(h);
            sam_close(fp);
        });
    }
};

// The stored bytes of field `tag` of the single record of `line`: type byte and value.
std::string stored_field(const scratch_dir& dir, const std::string& line, const char* tag)
{
    // The file holds a single record, so one read is enough. If that read fails or the tag is
    // absent, the result stays empty, and the comparison in the caller fails because the expected
    // strings there start with a type byte.
    write_file(dir.file("one.sam"), std::string(kHeader) + line + "\n");
    std::string out;
    capture_stderr([&] {
        sam_text_reader* fp = sam_open(dir.file("one.sam").c_str());
        bam_header* h = sam_header_read(fp);
        bam1* b = bam_new1();
        if (sam_read1(fp, h, b) > 0) {
            // The pointer stands on the type byte, after the two letters of the tag. The copy runs
            // from there to the end of the record's data, so the wanted field must be the last one
            // of the line; a field after it would be included.
            const uint8_t* s = bam_aux_get(b, tag);
            if (s) out.assign(reinterpret_cast<const char*>(s), (size_t)(b->data + b->data_len - s));
        }
        bam_free1(b);
        bam_header_destroy(h);
        sam_close(fp);
    });
    return out;
}

// Gives the bytes in the host's order, so raw<int16_t>(-2) is FE FF on a little-endian machine.
// The type argument fixes the width, which is part of what the stored fields are compared for.
template <typename T> std::string raw(T v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

}  // namespace

TEST(bam_import, HeaderOnlyEmptyAndBlankLineFiles)
{
    scratch_dir dir;
    // Covers files with nothing in them, a last header line with no line break, and blank lines
    // with and without a header. The header read must leave the reader at a point where the next
    // read reports the end.
    for (const char* text : {"", "@HD\tVN:1.4\n", "@HD\tVN:1.4\r\n@CO\tx", "\n\n\n", "@SQ\tSN:c\tLN:5\n\n"}) {
        read_all r(dir, text);
        // A lone -1 means that the first read already found the normal end, so no blank or header
        // line was taken for a record.
        EXPECT_EQ(r.results, std::vector<int>{-1}) << testing::PrintToString(text);
    }
    // Blank lines stand before, between and after the records, and the last record ends with the
    // file instead of a line break.
    read_all r(dir, std::string(kHeader) + "\n\na\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n\n\nb\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*");
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"a\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*", "b\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*"}));
    EXPECT_EQ(r.results.back(), -1);
    // Eleven fields of one character make 11, and each is followed by one separator, ten tabs and
    // the line break, which makes 22.
    EXPECT_EQ(r.results[0], 22);  // the record's characters with their separators
}

TEST(bam_import, FieldsAreReadAsTheFormatSays)
{
    scratch_dir dir;
    struct {
        const char* line;
        const char* back;  // formatted again, or NULL when equal to the input
        // FLAG is read as decimal, as hexadecimal after 0x, as octal after a leading zero (010
        // gives 8) or as letters (r1 gives 0x10 + 0x40 = 0x50). A mapped record with no CIGAR gets
        // bit 4 added, so 0 comes back as 4 in the chr2 row.
        uint16_t flag;
        // Zero-based, while the text counts from 1: 100 becomes 99, and both 0 and * become -1.
        int32_t pos;
        uint8_t mapq;
        // The bin is the smallest index interval that holds the whole alignment. Bases 16383 to
        // 16385 cross the first 16 kb border, so the 128 kb interval 585 is taken, and a span of
        // 1000002 bases from 0 needs the 1 Mb interval 73. Position -1 gives 4681 - 1 = 4680. For
        // position 2147483646 the sum is 4681 + 131071 = 135752, which the 16-bit field keeps as
        // 4680.
        uint16_t bin;
        int32_t isize;
    } cases[] = {
        {"r\t0x10\tchr1\t100\t3\t10M\t*\t0\t0\t*\t*", "r\t16\tchr1\t100\t3\t10M\t*\t0\t0\t*\t*", 16, 99, 3, 4681, 0},
        {"r\tr1\tchr1\t100\t3\t10M\t*\t0\t0\t*\t*", "r\t80\tchr1\t100\t3\t10M\t*\t0\t0\t*\t*", 0x50, 99, 3, 4681, 0},
        // no digits and no letters: 0, as the letter form writes it
        {"r\t\tchr1\t100\t3\t10M\t*\t0\t0\t*\t*", "r\t0\tchr1\t100\t3\t10M\t*\t0\t0\t*\t*", 0, 99, 3, 4681, 0},
        {"r\t010\tchr1\t1\t255\t1m\t=\t1\t-250\tA\tI", "r\t8\tchr1\t1\t255\t1M\t=\t1\t-250\tA\tI", 8, 0, 255, 4681,
         -250},
        // the largest values each field holds, and empty texts
        {"r\t65535\tchr1\t2147483647\t0\t*\t*\t2147483647\t-2147483648\t*\t*\tXZ:Z:\tXH:H:", nullptr, 65535, 2147483646,
         0, (uint16_t)(4681 + (2147483646u >> 14)), INT32_MIN},
        {"r\t4\t*\t0\t*\t*\t*\t0\t0\tacgtn\t*", "r\t4\t*\t0\t0\t*\t*\t0\t0\tACGTN\t*", 4, -1, 0, 4680, 0},
        {"r\t0\tchr1\t100\t0\t2M\t*\t*\t*\tAC\tII", "r\t0\tchr1\t100\t0\t2M\t*\t0\t0\tAC\tII", 0, 99, 0, 4681, 0},
        {"r\t4\t*\t*\t+7\t*\t*\t+9\t+3\t*\t*", "r\t4\t*\t0\t7\t*\t*\t9\t3\t*\t*", 4, -1, 7, 4680, 3},
        {"r\t0\tchr1\t16384\t0\t3M\t*\t0\t0\tACG\tIII", nullptr, 0, 16383, 0, 585, 0},  // spans a 16 kb boundary
        {"r\t0\tchr1\t16385\t0\t3M\t*\t0\t0\tACG\tIII", nullptr, 0, 16384, 0, 4682, 0},
        {"r\t0\tchr1\t1\t0\t1M1000000N1M\t*\t0\t0\tAC\tII", nullptr, 0, 0, 0, 73, 0},
        {"r\t0\tchr2\t5\t0\t*\tchr1\t9\t7\tAC\tII", "r\t4\tchr2\t5\t0\t*\tchr1\t9\t7\tAC\tII", 4, 4, 0, 4681, 7},
        {"a b\t0\tchr1\t1\t0\t2M\t*\t0\t0\tAC\t#$\tXZ:Z:two words", nullptr, 0, 0, 0, 4681, 0},  // blanks inside fields
        // arrays of no element, as other writers give them, between arrays with elements
        {"r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXH:B:c\tXS:B:S,1,65535\tXB:B:f", nullptr, 4, -1, 0, 4680, 0},
    };
    for (const auto& c : cases) {
        read_all r(dir, std::string(kHeader) + c.line + "\n");
        // Stops here when no record came back, since the checks below index the first element; the
        // captured stderr then shows the reader's reason.
        ASSERT_EQ(r.lines.size(), 1u) << c.line << "\n" << r.err;
        EXPECT_EQ(r.lines[0], c.back ? c.back : c.line);
        EXPECT_EQ(r.cores[0].flag, c.flag) << c.line;
        EXPECT_EQ(r.cores[0].pos, c.pos) << c.line;
        EXPECT_EQ(r.cores[0].mapq, c.mapq) << c.line;
        EXPECT_EQ(r.cores[0].bin, c.bin) << c.line;
        EXPECT_EQ(r.cores[0].isize, c.isize) << c.line;
    }
}

TEST(bam_import, WarningsDoNotStopReading)
{
    scratch_dir dir;
    // The warnings give the line in the file: two header lines come first.
    read_all r(dir, std::string(kHeader) +
                        "a\t0\tchrX\t5\t0\t1M\t*\t0\t0\tA\tI\nb\t0\tchr1\t5\t0\t*\t*\t0\t0\tA\tI\n"
                        "c\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");
    // The whole of stderr is compared, so an extra warning fails too. Record a has an unknown
    // reference but a CIGAR, and therefore gets the first warning and not the second.
    EXPECT_EQ(r.err,
              "[sam_read1] reference 'chrX' is recognized as '*'.\n"
              "Parse warning at line 4: mapped sequence without CIGAR\n"
              "Parse warning at line 5: mapped sequence without CIGAR\n");
    ASSERT_EQ(r.lines.size(), 3u);
    // The unknown reference turns into *, but position 5, the CIGAR and flag 0 stay. Flag 4 is
    // added to the two records below because they lack a CIGAR, not because of their reference.
    EXPECT_EQ(r.lines[0], "a\t0\t*\t5\t0\t1M\t*\t0\t0\tA\tI");
    EXPECT_EQ(r.lines[1], "b\t4\tchr1\t5\t0\t*\t*\t0\t0\tA\tI");
    EXPECT_EQ(r.lines[2], "c\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*");
}

TEST(bam_import, IntegersTakeTheSmallestType)
{
    scratch_dir dir;
    struct {
        const char* value;
        std::string stored;
    } cases[] = {
        {"-128", "s" + raw<int16_t>(-128)},
        {"-127", "c" + raw<int8_t>(-127)},
        {"-1", "c" + raw<int8_t>(-1)},
        {"-32767", "s" + raw<int16_t>(-32767)},
        {"-32768", "i" + raw<int32_t>(-32768)},
        {"0", "C" + raw<uint8_t>(0)},
        {"255", "C" + raw<uint8_t>(255)},
        {"256", "S" + raw<uint16_t>(256)},
        {"65535", "S" + raw<uint16_t>(65535)},
        {"70000", "I" + raw<uint32_t>(70000)},
        {"4294967295", "I" + raw<uint32_t>(4294967295u)},
        {"-2147483648", "i" + raw<int32_t>(INT32_MIN)},
        {"+5", "C" + raw<uint8_t>(5)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stored_field(dir, std::string("r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXI:I:") + c.value, "XI"), c.stored)
            << c.value;
        EXPECT_EQ(stored_field(dir, std::string("r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXI:i:") + c.value, "XI"), c.stored)
            << c.value;
    }
    // A, a and c all store type A with the first character of the value, so qr keeps q. Z and H
    // values end in a NUL, which is why those strings are built with an explicit length. An array
    // is B, the element type, a 32-bit count and then the elements, so an array with no element
    // still has its count of 0.
    struct {
        const char* field;
        std::string stored;
    } others[] = {
        {"XX:d:1.5", "d" + raw<double>(1.5)},
        {"XX:f:-0.25", "f" + raw<float>(-0.25f)},
        {"XX:A:q", "Aq"},
        {"XX:a:q", "Aq"},
        {"XX:c:qr", "Aq"},
        {"XX:Z:a:b", std::string("Za:b\0", 5)},
        {"XX:H:0aF9", std::string("H0aF9\0", 6)},
        {"XX:B:s,1,-2", "Bs" + raw<int32_t>(2) + raw<int16_t>(1) + raw<int16_t>(-2)},
        {"XX:B:C,0x10,255", "BC" + raw<int32_t>(2) + raw<uint8_t>(16) + raw<uint8_t>(255)},
        {"XX:B:I,4294967295", "BI" + raw<int32_t>(1) + raw<uint32_t>(4294967295u)},
        {"XX:B:f,0.5,-1", "Bf" + raw<int32_t>(2) + raw<float>(0.5f) + raw<float>(-1.0f)},
        {"XX:B:i,-0x10,7", "Bi" + raw<int32_t>(2) + raw<int32_t>(-16) + raw<int32_t>(7)},
        {"XX:f:inf", "f" + raw<float>(HUGE_VALF)},
        {"XX:B:c", "Bc" + raw<int32_t>(0)},
        {"XX:B:f", "Bf" + raw<int32_t>(0)},
    };
    for (const auto& c : others)
        EXPECT_EQ(stored_field(dir, std::string("r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\t") + c.field, "XX"), c.stored)
            << c.field;
}

TEST(bam_import, CarriageReturnEndsTheRecord)
{
    scratch_dir dir;
    read_all r(dir,
               std::string(kHeader) + "a\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\r\nb\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXA:A:x\r\n");
    // The first record ends in its quality column and the second in an optional field, so both
    // kinds of line end are seen to lose the carriage return.
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"a\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*", "b\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXA:A:x"}));
    EXPECT_EQ(r.results.back(), -1);
}

TEST(bam_import, InputEndingInsideARecordGivesItsCode)
{
    scratch_dir dir;
    // The tabs stand at offsets 1, 3, 8, 10, 12, 15, 17, 19, 22 and 25, which is what the cut
    // positions further down refer to. Changing a field here shifts them.
    const std::string full = "r\t0\tchr1\t5\t7\t2M\t=\t9\t-3\tAC\tII";
    struct {
        size_t fields;  // how many fields the cut line keeps
        // The code tells how far the line got. -2 is an end before the tab after MAPQ, -3 an end
        // right after that tab, -4 an end from inside CIGAR up to TLEN, -5 an end right before SEQ
        // and -6 an end once SEQ has begun.
        int code;
    } cases[] = {{1, -2}, {2, -2}, {3, -2}, {4, -2}, {5, -3}, {6, -4}, {7, -4}, {8, -4}, {9, -5}, {10, -6}};
    for (const auto& c : cases) {
        size_t end = 0;
        // Each round moves end just past the next tab. For five fields it goes 2, 4, 9, 11, 13, so
        // the text kept is the first 13 characters, up to and including the tab after MAPQ.
        for (size_t k = 0; k < c.fields; ++k) end = full.find('\t', end) + 1;
        // The file ends right after the tab that follows the last kept field.
        read_all r(dir, std::string(kHeader) + "a\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n" + full.substr(0, end));
        // The 22 belongs to the good record in front, which shows that the broken end does not
        // harm what was read before it.
        EXPECT_EQ(r.results, (std::vector<int>{22, c.code})) << c.fields;
    }
    // Cut inside a field: the code of the field's group (MAPQ still -2, TLEN still -4).
    struct {
        size_t cut;
        int code;
    } inside[] = {{1, -2}, {12, -2}, {13, -3}, {14, -4}, {22, -4}, {25, -6}};
    for (const auto& c : inside) {
        read_all r(dir, std::string(kHeader) + full.substr(0, c.cut));
        EXPECT_EQ(r.results, std::vector<int>{c.code}) << full.substr(0, c.cut);
    }
    read_all last(dir, std::string(kHeader) + full);  // a final line without a line break is complete
    EXPECT_EQ(last.lines, std::vector<std::string>{full});
}

TEST(bam_import, GzipInputAndReusedRecords)
{
    scratch_dir dir;
    // The comparison of the two files alone would also pass if both gave no records; the count of
    // 200 checked below rules that out.
    const std::string text = gen_sam({"-n", "200", "-p", "-s", "31"});
    write_file(dir.file("plain.sam"), text);
    cli_result gz =
        cli_run_program("/bin/sh", {"-c", "gzip -c '" + dir.file("plain.sam") + "' > '" + dir.file("z.sam.gz") + "'"});
    ASSERT_EQ(gz.status, 0);
    std::vector<std::string> lines[2];
    int i = 0;
    for (const char* name : {"plain.sam", "z.sam.gz"}) {
        capture_stderr([&] {
            sam_text_reader* fp = sam_open(dir.file(name).c_str());
            bam_header* h = sam_header_read(fp);
            bam1* b = bam_new1();
            // The copies are attached before each read, so each record that comes back has to
            // clear them anew, not just the first one.
            while (true) {
                // A record that comes back into a reused record must drop its stale copies.
                b->baq_copy = get_bam1_copy(b);
                b->ext_baq_copy = get_bam1_copy(b);
                if (sam_read1(fp, h, b) <= 0) break;
                EXPECT_EQ(b->baq_copy, nullptr);
                EXPECT_EQ(b->ext_baq_copy, nullptr);
                char* s = bam_format1_core(h, b, 0);
                lines[i].push_back(s);
                std::free(s);
            }
            bam_free1(b);
            bam_header_destroy(h);
            sam_close(fp);
        });
        ++i;
    }
    EXPECT_EQ(lines[0].size(), 200u);
    // Compared as a plain truth value, so a mismatch does not print two lists of 200 records.
    EXPECT_TRUE(lines[0] == lines[1]);

    // A damaged gzip stream is never a clean end.
    std::string z = read_file(dir.file("z.sam.gz"));
    // Half of the bytes cut the compressed stream before its end, while the beginning still opens
    // as gzip.
    write_file(dir.file("cut.sam.gz"), z.substr(0, z.size() / 2));
    capture_stderr([&] {
        sam_text_reader* fp = sam_open(dir.file("cut.sam.gz").c_str());
        bam_header* h = sam_header_read(fp);
        bam1* b = bam_new1();
        int r;
        while ((r = sam_read1(fp, h, b)) > 0) {
        }
        // -1 would tell the caller that the file was read to its end, and the lost records would
        // go unnoticed. How many records come out before the failure does not matter here.
        EXPECT_LT(r, -1);
        bam_free1(b);
        bam_header_destroy(h);
        sam_close(fp);
    });
    // A file that does not exist is already reported by the open call, so there is no reader to
    // close.
    EXPECT_EQ(sam_open(dir.file("missing.sam").c_str()), nullptr);
}

TEST(bam_import, BackwardOperationsAreFoldedWhenAsked)
{
    scratch_dir dir;
    // This is a global switch, so it is set before read_all does its reading and set back to 0
    // right after; otherwise later tests in the same process would read with it on.
    bam_no_B = 1;
    read_all r(dir, std::string(kHeader) + "r\t0\tchr1\t1\t0\t4M2B4M\t*\t0\t0\tACGTGTAA\tIIIIIIII\n");
    bam_no_B = 0;
    ASSERT_EQ(r.lines.size(), 1u);
    // The first 4M covers ACGT, 2B steps back over GT, and the second 4M covers GTAA. The doubled
    // GT is kept once, so 4 + 4 - 2 = 6 bases and qualities remain.
    EXPECT_EQ(r.lines[0], "r\t0\tchr1\t1\t0\t6M\t*\t0\t0\tACGTAA\tIIIIII");
}

TEST(bam_import, FatalErrorsPrintTheirMessageAndExitWithOne)
{
    scratch_dir dir;
    // Holds the first five fields and their tab, so each case that starts with it goes on at the
    // CIGAR.
    const std::string base = "r\t0\tchr1\t1\t0\t";
    // 65536 operations are one more than the 16-bit operation count of a record can hold.
    const std::string many_ops = [] {
        std::string s;
        for (int i = 0; i < 65536; ++i) s += "1M";
        return s;
    }();
    // The bad record is the fourth line of the file: two header lines and a good record first.
    struct {
        // A std::string and not a C string, because some lines contain a NUL byte that would
        // otherwise cut them short in the test itself.
        std::string line;
        // The text after the file name in the message. Some limits come from the storage:
        // 300000000M exceeds the 28 bits of an operation length (268435455 at most), and a name of
        // 255 characters needs 256 with its NUL, one more than its length byte holds.
        const char* what;
        const char* before = "";  // printed ahead of the parse error
    } cases[] = {
        {base + "2M!\t*\t0\t0\tAC\tII", "invalid CIGAR character"},
        {base + "2Q\t*\t0\t0\tAC\tII", "invalid CIGAR operation"},
        {base + "2M3\t*\t0\t0\tAC\tII", "unmatched CIGAR operation"},
        {base + "300000000M\t*\t0\t0\tAC\tII", "invalid CIGAR operation"},
        {base + many_ops + "\t*\t0\t0\t*\t*", "too many CIGAR operations"},
        {base + "5M\t*\t0\t0\tACGT\tIIII", "CIGAR and sequence length are inconsistent",
         "Line 4, sequence length 4 vs 5 from CIGAR\n"},
        {base + "2M\t*\t0\t0\tAC\tI", "sequence and quality are inconsistent"},
        {base + "2M\t*\t0\t0\tAC\tII\tXA:Z", "missing colon in auxiliary data"},
        {base + "2M\t*\t0\t0\tAC\tII\tXA-Z-ab", "missing colon in auxiliary data"},
        {base + "2M\t*\t0\t0\tAC\tII\t", "missing colon in auxiliary data"},
        {base + "2M\t*\t0\t0\tAC\tII\tXH:H:abc", "length of the hex string not even"},
        {base + "2M\t*\t0\t0\tAC\tII\tXH:H:0g", "invalid hex character"},
        {base + "2M\t*\t0\t0\tAC\tII\tXB:B:c,", "too few values in aux type B"},
        {base + "2M\t*\t0\t0\tAC\tII\tXB:B:q,1", "unrecognized array type"},
        {base + "2M\t*\t0\t0\tAC\tII\tXQ:Q:1", "unrecognized type"},
        {base + "2M\t*\t0\t0\tAC\n", "too few fields"},
        {"r\t0\tchr1\n", "too few fields"},
        {std::string(255, 'n') + "\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*", "query name too long"},
        // numbers beyond what their field holds are errors, not values wrapped around
        {"r\t65536\t*\t0\t0\t*\t*\t0\t0\t*\t*", "FLAG out of range"},
        {"r\t-1\t*\t0\t0\t*\t*\t0\t0\t*\t*", "FLAG out of range"},
        {"r\t4\t*\t2147483648\t0\t*\t*\t0\t0\t*\t*", "POS out of range"},
        {"r\t4\t*\t99999999999999999999\t0\t*\t*\t0\t0\t*\t*", "POS out of range"},
        {"r\t4\t*\t0\t256\t*\t*\t0\t0\t*\t*", "MAPQ out of range"},
        {"r\t4\t*\t0\t300\t*\t*\t0\t0\t*\t*", "MAPQ out of range"},
        {"r\t4\t*\t0\t0\t*\t*\t2147483648\t0\t*\t*", "PNEXT out of range"},
        {"r\t4\t*\t0\t0\t*\t*\t0\t2147483648\t*\t*", "TLEN out of range"},
        {"r\t4\t*\t0\t0\t*\t*\t0\t-2147483649\t*\t*", "TLEN out of range"},
        {base + "2M\t*\t0\t0\tAC\tII\tXB:B:c,1,128", "integer out of range in aux type B"},
        {base + "2M\t*\t0\t0\tAC\tII\tXB:B:C,-1", "integer out of range in aux type B"},
        {base + "2M\t*\t0\t0\tAC\tII\tXB:B:s,-32769", "integer out of range in aux type B"},
        {base + "2M\t*\t0\t0\tAC\tII\tXB:B:S,65536", "integer out of range in aux type B"},
        {base + "2M\t*\t0\t0\tAC\tII\tXB:B:i,2147483648", "integer out of range in aux type B"},
        {base + "2M\t*\t0\t0\tAC\tII\tXB:B:I,4294967296", "integer out of range in aux type B"},
        {base + "2M\t*\t0\t0\tAC\tII\tXA:A:", "missing colon in auxiliary data"},
        // a field that is not a number as a whole is no number, never 0 or the digits it starts with
        {"r\t1x\t*\t0\t0\t*\t*\t0\t0\t*\t*", "FLAG is neither a number nor flag letters"},
        {"r\t4\t*\tabc\t0\t*\t*\t0\t0\t*\t*", "POS is not a number"},
        {"r\t4\t*\t-5\t0\t*\t*\t0\t0\t*\t*", "POS out of range"},
        {"r\t4\t*\t12abc\t0\t*\t*\t0\t0\t*\t*", "POS is not a number"},
        {"r\t4\t*\t 5\t0\t*\t*\t0\t0\t*\t*", "POS is not a number"},
        {"r\t4\t*\t0\tx\t*\t*\t0\t0\t*\t*", "MAPQ is not a number"},
        {"r\t4\t*\t0\t0\t*\t*\t\t0\t*\t*", "PNEXT is not a number"},
        {"r\t4\t*\t0\t0\t*\t*\t0\t1.5\t*\t*", "TLEN is not a number"},
        {base + "2M\t*\t0\t0\tAC\tII\tXI:i:abc", "value of aux field XI is not a number"},
        {base + "2M\t*\t0\t0\tAC\tII\tXI:i:12 ", "value of aux field XI is not a number"},
        {base + "2M\t*\t0\t0\tAC\tII\tXI:i:99999999999999999999", "integer out of range in aux type i"},
        // just past what int32 and uint32, the widest integer types, hold: no 32-bit value is right
        {base + "2M\t*\t0\t0\tAC\tII\tXI:i:4294967296", "integer out of range in aux type i"},
        {base + "2M\t*\t0\t0\tAC\tII\tXI:I:4294967296", "integer out of range in aux type i"},
        {base + "2M\t*\t0\t0\tAC\tII\tXI:i:-2147483649", "integer out of range in aux type i"},
        {base + "2M\t*\t0\t0\tAC\tII\tXF:f:fast", "value of aux field XF is not a number"},
        {base + "2M\t*\t0\t0\tAC\tII\tXD:d:1.5x", "value of aux field XD is not a number"},
        {base + "2M\t*\t0\t0\tAC\tII\tXB:B:i,,7", "value of aux field XB is not a number"},
        {base + "2M\t*\t0\t0\tAC\tII\tXB:B:c,1,x", "value of aux field XB is not a number"},
        {base + "2M\t*\t0\t0\tAC\tII\tXB:B:f,1,", "value of aux field XB is not a number"},
        {base + "2M\t*\t0\t0\tAC\tII\tXB:B:cx,1", "unrecognized array type"},
        // a NUL byte would cut the field it stands in
        {std::string("r") + '\0' + "x\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*", "NUL byte inside the line"},
        {base + "2M\t*\t0\t0\tAC\tII\tXZ:Z:a" + std::string(1, '\0') + "b", "NUL byte inside the line"},
        {base + "2M\t*\t0\t0\tAC\tI" + std::string(1, '\0'), "NUL byte inside the line"},
        // 32-bit positions: the last base of a record can be at 2^31-2 at most
        {"r\t0\tchr1\t2147483589\t0\t60M\t*\t0\t0\t*\t*", "alignment end beyond 2147483647"},
    };
    for (const auto& c : cases) {
        write_file(dir.file("bad.sam"), std::string(kHeader) + "a\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n" + c.line +
                                            "\nz\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");
        // Reading happens in a child process because the error ends the process that meets it.
        // Nothing is released in the lambda, since the loop is expected not to return.
        child_result r = run_child([&] {
            sam_text_reader* fp = sam_open(dir.file("bad.sam").c_str());
            bam_header* h = sam_header_read(fp);
            bam1* b = bam_new1();
            while (sam_read1(fp, h, b) > 0) {
            }
        });
        // The label is cut to 80 characters because the line with 65536 operations is more than
        // 130000 characters long.
        EXPECT_EQ(r.status, 1) << c.line.substr(0, 80);
        EXPECT_EQ(r.err,
                  std::string(c.before) + "Parse error at line 4 of '" + dir.file("bad.sam") + "': " + c.what + "\n")
            << c.line.substr(0, 80);
    }
    // The largest alignment end that fits is a record.
    read_all last(dir, std::string(kHeader) + "r\t0\tchr1\t2147483588\t0\t60M\t*\t0\t0\t*\t*\n");
    // Position 2147483588 is 2147483587 counted from 0, and 60 bases bring the end to 2147483647,
    // the largest 32-bit value. The refused case above starts one base later and would end at
    // 2147483648.
    EXPECT_EQ(last.lines.size(), 1u) << last.err;
    // A name of 254 characters is the longest that fits.
    read_all ok(dir, std::string(kHeader) + std::string(254, 'n') + "\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");
    EXPECT_EQ(ok.lines.size(), 1u);

    // Without targets a reference name ends the process.
    write_file(dir.file("nohead.sam"), "r\t0\tchr1\t1\t0\t1M\t*\t0\t0\tA\tI\n");
    child_result r = run_child([&] {
        sam_text_reader* fp = sam_open(dir.file("nohead.sam").c_str());
        bam_header* h = sam_header_read(fp);
        bam1* b = bam_new1();
        sam_read1(fp, h, b);
    });
    EXPECT_EQ(r.status, 1);
    // With no @SQ line at all, a named reference is fatal. This differs from a header that has
    // targets but not this one, where the name becomes * with a warning.
    EXPECT_EQ(r.err, "[sam_read1] missing header? Abort!\n");

    // The non-fatal form returns -7, keeps the message and goes on with the next line.
    write_file(dir.file("bad.sam"), std::string(kHeader) + cases[1].line + "\nz\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");
    sam_text_reader* fp = sam_open(dir.file("bad.sam").c_str());
    bam_header* h = sam_header_read(fp);
    bam1* b = bam_new1();
    EXPECT_EQ(sam_read1_try(fp, h, b), -7);
    EXPECT_EQ(sam_error_text(fp), "Parse error at line 3 of '" + dir.file("bad.sam") + "': invalid CIGAR operation\n");
    // The failed read has used up its whole line, so the same reader and the same record can go on
    // with z and then reach the normal end.
    EXPECT_GT(sam_read1_try(fp, h, b), 0);
    EXPECT_STREQ(bam1_qname(b), "z");
    EXPECT_EQ(sam_read1_try(fp, h, b), -1);
    bam_free1(b);
    bam_header_destroy(h);
    sam_close(fp);
}

TEST(bam_import, ParseErrorsNameTheFileAndItsLine)
{
    scratch_dir dir;
    const std::string good = "g\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*";
    const std::string bad = "r\t4\t*\t0\t0\t2Q\t*\t0\t0\tAC\tII";
    struct {
        const char* what;
        std::vector<std::string> lines;  // the file, line by line; the bad record among them
        const char* eol;
    } cases[] = {
        {"no header", {good, good, bad, good}, "\n"},
        {"first record", {"@HD\tVN:1.4", "@SQ\tSN:chr1\tLN:100", bad}, "\n"},
        {"header lines of one field", {"@CO", "@HD\tVN:1.4", "@CO", good, bad}, "\n"},
        {"blank lines", {"@HD\tVN:1.4", "", "", good, "", bad, "", good}, "\n"},
        {"blank line first", {"", bad}, "\n"},
        {"carriage returns", {"@HD\tVN:1.4", "@CO\tx", good, "", bad}, "\r\n"},
    };
    for (const auto& c : cases) {
        std::string text;
        size_t bad_line = 0;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            text += c.lines[i] + c.eol;
            // The number is found by comparing text, so the bad record must appear once in a case;
            // a second one would overwrite the number of the first, where reading stops.
            if (c.lines[i] == bad) bad_line = i + 1;
        }
        write_file(dir.file("in.sam"), text);
        sam_text_reader* fp = sam_open(dir.file("in.sam").c_str());
        bam_header* h = sam_header_read(fp);
        // A file that starts with a record or a blank line still gives a header object, which the
        // reads after it need.
        ASSERT_NE(h, nullptr) << c.what;
        bam1* b = bam_new1();
        int r;
        // The good records are skipped until the bad one stops the loop. The check for -7 then
        // tells a parse error from an end of file.
        while ((r = sam_read1_try(fp, h, b)) > 0) {
        }
        EXPECT_EQ(r, -7) << c.what;
        EXPECT_EQ(sam_error_text(fp), "Parse error at line " + std::to_string(bad_line) + " of '" + dir.file("in.sam") +
                                          "': invalid CIGAR operation\n")
            << c.what;
        bam_free1(b);
        bam_header_destroy(h);
        sam_close(fp);
    }
}

TEST(bam_import, ProcessEndsGoThroughTheExitHandler)
{
    // The fatal parse error of sam_read1 reaches a handler of the test's own, which keeps the
    // process alive; without the handler it would end it.
    struct ended {
        // A type of its own carries the status out of the handler, so the catch below cannot take
        // some other exception for it.
        int status;
    };
    scratch_dir dir;
    write_file(dir.file("bad.sam"), std::string(kHeader) + "r\t0\tchr1\t1\t0\t2Q\t*\t0\t0\tAC\tII\n");
    sam_text_reader* fp = sam_open(dir.file("bad.sam").c_str());
    bam_header* h = sam_header_read(fp);
    bam1* b = bam_new1();
    // The handler throws instead of returning, so control leaves sam_read1 at the point where the
    // process would have ended. The earlier handler is kept to be put back.
    const bam_exit_handler before = bam_set_exit_handler([](int status) { throw ended{status}; });
    int status = 0;
    std::string err = capture_stderr([&] {
        // The exception is caught inside the lambda, so it does not travel through capture_stderr
        // and the captured text is still returned.
        try {
            sam_read1(fp, h, b);
        } catch (const ended& e) {
            status = e.status;
        }
    });
    // Put back before the checks, because the handler holds for the whole process and would
    // otherwise throw from the fatal errors of later tests.
    bam_set_exit_handler(before);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Parse error at line 3 of '" + dir.file("bad.sam") + "': invalid CIGAR operation\n");
    bam_free1(b);
    bam_header_destroy(h);
    sam_close(fp);
}

TEST(bam_import, HeaderLinesEndingInCrLfReadAsLinesEndingInLf)
{
    // The last tag of a line (ID: of @RG, SM:, LN:) must not keep the carriage return; a lone
    // carriage return inside a line is data and stays.
    scratch_dir dir;
    // Just the one carriage return in front of the line feed is dropped: x followed by two of them
    // keeps the first, and the one between a and b stays.
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"@HD\tVN:1.4\r\n@SQ\tSN:c\tLN:5\r\n@RG\tSM:s1\tID:g1\r\n@RG\tID:g2\tSM:s1\r\n",
         "@HD\tVN:1.4\n@SQ\tSN:c\tLN:5\n@RG\tSM:s1\tID:g1\n@RG\tID:g2\tSM:s1\n"},
        {"@CO\r\n@CO\tx\r\r\n@CO\ta\rb\r\n", "@CO\n@CO\tx\r\n@CO\ta\rb\n"},
    };
    for (const auto& c : cases) {
        write_file(dir.file("h.sam"), std::string(c.text) + "r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\r\n");
        sam_text_reader* fp = sam_open(dir.file("h.sam").c_str());
        bam_header* h = sam_header_read(fp);
        ASSERT_NE(h, nullptr) << c.text;
        // The text is taken by its stored length, so bytes beyond an early NUL or a wrong l_text
        // would show up in the comparison.
        EXPECT_EQ(std::string(h->text, h->l_text), c.want) << c.text;
        bam_header_destroy(h);
        sam_close(fp);
    }
    // a header-only file, and the CR-free targets and read groups of the first case
    write_file(dir.file("h.sam"), "@HD\tVN:1.4\r\n@CO\tlast\r\n");
    {
        sam_text_reader* fp = sam_open(dir.file("h.sam").c_str());
        bam_header* h = sam_header_read(fp);
        ASSERT_NE(h, nullptr);
        // The header ends with the file here, with no record behind it to mark where it stops.
        EXPECT_EQ(std::string(h->text, h->l_text), "@HD\tVN:1.4\n@CO\tlast\n");
        bam_header_destroy(h);
        sam_close(fp);
    }
    write_file(dir.file("h.sam"), cases[0].text);
    sam_text_reader* fp = sam_open(dir.file("h.sam").c_str());
    bam_header* h = sam_header_read(fp);
    ASSERT_NE(h, nullptr);
    // LN: is the last tag of its line in this header, so the length is read right up against the
    // line end.
    ASSERT_EQ(h->n_targets, 1);
    EXPECT_EQ(h->target_len[0], 5u);
    // The table maps ID to SM. The line of g1 ends in its ID and that of g2 in its SM, so a
    // carriage return left behind would spoil the key of one and the value of the other.
    sam_tbl* rg = sam_header2tbl(h->dict, "RG", "ID", "SM");
    EXPECT_STREQ(sam_tbl_get(rg, "g1"), "s1");
    EXPECT_STREQ(sam_tbl_get(rg, "g2"), "s1");
    sam_tbl_destroy(rg);
    bam_header_destroy(h);
    sam_close(fp);
}

TEST(bam_import, HeaderTargetsPairSnWithLn)
{
    scratch_dir dir;
    // The second line gives LN before SN, so name and length must be paired by tag within a line,
    // not by order. Its length is the largest one accepted.
    write_file(dir.file("h.sam"), "@HD\tVN:1.4\n@SQ\tSN:a\tLN:10\n@SQ\tLN:2147483647\tSN:d\n");
    std::string err = capture_stderr([&] {
        sam_text_reader* fp = sam_open(dir.file("h.sam").c_str());
        bam_header* h = sam_header_read(fp);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(h->n_targets, 2);
        EXPECT_STREQ(h->target_name[0], "a");
        EXPECT_EQ(h->target_len[0], 10u);
        EXPECT_STREQ(h->target_name[1], "d");
        EXPECT_EQ(h->target_len[1], 2147483647u);
        // A target's number is its place among the @SQ lines, counted from 0; records refer to
        // their reference by it.
        EXPECT_EQ(bam_get_tid(h, "d"), 1);
        EXPECT_EQ(std::string(h->text, h->l_text), read_file(dir.file("h.sam")));
        // Parsing a second time must give the same two targets, not add to them, and the name
        // lookup must still work afterwards.
        EXPECT_EQ(sam_header_parse(h), 2);  // again, from the kept dictionary
        EXPECT_EQ(bam_get_tid(h, "a"), 0);
        bam_header_destroy(h);
        sam_close(fp);
    });
    EXPECT_EQ(err, "");

    // An @SQ line that cannot give its reference would shift the records' references: the
    // header is refused, naming the line.
    struct {
        std::string text;
        const char* message;
    } bad[] = {
        {"@SQ\tSN:a\tLN:10\n@SQ\tSN:b\n", "[sam_header_parse] parse error: @SQ line without LN: @SQ\tSN:b\n"},
        {"@SQ\tLN:30\n", "[sam_header_parse] parse error: @SQ line without SN: @SQ\tLN:30\n"},
        {"@SQ\tSN:a\tLN:1x\n", "[sam_header_parse] parse error: @SQ line with an invalid LN: @SQ\tSN:a\tLN:1x\n"},
        {"@SQ\tSN:a\tLN:4294967296\n",
         "[sam_header_parse] parse error: @SQ line with an invalid LN: @SQ\tSN:a\tLN:4294967296\n"},
        // no position of a record could reach beyond 2^31-1
        {"@SQ\tSN:a\tLN:2147483648\n",
         "[sam_header_parse] parse error: @SQ line with an invalid LN: @SQ\tSN:a\tLN:2147483648\n"},
        {std::string("@CO\tone\n@SQ\tSN:a") + '\0' + "b\tLN:5\n", "[sam_header_read] NUL byte inside a header line\n"},
        {"@SQ\tSN:a\tLN:-1\n", "[sam_header_parse] parse error: @SQ line with an invalid LN: @SQ\tSN:a\tLN:-1\n"},
        {"@SQ\tSN:a\tLN:10\n@SQ\tSN:b\tLN:5\n@SQ\tSN:a\tLN:10\n",
         "[sam_header_parse] parse error: duplicated sequence name: @SQ\tSN:a\tLN:10\n"},
    };
    for (const auto& c : bad) {
        write_file(dir.file("bad.sam"), c.text + "r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");
        sam_text_reader* fp = sam_open(dir.file("bad.sam").c_str());
        bam_header* h = nullptr;
        // The header is assigned through the captured reference, because capture_stderr itself
        // returns the printed text.
        EXPECT_EQ(capture_stderr([&] { h = sam_header_read(fp); }), c.message);
        EXPECT_EQ(h, nullptr) << c.text;
        // When the check above holds, h is null here, so this line also relies on the destroy
        // function accepting a null pointer.
        bam_header_destroy(h);
        sam_close(fp);
    }
    // A folder or damaged gzip data is not an empty header.
    sam_text_reader* fp = sam_open(dir.path().c_str());
    // Whether a folder can be opened at all is left open. If it can, the failure has to come from
    // the header read, with a message and a null header.
    if (fp) {
        bam_header* h = nullptr;
        EXPECT_EQ(capture_stderr([&] { h = sam_header_read(fp); }),
                  "[sam_header_read] fail to read the header: the file is unreadable or damaged\n");
        EXPECT_EQ(h, nullptr);
        sam_close(fp);
    }
}

TEST(bam_import, LinesOfAFile)
{
    scratch_dir dir;
    // The blank line ends the list, so four is not returned, and the carriage return after one is
    // not part of the line.
    write_file(dir.file("l.txt"), "one\r\ntwo\nthree\n\nfour\n");
    // Starts at a value the function would not give, so that a count left unset is noticed.
    int n = -1;
    char** lines = __bam_get_lines(dir.file("l.txt").c_str(), &n);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(lines[0], "one");
    EXPECT_STREQ(lines[1], "two");
    EXPECT_STREQ(lines[2], "three");
    // The caller owns each line and the array that holds them, and frees them separately.
    for (int i = 0; i < n; ++i) std::free(lines[i]);
    std::free(lines);
    EXPECT_EQ(__bam_get_lines(dir.file("missing").c_str(), &n), nullptr);
    // The count was 3 from the call before, so a missing file must set it back to 0 and not just
    // return null.
    EXPECT_EQ(n, 0);
}
