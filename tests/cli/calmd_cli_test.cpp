// The calmd / fillmd command run as a process: MD and NM on generated reads against a walk over
// their SAM text, references named with ':' and '-', a reference missing from the FASTA, each
// option on a fixture, output forms, and the usage and error paths with their statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bam/bam_aux.h"
#include "bam/bam_md.h"
#include "bam/md_fixture.h"
#include "bam/sam.h"
#include "commands/sam_view_fixture.h"

namespace {

const char* const kUsage =
    "\n"
    "Usage:   alnkit fillmd [-eubrS] <aln.bam> <ref.fasta>\n\n"
    "Options: -e       change identical bases to '='\n"
    "         -u       uncompressed BAM output (for piping)\n"
    "         -b       compressed BAM output\n"
    "         -S       the input is SAM with header\n"
    "         -A       modify the quality string\n"
    "         -r       compute the BQ tag (without -A) or cap baseQ by BAQ (with -A)\n"
    "         -E       extended BAQ for better sensitivity but lower specificity\n\n";

std::string fasta(const std::vector<std::pair<std::string, std::string>>& seqs)
{
    std::string s;
    for (const auto& [name, bases] : seqs) {
        s += ">" + name + " test sequence\n";
        for (size_t i = 0; i < bases.size(); i += 60) s += bases.substr(i, 60) + "\n";
    }
    return s;
}

std::string int_tag(const sam_rec& r, const std::string& key, bool* found)
{
    for (size_t i = 11; i < r.f.size(); ++i)
        if (r.f[i].compare(0, 5, key + ":i:") == 0) {
            *found = true;
            return r.f[i].substr(5);
        }
    *found = false;
    return "";
}

// Reads on chr1 and on "HLA:01-02" (a FASTA that also holds "HLA", so that reading the name as
// a region would find the wrong bases), a few on a reference the FASTA lacks, and unmapped ones.
struct calmd_fixture {
    scratch_dir dir;
    std::string chr1, hla_alt, hla;
    std::string sam;
    std::map<std::string, md_truth> truth;
    std::vector<std::string> untouched;  // lines calmd must pass as they are

