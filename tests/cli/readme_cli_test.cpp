// The README's examples as a user runs them: every ```sh block of README.md runs as one bash
// script (stopping at the first failing command, pipes included) in a folder that
// tests/tools/example_data.sh fills as the demo does, with the executable under test first on
// the PATH. A README whose commands no longer run as printed fails here, and so do the claims it
// makes of what the commands do, run on the same data or on a pair made for them. Also:
// scripts/demo, which makes that folder, never deletes files it did not make.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"

namespace {

struct sh_block {
    int line;  // of the opening fence, 1-based
    std::string text;
};

std::vector<sh_block> sh_blocks(const std::string& markdown)
{
    std::vector<sh_block> blocks;
    std::istringstream in(markdown);
    std::string line;
    bool inside = false;
    for (int n = 1; std::getline(in, line); ++n) {
        if (!inside && line == "```sh") {
            blocks.push_back({n, ""});
            inside = true;
        } else if (inside && line.rfind("```", 0) == 0) {
            inside = false;
        } else if (inside) {
            blocks.back().text += line + "\n";
        }
    }
    return blocks;
}

std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A table a run should have written; empty when it did not, so that the comparison says so.
std::string table(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One copy-number event as "chr1:300000-550000 3 AAB somatic": 0-based start, exclusive end,
// copy number, then the genotype ("-" for none) and the label where the table has them.
using event = std::string;

// The events gen_cnv_pair planted (pair/truth.txt: chromosome, start, end, copy number,
// genotype, somatic or germline); without allele frequencies a run sees only the somatic ones
// whose copy number is not the ploidy's, and neither genotypes nor labels.
std::vector<event> planted(const std::string& truth, bool with_snps, int ploidy = 2)
{
    std::vector<event> events;
    std::istringstream in(truth);
    std::string chr, genotype, type;
    long start, end;
    int copies;
    while (in >> chr >> start >> end >> copies >> genotype >> type) {
        if (!with_snps && (type != "somatic" || copies == ploidy)) continue;
        std::string e = chr + ":" + std::to_string(start) + "-" + std::to_string(end) + " " + std::to_string(copies);
        if (with_snps) e += " " + genotype + " " + type;
        events.push_back(e);
    }
    return events;
}

// The events of an aberration table (no header; chromosome without "chr", start, end, copy
// number, gain/loss/normal, and with allele frequencies genotype, uncertainty, somatic or
// germline and the control's share). One event may span several lines, segments that differ
// only in their uncertainty: a line that starts where the last one ended, with the same copy
// number, genotype and label, is joined to it.
std::vector<event> called(const std::string& table)
{
    struct line {
        std::string chr, genotype, type;
        long start, end;
        int copies;
    };
    std::vector<line> lines;
    std::istringstream in(table);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream f(text);
        line l;
        std::string status, uncertainty;
        f >> l.chr >> l.start >> l.end >> l.copies >> status >> l.genotype >> uncertainty >> l.type;
        if (l.genotype == "-1") l.genotype = "-";
        if (!lines.empty() && lines.back().chr == l.chr && lines.back().end == l.start &&
            lines.back().copies == l.copies && lines.back().genotype == l.genotype && lines.back().type == l.type)
            lines.back().end = l.end;
        else
            lines.push_back(l);
    }
    std::vector<event> events;
    for (const line& l : lines) {
        std::string e = "chr" + l.chr + ":" + std::to_string(l.start) + "-" + std::to_string(l.end) + " " +
                        std::to_string(l.copies);
        if (!l.genotype.empty()) e += " " + l.genotype + " " + l.type;
        events.push_back(e);
    }
    return events;
}

// One line of an aberration table with allele frequencies: chromosome, start, end, copy number,
// gain/loss/normal, genotype, uncertainty, somatic/germline, the control's share.
struct aberration_line {
    std::string chr, status, genotype, type;
    long start = 0, end = 0;
    int copies = 0;
    double share = 0;
};

std::vector<aberration_line> aberration_lines(const std::string& table)
{
    std::vector<aberration_line> lines;
    std::istringstream in(table);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream f(text);
        aberration_line l;
        std::string uncertainty;
        f >> l.chr >> l.start >> l.end >> l.copies >> l.status >> l.genotype >> uncertainty >> l.type >> l.share;
        lines.push_back(l);
    }
    return lines;
}

// The share of the sample's aberration `a` (windows start / window .. end / window - 1) that the
// control's aberrations of the same direction against ploidy 2 cover, each widened by `margin`
// windows on each side: the union of the covered windows over the aberration's windows.
double covered_share(const aberration_line& a, const std::vector<aberration_line>& control, long window, long margin)
{
    const long first = a.start / window, last = a.end / window - 1;
    std::vector<bool> covered(last - first + 1, false);
    const auto direction = [](int copies) { return copies > 2 ? 1 : copies < 2 ? -1 : 0; };
    for (const aberration_line& b : control) {
        if (b.chr != a.chr || direction(b.copies) != direction(a.copies)) continue;
        const long from = b.start / window - margin, to = b.end / window - 1 + margin;
        for (long w = std::max(from, first); w <= std::min(to, last); w++) covered[w - first] = true;
    }
    return static_cast<double>(std::count(covered.begin(), covered.end(), true)) / static_cast<double>(covered.size());
}