    calmd_fixture()
    {
        std::mt19937 rng(21);
        chr1 = make_ref(rng, 1500);
        hla_alt = make_ref(rng, 500);
        hla = make_ref(rng, 300);
        write_file(dir.file("ref.fa"), fasta({{"chr1", chr1}, {"HLA", hla}, {"HLA:01-02", hla_alt}}));
        EXPECT_EQ(cli_run({"faidx", dir.file("ref.fa")}).status, 0);
        sam =
            "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:1500\n@SQ\tSN:HLA:01-02\tLN:500\n@SQ\tSN:chrMissing\tLN:300\n"
            "@SQ\tSN:HLA\tLN:300\n@RG\tID:g\tSM:s\n";
        int n = 0;
        auto add = [&](const std::string& ref, const std::string& name, int count) {
            for (int i = 0; i < count; ++i, ++n) {
                gen_read g = make_read(rng, ref, name, n);
                truth[split_tabs(g.line)[0]] = g.truth;
                sam += g.line + "\tRG:Z:g\n";
            }
        };
        add(chr1, "chr1", 120);
        add(hla_alt, "HLA:01-02", 50);
        for (const std::string& line :
             {std::string("miss1\t0\tchrMissing\t5\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tMD:Z:bogus"),
              std::string("miss2\t0\tchrMissing\t9\t60\t10M\t*\t0\t0\tACGTACGTAC\t*"),
              std::string("unplaced\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\t*")}) {
            sam += line + "\n";
            untouched.push_back(line);
        }
        add(chr1, "chr1", 30);  // back to a reference seen before
        write_file(dir.file("in.sam"), sam);
        EXPECT_EQ(cli_run({"view", "-Sb", "-o", dir.file("in.bam"), dir.file("in.sam")}).status, 0);
    }
    std::string ref_fa() const { return dir.file("ref.fa"); }
};

TEST(CalmdCommand, MdAndNmOnEveryReference)
{
    calmd_fixture fx;
    cli_result r = cli_run({"calmd", "-S", fx.dir.file("in.sam"), fx.ref_fa()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "[samopen] SAM header is present: 4 sequences.\n"
              "[bam_fillmd] fail to find sequence 'chrMissing' in the reference.\n");
    const sam_text out = split_sam(r.out);
    EXPECT_EQ(out.header, split_sam(fx.sam).header);
    ASSERT_EQ(out.recs.size(), split_sam(fx.sam).recs.size());
    size_t checked = 0;
    for (const sam_rec& rec : out.recs) {
        SCOPED_TRACE(rec.line);
        auto it = fx.truth.find(rec.name());
        if (it == fx.truth.end()) {
            EXPECT_NE(std::find(fx.untouched.begin(), fx.untouched.end(), rec.line), fx.untouched.end());
            continue;
        }
        bool found;
        EXPECT_EQ(rec.tag("MD", &found), it->second.md);
        EXPECT_EQ(int_tag(rec, "NM", &found), std::to_string(it->second.nm));
        EXPECT_EQ(rec.tag("RG"), "g");
        ++checked;
    }
    EXPECT_EQ(checked, fx.truth.size());

    // The BAM input gives the same, and fillmd is the same command.
    cli_result from_bam = cli_run({"fillmd", fx.dir.file("in.bam"), fx.ref_fa()});
    EXPECT_EQ(from_bam.status, 0) << from_bam.err;
    EXPECT_EQ(from_bam.out, r.out);

    // -e: bases equal to the reference become '='; -N then adds no tags.
    cli_result eq = cli_run({"calmd", "-e", "-N", fx.dir.file("in.bam"), fx.ref_fa()});
    ASSERT_EQ(eq.status, 0) << eq.err;
    for (const sam_rec& rec : split_sam(eq.out).recs) {
        auto it = fx.truth.find(rec.name());
        if (it == fx.truth.end()) continue;
        EXPECT_EQ(rec.f[9], it->second.seq_eq) << rec.line;
        bool found;
        rec.tag("MD", &found);
        EXPECT_FALSE(found) << rec.line;
    }
}

TEST(CalmdCommand, OutputForms)
{
    calmd_fixture fx;
    const std::string sam_out = cli_run({"calmd", fx.dir.file("in.bam"), fx.ref_fa()}).out;
    for (const char* opt : {"-b", "-u"}) {
        SCOPED_TRACE(opt);
        const std::string bam = fx.dir.file(std::string("out") + opt + ".bam");
        cli_result r = cli_run_program(
            "/bin/sh",
            {"-c", "exec \"$0\" \"$@\" > \"$OUT\"", CORVANE_BIN, "calmd", opt, fx.dir.file("in.bam"), fx.ref_fa()}, "",
            "", {"OUT=" + bam});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(bam).substr(0, 4), std::string("\x1f\x8b\x08\x04", 4));
        EXPECT_EQ(cli_run({"view", "-h", bam}).out, sam_out);
    }
    // Uncompressed blocks are larger than compressed ones.
    EXPECT_GT(read_file(fx.dir.file("out-u.bam")).size(), read_file(fx.dir.file("out-b.bam")).size());
}

// The BAQ options against the library run in-process on the same records: -r alone gives BQ,
// -A applies it, -E extends it; -A or -E without -r do nothing.
TEST(CalmdCommand, BaqOptions)
{
    calmd_fixture fx;
    // Reads cut straight from chr1 with a 3-base deletion, and one generated read.
    std::string ref = fx.chr1;
    std::string sam = "@SQ\tSN:chr1\tLN:1500\n";
    for (int i = 0; i < 12; ++i) {
        const int pos = 100 + 90 * i;
        std::string seq = ref.substr((size_t)pos, 40) + ref.substr((size_t)pos + 43, 40);
        sam += "b" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(pos + 1) + "\t60\t40M3D40M\t*\t0\t0\t" + seq +
               "\t" + qual_text(80, 25 + i) + "\n";
    }
    sam += split_sam(fx.sam).recs[3].line + "\n";
    write_file(fx.dir.file("baq.sam"), sam);

    struct opt_case {
        std::vector<std::string> opts;
        int flag;  // -1: no BAQ
    };
    const std::vector<opt_case> table = {{{"-r"}, 0},
                                         {{"-r", "-A"}, BAM_BAQ_APPLY},
                                         {{"-r", "-E"}, BAM_BAQ_EXTENDED},
                                         {{"-rAE"}, BAM_BAQ_APPLY | BAM_BAQ_EXTENDED},
                                         {{"-A", "-E"}, -1}};
    for (const opt_case& oc : table) {
        SCOPED_TRACE(oc.opts[0] + (oc.opts.size() > 1 ? " " + oc.opts[1] : ""));
        std::vector<std::string> args = {"calmd", "-S"};
        args.insert(args.end(), oc.opts.begin(), oc.opts.end());
        args.push_back(fx.dir.file("baq.sam"));
        args.push_back(fx.ref_fa());
        cli_result r = cli_run(args);
        ASSERT_EQ(r.status, 0) << r.err;

        std::string want;
        samfile* in = samopen(fx.dir.file("baq.sam").c_str(), "r", nullptr);
        bam1* b = bam_new1();
        int changed = 0;
        while (samread(in, b) >= 0) {
            const std::vector<uint8_t> before(b->data, b->data + b->data_len);
            if (oc.flag >= 0) bam_prob_realn_core(b, ref.c_str(), (int64_t)ref.size(), oc.flag, nullptr);
            changed += std::vector<uint8_t>(b->data, b->data + b->data_len) != before;
            bam_fillmd1_core(b, ref.c_str(), (int64_t)ref.size(), BAM_FILLMD_NM | BAM_FILLMD_MD, 0);
            char* line = bam_format1(in->header, b);
            want += std::string(line) + "\n";
            std::free(line);
        }
        bam_free1(b);
        samclose(in);
        EXPECT_EQ(join_lines(split_sam(r.out).recs, [](const sam_rec&) { return true; }), want);
        EXPECT_EQ(changed > 0, oc.flag >= 0);
        const std::string tag = oc.flag < 0 ? "" : (oc.flag & BAM_BAQ_APPLY) ? "ZQ" : "BQ";
        bool found = false;
        split_sam(r.out).recs[0].tag(tag.empty() ? "BQ" : tag, &found);
        EXPECT_EQ(found, !tag.empty());
    }
}

TEST(CalmdCommand, CapMaskDropAndBin)
{
    calmd_fixture fx;
    const std::string& ref = fx.chr1;
    // The first 60 bases from `from` on without an N, so that every difference is planted.
    auto clean_at = [&](int from) {
        while (ref.substr((size_t)from, 60).find_first_of("Nn") != std::string::npos) ++from;
        return from;
    };
    auto seq_at = [&](int pos, int n) {
        std::string s = ref.substr((size_t)pos, (size_t)n);
        for (char& c : s) c = (char)std::toupper(c);
        return s;
    };
    const int p_clean = clean_at(200), p_poor = clean_at(p_clean + 60), p_low = clean_at(p_poor + 60),
              p_three = clean_at(p_low + 60);
    auto at1 = [](int p) { return std::to_string(p + 1); };
    auto mutate = [](std::string s, int count) {
        for (int i = 0; i < count; ++i) s[(size_t)(3 + 7 * i)] = s[(size_t)(3 + 7 * i)] == 'C' ? 'G' : 'C';
        return s;
    };
    const std::string q30 = qual_text(60, 30);
    std::string sam = "@SQ\tSN:chr1\tLN:1500\n";
    sam += "clean\t0\tchr1\t" + at1(p_clean) + "\t60\t60M\t*\t0\t0\t" + seq_at(p_clean, 60) + "\t" + q30 +
           "\tRG:Z:g\tXX:i:1\n";
    sam += "poor\t0\tchr1\t" + at1(p_poor) + "\t60\t60M\t*\t0\t0\t" + mutate(seq_at(p_poor, 60), 6) + "\t" + q30 + "\n";
    sam += "low\t0\tchr1\t" + at1(p_low) + "\t20\t60M\t*\t0\t0\t" + seq_at(p_low, 60) + "\t" + q30 + "\n";
    sam += "three\t0\tchr1\t" + at1(p_three) + "\t60\t60M\t*\t0\t0\t" + mutate(seq_at(p_three, 60), 3) + "\t" +
           qual_text(60, 14) + "\n";
    write_file(fx.dir.file("cap.sam"), sam);
    auto run = [&](const std::vector<std::string>& opts) {
        std::vector<std::string> args = {"calmd", "-S"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(fx.dir.file("cap.sam"));
        args.push_back(fx.ref_fa());
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, sam_rec> by_name;
        for (const sam_rec& rec : split_sam(r.out).recs) by_name[rec.name()] = rec;
        return by_name;
    };

    // -C 50: a clean read drops to the cap, one too poor to 0 (not 255), a low one stays.
    auto capped = run({"-C", "50"});
    EXPECT_EQ(capped["clean"].mapq(), 50);
    EXPECT_EQ(capped["poor"].mapq(), 0);
    EXPECT_EQ(capped["low"].mapq(), 20);
    // Only thresholds above 10 take effect.
    auto ten = run({"-C", "10"});
    EXPECT_EQ(ten["clean"].mapq(), 60);
    EXPECT_EQ(ten["poor"].mapq(), 60);

    // -n 3: the read with three mismatches keeps only them; the others are not touched.
    auto masked = run({"-n", "3"});
    const std::string three = masked["three"].f[9];
    EXPECT_EQ(std::count(three.begin(), three.end(), 'N'), 57);
    EXPECT_EQ(masked["three"].f[10],
              std::string(3, '!') + "/" + std::string(6, '!') + "/" + std::string(6, '!') + "/" + std::string(42, '!'));
    EXPECT_EQ(masked["clean"].f[9], seq_at(p_clean, 60));

    // -d keeps RG alone (the new MD and NM go too); -q bins the qualities.
    auto dropped = run({"-d", "-q"});
    EXPECT_EQ(dropped["clean"].f.size(), 12u);
    EXPECT_EQ(dropped["clean"].f[11], "RG:Z:g");
    EXPECT_EQ(dropped["poor"].f.size(), 11u);
    EXPECT_EQ(dropped["clean"].f[10], qual_text(60, 37));
    EXPECT_EQ(dropped["three"].f[10], qual_text(60, 17));
}

TEST(CalmdCommand, UsageAndFailures)
{
    calmd_fixture fx;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"calmd"}, {"calmd", fx.dir.file("in.bam")}, {"fillmd", "-e"}}) {
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kUsage);
        EXPECT_EQ(r.out, "");
    }
    cli_result r = cli_run({"calmd", "-Z", fx.dir.file("in.bam"), fx.ref_fa()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("[bam_fillmd] unrecognized option '-Z'\n") + kUsage);
    r = cli_run({"calmd", "-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("[bam_fillmd] option '-n' requires an argument\n") + kUsage);

    r = cli_run({"calmd", fx.dir.file("none.bam"), fx.ref_fa()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_fillmd] fail to open \"" + fx.dir.file("none.bam") + "\" for reading.\n"),
              std::string::npos)
        << r.err;
    // A SAM input without header, a BAM input that is not BAM, a reference that cannot be had.
    write_file(fx.dir.file("bare.sam"), "r\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT\t*\n");
    r = cli_run({"calmd", "-S", fx.dir.file("bare.sam"), fx.ref_fa()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_fillmd] input SAM does not have header. Abort!\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    r = cli_run({"calmd", fx.dir.file("in.sam"), fx.ref_fa()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    r = cli_run({"calmd", fx.dir.file("in.bam"), fx.dir.file("none.fa")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");

    // A BAM cut short: the records before the cut are written, then the message and status 1.
    std::mt19937 rng(4);
    std::string big = "@SQ\tSN:chr1\tLN:1500\n";
    for (int i = 0; i < 3000; ++i) big += make_read(rng, fx.chr1, "chr1", i).line + "\n";
    write_file(fx.dir.file("big.sam"), big);
    ASSERT_EQ(cli_run({"view", "-Sb", "-o", fx.dir.file("big.bam"), fx.dir.file("big.sam")}).status, 0);
    const std::string full = cli_run({"calmd", fx.dir.file("big.bam"), fx.ref_fa()}).out;
    const std::string bam = read_file(fx.dir.file("big.bam"));
    write_file(fx.dir.file("cut.bam"), bam.substr(0, bam.size() / 2));
    r = cli_run({"calmd", fx.dir.file("cut.bam"), fx.ref_fa()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_fillmd] truncated input file.\n"), std::string::npos) << r.err;
    EXPECT_GT(split_sam(r.out).recs.size(), 0u);
    EXPECT_LT(r.out.size(), full.size());
    EXPECT_EQ(full.compare(0, r.out.size(), r.out), 0);

    // A malformed SAM record ends the run the same way, with the reader's message.
    const size_t cut_at = big.find('\n', big.size() / 2) + 1;
    write_file(fx.dir.file("bad.sam"), big.substr(0, cut_at) + "bad\tline\n" + big.substr(cut_at));
    const std::string full_sam = cli_run({"calmd", "-S", fx.dir.file("big.sam"), fx.ref_fa()}).out;
    r = cli_run({"calmd", "-S", fx.dir.file("bad.sam"), fx.ref_fa()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Parse error at line "), std::string::npos) << r.err;
    const size_t n_before = (size_t)std::count(big.begin(), big.begin() + (long)cut_at, '\n') - 1;
    EXPECT_EQ(split_sam(r.out).recs.size(), n_before);
    EXPECT_EQ(full_sam.compare(0, r.out.size(), r.out), 0);

    // A FASTA cut after indexing cannot give chr1: its records pass unchanged, the status is 1.
    const std::string fa = read_file(fx.ref_fa());
    write_file(fx.dir.file("short.fa"), fa.substr(0, 800));
    write_file(fx.dir.file("short.fa.fai"), read_file(fx.ref_fa() + ".fai"));
    r = cli_run({"calmd", fx.dir.file("in.bam"), fx.dir.file("short.fa")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_fillmd] fail to find sequence 'chr1' in the reference.\n"), std::string::npos) << r.err;
    EXPECT_EQ(split_sam(r.out).recs.size(), split_sam(fx.sam).recs.size());
    EXPECT_EQ(split_sam(r.out).recs[0].line, split_sam(fx.sam).recs[0].line);

    // A failed write is an error, not a success.
    r = cli_run_program(
        "/bin/sh", {"-c", "exec \"$0\" \"$@\" > /dev/full", CORVANE_BIN, "calmd", fx.dir.file("in.bam"), fx.ref_fa()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_fillmd] error writing output file.\n"), std::string::npos) << r.err;
}

}  // namespace