// The rows of a ratio table (header left out) of one chromosome, by their 1-based start.
std::map<long, std::vector<std::string>> ratio_rows(const std::string& table, const std::string& chr)
{
    std::map<long, std::vector<std::string>> rows;
    std::istringstream in(table);
    std::string text;
    std::getline(in, text);
    while (std::getline(in, text)) {
        std::vector<std::string> f;
        std::istringstream fields(text);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() >= 5 && f[0] == chr) rows[std::stol(f[1])] = f;
    }
    return rows;
}

// The README's text quoted after `start` up to the closing double quote, its line breaks read as
// blanks: a message as the README gives it. Empty when the README holds no such quote.
std::string quoted(const std::string& readme, const std::string& start)
{
    std::string text = readme;
    std::replace(text.begin(), text.end(), '\n', ' ');
    const size_t at = text.find("\"" + start);
    if (at == std::string::npos) return std::string();
    return text.substr(at + 1, text.find('"', at + 1) - at - 1);
}

// A name without its first "chr", as the copy-number tool compares names.
std::string without_chr(std::string name)
{
    const size_t at = name.find("chr");
    if (at != std::string::npos) name.erase(at, 3);
    return name;
}

TEST(ReadmeExamples, EveryShellBlockRunsOnTheDemoData)
{
    const std::string readme = read_file(std::string(CORVANE_TEST_TOOLS) + "/../../README.md");
    const std::vector<sh_block> blocks = sh_blocks(readme);
    // The worked pipeline alone has more than this; fewer means the blocks lost their fences.
    ASSERT_GE(blocks.size(), 8u);

    scratch_dir dir;
    // The demo's own pair: the copy-number recipes are held to its planted events.
    const cli_result data = cli_run_program("/bin/bash", {std::string(CORVANE_TEST_TOOLS) + "/example_data.sh",
                                                          dir.path(), CORVANE_BIN, CORVANE_TOOLS_BIN});
    ASSERT_EQ(data.status, 0) << data.err;

    const char* path = std::getenv("PATH");
    const std::string env_path = "PATH=" + dir_of(CORVANE_BIN) + ":" + (path ? path : "/usr/bin:/bin");
    for (const sh_block& b : blocks) {
        const cli_result r =
            cli_run_program("/bin/bash", {"-e", "-o", "pipefail", "-c", b.text}, std::string(), dir.path(), {env_path});
        EXPECT_EQ(r.status, 0) << "README.md line " << b.line << ":\n" << b.text << "standard error:\n" << r.err;
    }
    const std::string truth = table(dir.file("pair/truth.txt"));
    ASSERT_FALSE(planted(truth, false).empty());
    // With allele frequencies: all five events, each with its genotype and label.
    EXPECT_EQ(called(table(dir.file("cnv/tumour.pileup.gz_Aberrs"))), planted(truth, true));
    // From the BAM files alone: the tumour's changes of copy number against the normal.
    EXPECT_EQ(called(table(dir.file("cnv-bam/tumour.bam_Aberrs"))), planted(truth, false));
    // The ratio table's starts are 1-based: every window whose start lies in a planted event
    // carries the event's copy number, and the windows before and after it do not.
    std::istringstream ratios(table(dir.file("cnv-bam/tumour.bam_ratio.txt")));
    std::string header;
    std::getline(ratios, header);
    EXPECT_EQ(header, "Chromosome\tStart\tRatio\tMedianRatio\tCopyNumber");
    std::vector<std::string> rows;
    for (std::string row; std::getline(ratios, row);) rows.push_back(row);
    const long window = 10000;  // the recipe's
    std::istringstream events(truth);
    std::string chr, genotype, type;
    long from, to;
    int copies;
    while (events >> chr >> from >> to >> copies >> genotype >> type) {
        if (type != "somatic" || copies == 2) continue;
        int windows = 0, matching = 0, neighbours_matching = 0;
        for (const std::string& r : rows) {
            std::istringstream f(r);
            std::string name;
            long start;
            float ratio, median, cn;
            f >> name >> start >> ratio >> median >> cn;
            if ("chr" + name != chr) continue;
            if (start - 1 >= from && start - 1 < to) {
                windows++;
                matching += cn == copies;
            } else if (start - 1 == from - window || start - 1 == to) {
                neighbours_matching += cn == copies;
            }
        }
        EXPECT_EQ(windows, (to - from) / window) << chr << ":" << from << "-" << to;
        EXPECT_EQ(matching, windows) << chr << ":" << from << "-" << to;
        EXPECT_EQ(neighbours_matching, 0) << chr << ":" << from << "-" << to;
    }

    // What the README says of the tables and settings, on the same data.
    const auto sh = [&](const std::string& script) {
        return cli_run_program("/bin/bash", {"-e", "-o", "pipefail", "-c", script}, std::string(), dir.path(),
                               {env_path});
    };
    // The control's share of an aberration: its aberrations widened by 3 windows on each side,
    // computed here from the two tables, at windows of 1 kb, where the README's example lies.
    cli_result r =
        sh("sed 's/^window = 10000$/window = 1000/; s/^outputDir = cnv$/outputDir = cnv-1k/' cnv.conf > cnv-1k.conf\n"
           "mkdir -p cnv-1k\nCorvane ravlex -conf cnv-1k.conf > cnv-1k/run.log\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<aberration_line> sample = aberration_lines(table(dir.file("cnv-1k/tumour.pileup.gz_Aberrs")));
    const std::vector<aberration_line> control =
        aberration_lines(table(dir.file("cnv-1k/tumour.pileup.gz_normal_Aberrs")));
    ASSERT_FALSE(sample.empty());
    bool example = false;
    for (const aberration_line& a : sample) {
        const double share = covered_share(a, control, 1000, 3);
        const std::string where = a.chr + ":" + std::to_string(a.start) + "-" + std::to_string(a.end);
        EXPECT_NEAR(a.share, share, 1e-6 * std::max(1.0, share)) << where;
        EXPECT_EQ(a.type, share == 1 ? "germline" : "somatic") << where;
        if (a.chr == "3" && a.start == 547000 && a.end == 700000) {
            example = true;
            EXPECT_EQ(a.genotype, "AA");
            EXPECT_NEAR(a.share, 0.0522876, 1e-7);
            EXPECT_NEAR(covered_share(a, control, 1000, 0), 0.0131, 1e-4);  // the plain cover
        }
    }
    EXPECT_TRUE(example) << "the README's example line of the share column";

    // Windows without a ratio, under every breakPointType: the BAM recipe on the pair with 20 kb
    // of N (and no reads) inside chr3 and right after the end of chr2's loss.
    r =
        sh("mkdir -p npair/chrs\ncp pair/chr.len npair/\ncp pair/chrs/chr1.fa npair/chrs/\n"
           "blank() { awk -v from=$2 -v to=$3 'NR == 1 { print; next } { s = pos; pos += length($0); "
           "if (pos > from && s < to) { out = \"\"; for (i = 1; i <= length($0); i++) { p = s + i - 1; "
           "out = out ((p >= from && p < to) ? \"N\" : substr($0, i, 1)) } $0 = out } print }' $1; }\n"
           "blank pair/chrs/chr2.fa 450000 470000 > npair/chrs/chr2.fa\n"
           "blank pair/chrs/chr3.fa 150000 170000 > npair/chrs/chr3.fa\n"
           "for s in tumour normal; do\n"
           "  Corvane view -h pair/$s.bam | awk -F'\\t' '/^@/ || !(($3 == \"chr2\" && $4 > 449900 && $4 <= 470000) || "
           "($3 == \"chr3\" && $4 > 149900 && $4 <= 170000))' | Corvane view -bS -o npair/$s.bam - 2> /dev/null\n"
           "done\n"
           "for t in 0 1 2 3 4; do\n"
           "  mkdir -p n$t\n"
           "  sed \"s#pair/#npair/#; s#^outputDir = cnv-bam#outputDir = n$t#; /^\\[general\\]/a breakPointType = $t\" "
           "cnv-bam.conf > n$t.conf\n"
           "  Corvane ravlex -conf n$t.conf > n$t/run.log\n"
           "done\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string chr3 = [&] {
        std::string rows;
        for (const auto& row : ratio_rows(table(dir.file("n0/tumour.bam_ratio.txt")), "3"))
            for (const std::string& f : row.second) rows += f + "\t";
        return rows;
    }();
    const struct {
        int copies;        // of the windows chr2:450000-470000
        bool median;       // whether they have one
        const char* loss;  // chr2's loss line
    } types[] = {
        {2, true, "2\t200000\t450000\t1\tloss\n"},   {1, false, "2\t200000\t470000\t1\tloss\n"},
        {2, false, "2\t200000\t450000\t1\tloss\n"},  {1, false, "2\t200000\t470000\t1\tloss\n"},
        {-1, false, "2\t200000\t450000\t1\tloss\n"},
    };
    for (int t = 0; t < 5; t++) {
        SCOPED_TRACE("breakPointType " + std::to_string(t));
        const std::string ratios = table(dir.file("n" + std::to_string(t) + "/tumour.bam_ratio.txt"));
        const std::map<long, std::vector<std::string>> rows3 = ratio_rows(ratios, "3");
        std::string rows;
        for (const auto& row : rows3)
            for (const std::string& f : row.second) rows += f + "\t";
        // Inside a segment the run takes the segment's median and copy number, whatever the type.
        EXPECT_EQ(rows, chr3);
        for (long start : {150001L, 160001L}) {
            ASSERT_EQ(rows3.count(start), 1u);
            EXPECT_EQ(rows3.at(start)[2], "-1");
            EXPECT_NE(rows3.at(start)[3], "-1");
            EXPECT_EQ(rows3.at(start)[4], "2");
        }
        // Right after a segment's end it is a segment of its own, but for type 0.
        const std::map<long, std::vector<std::string>> rows2 = ratio_rows(ratios, "2");
        for (long start : {450001L, 460001L}) {
            ASSERT_EQ(rows2.count(start), 1u);
            EXPECT_EQ(rows2.at(start)[2], "-1");
            EXPECT_EQ(rows2.at(start)[3] != "-1", types[t].median);
            EXPECT_EQ(rows2.at(start)[4], std::to_string(types[t].copies));
        }
        EXPECT_NE(table(dir.file("n" + std::to_string(t) + "/tumour.bam_Aberrs")).find(types[t].loss),
                  std::string::npos);
    }

    // What a run prints: the log opens with the banner; the demo's runs print nothing on
    // standard error.
    EXPECT_EQ(table(dir.file("cnv/run.log")).rfind(quoted(readme, "Ostrel") + "\n", 0), 0u);
    EXPECT_EQ(quoted(readme, "Ostrel"), "Ostrel : calling aberrations  and copy number ");
    for (const char* conf : {"cnv", "cnv-bam"}) {
        r = sh(std::string("Corvane ravlex -conf ") + conf + ".conf > " + conf + "/again.log\n");
        EXPECT_EQ(r.status, 0) << conf;
        EXPECT_EQ(r.err, "") << conf;
    }

    // A GC profile of other windows (the BAM recipe's of 10 kb, for windows of 5 kb): the line
    // the README gives, and the profile computed anew, as by a run without one.
    r =
        sh("for p in with without; do\n  mkdir -p gc-$p\n"
           "  sed \"s/^window = 10000$/window = 5000/; s#^outputDir = cnv-bam\\$#outputDir = gc-$p#\" cnv-bam.conf > "
           "gc-$p.conf\ndone\n"
           "sed -i '/^\\[general\\]/a GCcontentProfile = cnv-bam/GC_profile.cnp' gc-with.conf\n"
           "Corvane ravlex -conf gc-without.conf > gc-without/run.log\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string withoutProfile = r.err;
    r = sh("Corvane ravlex -conf gc-with.conf > gc-with/run.log\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(quoted(readme, "Error: incorrect window size").empty());
    EXPECT_EQ(r.err, quoted(readme, "Error: incorrect window size") + " \n" + withoutProfile);
    ASSERT_NE(table(dir.file("gc-without/GC_profile.cpn")), "");
    EXPECT_EQ(table(dir.file("gc-with/GC_profile.cpn")), table(dir.file("gc-without/GC_profile.cpn")));
    for (const char* t : {"/tumour.bam_ratio.txt", "/tumour.bam_Aberrs"})
        EXPECT_EQ(table(dir.file(std::string("gc-with") + t)), table(dir.file(std::string("gc-without") + t))) << t;

    // A chromosome of chrLenFile that the reads do not hold (the BAM recipe by the control fit):
    // the lines the README gives, its rows at ratio -1 and copy number 2, no aberration line.
    r =
        sh("{ cat pair/chr.len; printf 'chr4\\t200000\\n'; } > chr4.len\nmkdir -p cnv-chr4\n"
           "sed 's#^chrLenFile = .*#chrLenFile = chr4.len#; s#^outputDir = cnv-bam$#outputDir = cnv-chr4#; "
           "/^forceGCcontentNormalization/d' cnv-bam.conf > cnv-chr4.conf\n"
           "Corvane ravlex -conf cnv-chr4.conf > cnv-chr4/run.log\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(quoted(readme, "You have 0 windows").empty());
    EXPECT_NE(r.err.find(quoted(readme, "You have 0 windows") + "\n" + quoted(readme, "Will try") +
                         "\n..failed to find aberrations  on chr4\n"),
              std::string::npos)
        << r.err;
    const std::map<long, std::vector<std::string>> rows4 =
        ratio_rows(table(dir.file("cnv-chr4/tumour.bam_ratio.txt")), "4");
    EXPECT_EQ(rows4.size(), 20u);
    for (const auto& row : rows4) {
        EXPECT_EQ(row.second[2], "-1") << row.first;
        EXPECT_EQ(row.second[3], "-1") << row.first;
        EXPECT_EQ(row.second[4], "2") << row.first;
    }
    EXPECT_EQ(("\n" + table(dir.file("cnv-chr4/tumour.bam_Aberrs"))).find("\n4\t"), std::string::npos);

    // A chromosome length that is not the BAM header's: the README's refusal, before anything is
    // counted or written.
    r =
        sh("awk -F'\\t' -v OFS='\\t' '$1 == \"chr1\" { $2 = 900000 } 1' pair/chr.len > chr-short.len\n"
           "mkdir -p cnv-short\nsed 's#^chrLenFile = .*#chrLenFile = chr-short.len#; "
           "s#^outputDir = cnv-bam$#outputDir = cnv-short#' cnv-bam.conf > cnv-short.conf\n"
           "Corvane ravlex -conf cnv-short.conf > cnv-short/run.log\n");
    EXPECT_EQ(r.status, 255);
    ASSERT_FALSE(quoted(readme, "Error: chromosome chr1 is").empty());
    EXPECT_EQ(r.err, quoted(readme, "Error: chromosome chr1 is") + "\n");
    EXPECT_EQ(sh("ls cnv-short\n").out, "run.log\n");

    // The configuration through a pipe, as the README gives the command, at windows of 5 kb
    // (1,000 control reads): every event with its bounds, genotype and label; in the control's
    // table nothing but the germline gain.
    const size_t pipe = readme.find("`Corvane ravlex -conf <(");
    ASSERT_NE(pipe, std::string::npos);
    const std::string piped = readme.substr(pipe + 1, readme.find('`', pipe + 1) - pipe - 1);
    r = sh("mkdir -p piped/cnv\nln -sfn ../pair piped/pair\ncp cnv.conf piped/\ncd piped\n" + piped +
           " > cnv/run.log\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(table(dir.file("piped/cnv/run.log")).find("..Window size:\t5000\n"), std::string::npos);
    EXPECT_EQ(called(table(dir.file("piped/cnv/tumour.pileup.gz_Aberrs"))), planted(truth, true));
    const std::vector<event> controlEvents = called(table(dir.file("piped/cnv/tumour.pileup.gz_normal_Aberrs")));
    EXPECT_EQ(controlEvents, std::vector<event>{"chr1:750000-880000 3 AAB "});

    // The chromosome list of the SNP recipe holds the index's chromosomes that the SNP list holds,
    // computed here; the recipe's line once more on an index with a contig and an alternative
    // sequence, and SNPs named without "chr".
    std::string held = "\n";
    for (const std::string& line : [&] {
             std::vector<std::string> lines;
             std::istringstream in(table(dir.file("snps.txt")));
             for (std::string l; std::getline(in, l);) lines.push_back(l);
             return lines;
         }())
        held += without_chr(line.substr(0, line.find('\t'))) + "\n";
    std::string expected;
    std::istringstream fai(table(dir.file("ref.fa.fai")));
    for (std::string line; std::getline(fai, line);) {
        const std::string name = line.substr(0, line.find('\t'));
        const std::string length = line.substr(name.size() + 1, line.find('\t', name.size() + 1) - name.size() - 1);
        if (held.find("\n" + without_chr(name) + "\n") != std::string::npos) expected += name + "\t" + length + "\n";
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(table(dir.file("chr.len")), expected);
    std::string recipe;
    for (const sh_block& b : blocks)
        if (b.text.find("n in snp") != std::string::npos) recipe = b.text;
    ASSERT_FALSE(recipe.empty());
    r =
        sh("mkdir -p recipe\ncd recipe\nprintf '1\\t5\\tA/G\\t+\\tA\\n2\\t7\\tA/G\\t+\\tA\\n' > snps.txt\n"
           "printf 'chr1\\t1000\\t6\\t60\\t61\\nchrUn_b\\t300\\t1030\\t60\\t61\\nchr2\\t800\\t1400\\t60\\t61\\n"
           "chr1_alt\\t900\\t2300\\t60\\t61\\n' > ref.fa.fai\n" +
           recipe);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(table(dir.file("recipe/chr.len")), "chr1\t1000\nchr2\t800\n");

    // The two refusals the README quotes, before anything is counted: a contig without SNPs, and
    // a FASTA index as the chromosome list.
    const struct {
        const char* list;   // the chrLenFile
        const char* setup;  // what makes it
        std::string message;
    } refusals[] = {
        {"chr-un.len", "{ cat pair/chr.len; printf 'chrUn_b\\t5000\\n'; } > chr-un.len\n",
         quoted(readme, "Error: the SNP file pair/snps.txt")},
        {"ref.fa.fai", "", quoted(readme, "Error: ref.fa.fai line 1")},
    };
    for (const auto& c : refusals) {
        std::string message = c.message;
        ASSERT_FALSE(message.empty()) << c.list;
        if (message.find("...") != std::string::npos) message.replace(message.find("..."), 3, c.list);
        const std::string out = std::string("cnv-") + c.list;
        r = sh(std::string(c.setup) + "sed 's#^chrLenFile = .*#chrLenFile = " + c.list +
               "#; s#^outputDir = cnv$#outputDir = " + out + "#' cnv.conf > " + out + ".conf\nmkdir -p " + out +
               "\nCorvane ravlex -conf " + out + ".conf > " + out + "/run.log\n");
        EXPECT_EQ(r.status, 255) << c.list;
        EXPECT_EQ(r.err, message + "\n") << c.list;
        EXPECT_EQ(table(dir.file(out + "/run.log")).find("..reading"), std::string::npos) << c.list;
    }

    // An empty FLAG reads as 0, as view -X writes a flag of 0.
    r =
        sh("printf '@SQ\\tSN:chr1\\tLN:1000\\nr1\\t\\tchr1\\t10\\t60\\t4M\\t*\\t0\\t0\\tACGT\\tIIII\\n' > flag.sam\n"
           "Corvane view -S flag.sam 2> /dev/null\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
    r = sh("Corvane view -S -X flag.sam 2> /dev/null\n");
    EXPECT_EQ(r.out, "r1\t\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
}

// The README's window advice and its warning on germline events, on a pair of 60 % tumour cells
// from the demo's generator (its pileups as the generator writes them, SNPs, contamination 40 %):
// at 400 reads per window a line that matches no planted event; at 1,000 every event with its
// bounds, and nothing else; the germline gain over-corrected to 4 copies in the sample's table,
// its 3 copies in the control's.
TEST(ReadmeExamples, WindowsAndGermlineEventsOnAPairOfFewerTumourCells)
{
    scratch_dir dir;
    const cli_result gen =
        cli_run_program(std::string(CORVANE_TOOLS_BIN) + "/gen_cnv_pair",
                        {"-o", dir.file("pair"), "-c", "3", "-L", "1000000", "-d", "20", "-p", "0.6", "-f", "pileup"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    const auto run = [&](int window) {
        const std::string out = dir.file("w" + std::to_string(window));
        mkdir(out.c_str(), 0777);
        const std::string p = dir.file("pair/");
        write_file(out + "/c.conf", "[general]\nchrLenFile = " + p + "chr.len\nchrFiles = " + p + "chrs\nwindow = " +
                                        std::to_string(window) + "\nploidy = 2\nsex = XX\noutputDir = " + out +
                                        "\ncontaminationAdjustment = TRUE\ncontamination = 0.4\n"
                                        "[sample]\nmateFile = " +
                                        p +
                                        "tumour.pileup.gz\ninputFormat = pileup\nmateOrientation = 0\n"
                                        "[control]\nmateFile = " +
                                        p +
                                        "normal.pileup.gz\ninputFormat = pileup\nmateOrientation = 0\n"
                                        "[BAF]\nSNPfile = " +
                                        p + "snps.txt\nminimalCoveragePerPosition = 5\n");
        const cli_result r = cli_run({"ravlex", "-conf", out + "/c.conf"});
        EXPECT_EQ(r.status, 0) << r.err;
        return out + "/tumour.pileup.gz";
    };
    const std::string truth = table(dir.file("pair/truth.txt"));
    std::vector<event> expected = planted(truth, true);
    for (event& e : expected)
        if (e == "chr1:750000-880000 3 AAB germline") e = "chr1:750000-880000 4 AAAB germline";
    const std::string at1000 = run(5000);  // 1,000 reads in a window of two copies
    EXPECT_EQ(called(table(at1000 + "_Aberrs")), expected);
    const std::vector<event> control = called(table(at1000 + "_normal_Aberrs"));
    EXPECT_NE(std::find(control.begin(), control.end(), "chr1:750000-880000 3 AAB "), control.end());

    const std::string at400 = run(2000);
    std::vector<std::string> unplanted;
    for (const aberration_line& l : aberration_lines(table(at400 + "_Aberrs"))) {
        bool overlaps = false;
        std::istringstream events(truth);
        std::string chr, genotype, type;
        long from, to;
        int copies;
        while (events >> chr >> from >> to >> copies >> genotype >> type)
            overlaps = overlaps || ("chr" + l.chr == chr && l.start < to && l.end > from);
        if (!overlaps) unplanted.push_back(l.chr + ":" + std::to_string(l.start) + "-" + std::to_string(l.end));
    }
    EXPECT_EQ(unplanted, std::vector<std::string>{"2:80000-82000"});
}

// The README's account of the window advice at 25 reads per base and 70 % tumour cells, windows
// of 4 kb: every event found; with the generator's SNPs every 400 bases the only lines besides
// the events' are pieces of their edges (the one it names among them), with SNPs every 1,500 two
// one-window AA lines that match no event, of the uncertainties it gives.
TEST(ReadmeExamples, WindowAdviceOnPairsOf25ReadsPerBase)
{
    scratch_dir dir;
    const std::string gen = std::string(CORVANE_TOOLS_BIN) + "/gen_cnv_pair";
    const struct {
        const char* name;
        const char* options;
    } pairs[] = {{"dense", "-S 400 -s 1"}, {"sparse", "-S 1500 -s 2"}};
    std::string script;
    for (const auto& p : pairs) {
        const std::string d = std::string(p.name) + "/";
        script += "( " + gen + " -o " + p.name + " -c 3 -L 1000000 -d 25 -p 0.7 -f pileup " + p.options + " && mkdir " +
                  d + "out && printf '[general]\\nchrLenFile = " + d + "chr.len\\nchrFiles = " + d +
                  "chrs\\nwindow = 4000\\nploidy = 2\\nsex = XX\\noutputDir = " + d +
                  "out\\ncontaminationAdjustment = TRUE\\ncontamination = 0.3\\n[sample]\\nmateFile = " + d +
                  "tumour.pileup.gz\\ninputFormat = pileup\\nmateOrientation = 0\\n[control]\\nmateFile = " + d +
                  "normal.pileup.gz\\ninputFormat = pileup\\nmateOrientation = 0\\n[BAF]\\nSNPfile = " + d +
                  "snps.txt\\nminimalCoveragePerPosition = 5\\n' > " + d + "c.conf && " + CORVANE_BIN +
                  " ravlex -conf " + d + "c.conf > " + d + "out/run.log ) &\npids=\"$pids $!\"\n";
    }
    script += "for p in $pids; do wait $p; done\n";
    const cli_result r = cli_run_program("/bin/bash", {"-e", "-c", script}, std::string(), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.name);
        const std::string truth = table(dir.file(std::string(p.name) + "/truth.txt"));
        const std::string aberrs = table(dir.file(std::string(p.name) + "/out/tumour.pileup.gz_Aberrs"));
        const std::vector<aberration_line> lines = aberration_lines(aberrs);
        // Each planted event overlapped by lines of its copy number and genotype.
        std::istringstream events(truth);
        std::string chr, genotype, type;
        long from, to;
        int copies;
        while (events >> chr >> from >> to >> copies >> genotype >> type) {
            bool found = false;
            for (const aberration_line& l : lines)
                found = found || ("chr" + l.chr == chr && l.start < to && l.end > from && l.copies == copies &&
                                  (l.genotype == genotype || (genotype == "-" && l.genotype == "-1")));
            EXPECT_TRUE(found) << chr << ":" << from << "-" << to;
        }
        std::vector<std::string> unplanted;
        for (const aberration_line& l : lines) {
            bool overlaps = false;
            std::istringstream all(truth);
            while (all >> chr >> from >> to >> copies >> genotype >> type)
                overlaps = overlaps || ("chr" + l.chr == chr && l.start < to && l.end > from);
            if (overlaps) continue;
            std::istringstream f(aberrs.substr(aberrs.find(l.chr + "\t" + std::to_string(l.start) + "\t")));
            std::string c, s, e, n, status, g, uncertainty;
            f >> c >> s >> e >> n >> status >> g >> uncertainty;
            unplanted.push_back(l.chr + ":" + s + "-" + e + " " + g + " " + uncertainty);
        }
        if (std::string(p.name) == "dense") {
            EXPECT_EQ(unplanted, std::vector<std::string>());
            EXPECT_NE(aberrs.find("1\t548000\t552000\t2\tnormal\tAAB\t"), std::string::npos);
        } else {
            EXPECT_EQ(unplanted, (std::vector<std::string>{"1:916000-920000 AA 68.7884", "3:944000-948000 AA 100"}));
        }
    }
}

// scripts/demo replaces example/ only when everything in it is the demo's own; otherwise it stops
// with status 1 and a message naming the folder, before it installs, builds or deletes
// anything. The demo runs in a copy of the tree whose scripts/setup only leaves a mark and
// exits 3, so a run that gets past the check ends there, right after it.
TEST(Demo, KeepsAnExampleFolderItDidNotMake)
{
    struct file {
        std::string path, bytes;  // below the copy's top; bytes "/" for a folder
    };
    const std::string list = "example/.corvane-demo";
    const std::string own = "# made by scripts/demo\nreads.sam\npair\npair/tumour.bam\n";
    const struct {
        const char* what;
        std::vector<file> files;
        int status;         // 1: refused; 3: past the check
        const char* named;  // what the refusal names besides the folder
    } cases[] = {
        {"no example folder yet", {}, 3, ""},
        {"the demo's folder as it left it",
         {{"example/reads.sam", "@HD\n"}, {"example/pair/tumour.bam", "BAM"}, {list, own}},
         3,
         ""},
        {"a folder the demo did not make", {{"example/notes.txt", "mine\n"}}, 1, "was not made by the demo"},
        {"the demo's folder with a user's file added",
         {{"example/reads.sam", "@HD\n"},
          {"example/pair/tumour.bam", "BAM"},
          {"example/pair/my.bam", "mine"},
          {list, own}},
         1,
         "pair/my.bam"},
        {"the demo's folder with a user's folder added",
         {{"example/reads.sam", "@HD\n"}, {"example/pair/tumour.bam", "BAM"}, {"example/runs/", "/"}, {list, own}},
         1,
         "runs"},
        {"a file named example", {{"example", "mine\n"}}, 1, "was not made by the demo"},
    };
    const std::string demo = read_file(std::string(CORVANE_TEST_TOOLS) + "/../../scripts/demo");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        ASSERT_EQ(mkdir(dir.file("scripts").c_str(), 0777), 0);
        write_file(dir.file("scripts/demo"), demo);
        write_file(dir.file("scripts/setup"), "touch setup-ran\nexit 3\n");
        for (const file& f : c.files) {
            if (f.bytes == "/") {
                ASSERT_EQ(mkdir(dir.file(f.path).c_str(), 0777), 0);
                continue;
            }
            const size_t slash = f.path.rfind('/');
            if (slash != std::string::npos) mkdir(dir.file(f.path.substr(0, slash)).c_str(), 0777);
            write_file(dir.file(f.path), f.bytes);
        }
        const cli_result r = cli_run_program("/bin/bash", {dir.file("scripts/demo")});
        EXPECT_EQ(r.status, c.status) << r.err;
        struct stat st;
        EXPECT_EQ(stat(dir.file("setup-ran").c_str(), &st) == 0, c.status == 3);
        if (c.status == 1) {
            EXPECT_NE(r.err.find(dir.file("example")), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        }
        // Nothing was deleted or changed, whether the demo refused or got past the check.
        for (const file& f : c.files) {
            if (f.bytes == "/")
                EXPECT_EQ(stat(dir.file(f.path).c_str(), &st), 0) << f.path;
            else
                EXPECT_EQ(read_file(dir.file(f.path)), f.bytes) << f.path;
        }
    }
}

// Every build recipe configures build/release: the test command's release stage, the README's
// two, the demo's and bench/run's, each with options of its own. Each recipe, run as written into
// a folder the test command configured first, leaves the options a first configure of it gives;
// the README's "with tests and benchmarks" build builds the benchmarks and keeps warnings
// warnings. Only the configure steps run: a cmake first on the PATH passes over the builds.
TEST(ReadmeRecipes, ConfigureTheSameWhateverRanBefore)
{
    const std::string top = std::string(CORVANE_TEST_TOOLS) + "/../..";
    // The options after "bash scripts/build build/release" of the one line of `text` holding
    // that and `marker`.
    auto options_of = [](const std::string& text, const std::string& marker) {
        const std::string call = "bash scripts/build build/release";
        std::istringstream in(text);
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(call);
            if (at == std::string::npos || line.find(marker) == std::string::npos) continue;
            std::string rest = line.substr(at + call.size());
            rest = rest.substr(0, rest.find('#'));
            found.push_back(rest);
        }
        EXPECT_EQ(found.size(), 1u) << marker;
        return found.empty() ? std::string() : found[0];
    };
    const std::string readme = read_file(top + "/README.md");
    const std::string test_options = options_of(read_file(top + "/scripts/test"), "");
    const struct {
        const char* what;
        std::string options;
    } recipes[] = {
        {"the README's build with tests and benchmarks", options_of(readme, "# with tests and benchmarks")},
        {"the README's build of the program alone", options_of(readme, "# the program alone")},
        {"scripts/demo", options_of(read_file(top + "/scripts/demo"), "")},
        {"bench/run", options_of(read_file(top + "/bench/run"), "")},
    };
    ASSERT_NE(test_options.find("-DCORVANE_WERROR=ON"), std::string::npos) << test_options;

    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0777), 0);
    const cli_result which = cli_run_program("/bin/sh", {"-c", "command -v cmake"});
    ASSERT_EQ(which.status, 0);
    const std::string cmake = which.out.substr(0, which.out.find('\n'));
    write_file(dir.file("bin/cmake"), "#!/bin/sh\n[ \"$1\" = --build ] && exit 0\nexec '" + cmake + "' \"$@\"\n");
    ASSERT_EQ(chmod(dir.file("bin/cmake").c_str(), 0755), 0);
    const std::string path = "PATH=" + dir.file("bin") + ":" + std::getenv("PATH");
    auto configure = [&](const std::string& folder, const std::string& options) {
        const cli_result r =
            cli_run_program("/bin/bash", {"-c", "bash scripts/build \"$0\" " + options, folder}, "", top, {path});
        EXPECT_EQ(r.status, 0) << options << "\n" << r.err;
    };
    // The cache entries that make the build what it is.
    auto settings = [](const std::string& folder) {
        std::map<std::string, std::string> kept;
        std::istringstream in(read_file(folder + "/CMakeCache.txt"));
        for (std::string line; std::getline(in, line);) {
            const size_t eq = line.find('=');
            const std::string key = line.substr(0, line.find(':'));
            if (eq != std::string::npos && (key.rfind("CORVANE_", 0) == 0 || key == "CMAKE_BUILD_TYPE" ||
                                            key == "CMAKE_C_FLAGS" || key == "CMAKE_CXX_FLAGS"))
                kept[key] = line.substr(eq + 1);
        }
        return kept;
    };
    const std::string shared = dir.file("shared");
    int fresh = 0;
    for (const auto& recipe : recipes) {
        SCOPED_TRACE(recipe.what);
        const std::string first = dir.file("fresh" + std::to_string(fresh++));
        configure(first, recipe.options);
        const std::map<std::string, std::string> want = settings(first);
        configure(shared, test_options);
        configure(shared, recipe.options);
        EXPECT_EQ(settings(shared), want);
    }
    const std::map<std::string, std::string> full = settings(dir.file("fresh0"));
    EXPECT_EQ(full.at("CORVANE_BENCH"), "ON");
    EXPECT_EQ(full.at("CORVANE_WERROR"), "OFF");
    EXPECT_EQ(full.at("CMAKE_BUILD_TYPE"), "Release");
}

}  // namespace
