// Windows that a chromosome's end cuts short, in runs of the copy-number tool: a chromosome
// shorter than one window and the last window of a longer one hold fewer bases than a whole
// window, and must read as a whole window with the same reads per base would. The pair comes
// from gen_cnv_pair; the short chromosomes and a loss at a chromosome's end are planted here in
// its pileups. Also the widest window the configuration takes, counted without overflow.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/ravlex_fixture.h"
#include "testutil/fasta_fixture.h"

namespace {

const long kLength = 602000;    // chr1 to chr3: the last window holds 2,000 bases at 3, 5 and 30 kb
const long kShort = 700;        // chr4 and chr5, chr1's first 700 bases
const long kLossFrom = 452000;  // the tumour keeps half of chr3's reads from here to its end
const long kContig = 20000;     // the contigs cut from chr1 and chr2

// Each line of the gzip-compressed text `in`, handed to edit(line, name, 1-based position),
// which returns the text to write instead; then `extra`. The result goes to `out`, compressed.
void rewrite_pileup(const std::string& in, const std::string& out, const std::string& extra,
                    const std::function<std::string(const std::string&, const std::string&, long)>& edit)
{
    gzFile from = gzopen(in.c_str(), "rb");
    gzFile to = gzopen(out.c_str(), "wb1");
    ASSERT_TRUE(from && to) << in << " " << out;
    std::vector<char> buffer(1 << 20);
    while (gzgets(from, buffer.data(), static_cast<int>(buffer.size()))) {
        const std::string line = buffer.data();
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string text = edit(line, line.substr(0, tab), std::atol(line.c_str() + tab + 1));
        gzwrite(to, text.data(), static_cast<unsigned>(text.size()));
    }
    gzwrite(to, extra.data(), static_cast<unsigned>(extra.size()));
    gzclose(from);
    ASSERT_EQ(gzclose(to), Z_OK) << out;
}

// `line` (a pileup line) with every other read start dropped, counting on from `seen`: a start
// is "^" and its mapping-quality character in the bases column, the fifth.
std::string halve_starts(const std::string& line, long& seen)
{
    std::string kept;
    int tabs = 0;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '\t') tabs++;
        if (tabs == 4 && line[i] == '^' && i + 1 < line.size()) {
            if (seen++ % 2 == 0) kept += line.substr(i, 2);
            i++;
            continue;
        }
        kept += line[i];
    }
    return kept;
}

long read_starts(const std::string& text) { return static_cast<long>(std::count(text.begin(), text.end(), '^')); }

// `line` with its first field, the chromosome, named `name`.
std::string renamed(const std::string& line, const std::string& name) { return name + line.substr(line.find('\t')); }

// The bases of a one-sequence FASTA file.
std::string fasta_bases(const std::string& path)
{
    const std::string text = read_file(path);
    std::string bases;
    for (size_t i = text.find('\n') + 1; i < text.size(); i++)
        if (text[i] != '\n') bases += text[i];
    return bases;
}

struct Planted {
    std::string chr;  // as the tables name it
    long start, end;
    int copyNumber;
    std::string type;
};

// One aberration line: chromosome, start, end, copy number, gain/loss/normal.
struct Called {
    std::string chr;
    long start, end;
    int copyNumber;
    std::string status;
};

std::vector<Called> aberrations(const std::string& path)
{
    std::vector<Called> events;
    for (const std::vector<std::string>& f : table_rows(read_file(path))) {
        EXPECT_GE(f.size(), 5u) << path;
        if (f.size() >= 5) events.push_back({f[0], std::stol(f[1]), std::stol(f[2]), std::stoi(f[3]), f[4]});
    }
    return events;
}

std::string shown(const std::vector<Called>& events)
{
    std::string s;
    for (const Called& e : events)
        s += e.chr + " " + std::to_string(e.start) + " " + std::to_string(e.end) + " " + std::to_string(e.copyNumber) +
             " " + e.status + "\n";
    return s;
}

class RavlexShortWindows : public testing::Test {
protected:
    // In "short/": the generated pair (chr1 to chr3 of kLength bases) and two chromosomes of
    // kShort bases, copies of chr1's first bases with the normal sample's reads there: chr4 with
    // those reads in both samples, chr5 with half of them in the tumour; the tumour also keeps
    // only half of chr3's reads from kLossFrom on. In "contigs/": chr1 and chr2 cut into contigs
    // of kContig bases, named ctg<chromosome>_<k>, each sample's reads with them.
    static void SetUpTestSuite()
    {
        dir_ = new scratch_dir();
        const std::string gen = dir_->file("gen");
        generate_pair(gen, {"-c", "3", "-L", std::to_string(kLength), "-d", "8", "-f", "pileup"});
        for (const std::vector<std::string>& f : table_rows(read_file(gen + "/truth.txt")))
            truth_.push_back({f[0].substr(3), std::stol(f[1]), std::stol(f[2]), std::stoi(f[3]), f[5]});

        const std::string d = dir_->file("short");
        mkdir(d.c_str(), 0777);
        mkdir((d + "/chrs").c_str(), 0777);
        for (const char* chr : {"chr1", "chr2", "chr3"})
            write_file(d + "/chrs/" + chr + ".fa", read_file(gen + "/chrs/" + chr + ".fa"));
        const std::string head = fasta_bases(gen + "/chrs/chr1.fa").substr(0, kShort);
        for (const char* chr : {"chr4", "chr5"})
            write_file(d + "/chrs/" + chr + ".fa", ">" + std::string(chr) + "\n" + head + "\n");
        write_file(d + "/chr.len", read_file(gen + "/chr.len") + "chr4\t700\nchr5\t700\n");
        std::string snps = read_file(gen + "/snps.txt");
        for (const std::vector<std::string>& f : table_rows(read_file(gen + "/snps.txt")))
            if (f[0] == "chr1" && std::stol(f[1]) <= kShort)
                for (const char* chr : {"chr4", "chr5"})
                    snps += std::string(chr) + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\n";
        write_file(d + "/snps.txt", snps);

        std::string normal4, normal5, tumour5;
        long seen = 0;
        rewrite_pileup(gen + "/normal.pileup.gz", dir_->file("scratch.gz"), "",
                       [&](const std::string& line, const std::string& chr, long pos) {
                           if (chr == "chr1" && pos <= kShort) {
                               normal4 += renamed(line, "chr4");
                               normal5 += renamed(line, "chr5");
                               tumour5 += halve_starts(renamed(line, "chr5"), seen);
                           }
                           return std::string();
                       });
        starts_ = read_starts(normal4);
        halved_ = read_starts(tumour5);
        rewrite_pileup(gen + "/normal.pileup.gz", d + "/normal.pileup.gz", normal4 + normal5,
                       [](const std::string& line, const std::string&, long) { return line; });
        seen = 0;
        rewrite_pileup(gen + "/tumour.pileup.gz", d + "/tumour.pileup.gz", normal4 + tumour5,
                       [&](const std::string& line, const std::string& chr, long pos) {
                           return chr == "chr3" && pos > kLossFrom ? halve_starts(line, seen) : line;
                       });

        const std::string c = dir_->file("contigs");
        mkdir(c.c_str(), 0777);
        std::string lengths;
        for (const char* chr : {"1", "2"})
            for (long k = 0; k < kLength / kContig; k++)
                lengths += "ctg" + std::string(chr) + "_" + std::to_string(k) + "\t" + std::to_string(kContig) + "\n";
        write_file(c + "/chr.len", lengths);
        for (const char* sample : {"/normal.pileup.gz", "/tumour.pileup.gz"})
            rewrite_pileup(gen + sample, c + sample, "", [](const std::string& line, const std::string& chr, long pos) {
                const long k = (pos - 1) / kContig;
                if ((chr != "chr1" && chr != "chr2") || k >= kLength / kContig) return std::string();
                const std::string rest = line.substr(line.find('\t', line.find('\t') + 1));
                return "ctg" + chr.substr(3) + "_" + std::to_string(k) + "\t" + std::to_string(pos - k * kContig) +
                       rest;
            });
    }
    static void TearDownTestSuite() { delete dir_; }

    // Counts from the pileups of `data` ("short" or "contigs"), outputs into `out`.
    static config_values config(const std::string& data, const std::string& out, int window)
    {
        const std::string d = dir_->file(data);
        mkdir(out.c_str(), 0777);
        return {{"general/chrLenFile", d + "/chr.len"},
                {"general/window", std::to_string(window)},
                {"general/ploidy", "2"},
                {"general/sex", "XX"},
                {"general/outputDir", out},
                {"general/chrFiles", d + "/chrs"},
                {"general/minExpectedGC", "0.38"},
                {"general/maxExpectedGC", "0.54"},
                {"sample/mateFile", d + "/tumour.pileup.gz"},
                {"sample/inputFormat", "pileup"},
                {"sample/mateOrientation", "0"},
                {"control/mateFile", d + "/normal.pileup.gz"},
                {"control/inputFormat", "pileup"},
                {"control/mateOrientation", "0"}};
    }

    static scratch_dir* dir_;
    static std::vector<Planted> truth_;  // the generator's events
    static long starts_, halved_;        // read starts of chr4 (and of the normal's chr5), of the tumour's chr5
};

scratch_dir* RavlexShortWindows::dir_ = nullptr;
std::vector<Planted> RavlexShortWindows::truth_;
long RavlexShortWindows::starts_ = 0;
long RavlexShortWindows::halved_ = 0;

}  // namespace

TEST_F(RavlexShortWindows, AWindowCutShortReadsAsAWholeOne)
{
    // At every window size, with the ratios fitted against the control and fitted to GC content
    // (as with SNPs): the short chromosome with the same reads in both samples and the last
    // window of chr2 (normal in both) read about 1 and hold no event; the short chromosome with
    // half the reads in the tumour is a loss of one copy, and so is the end of chr3 from
    // kLossFrom, its last window included. The counts stay the reads counted.
    ASSERT_GT(starts_, 20);
    ASSERT_EQ(halved_, (starts_ + 1) / 2);
    const struct {
        const char* what;
        config_values changes;
    } fits[] = {
        {"control fit", {}},
        {"GC fit", {{"BAF/SNPfile", dir_->file("short/snps.txt")}}},
    };
    for (const int window : {3000, 5000, 30000}) {
        const long lastStart = (kLength - 1) / window * window;
        for (const auto& fit : fits) {
            SCOPED_TRACE(testing::Message() << fit.what << ", window " << window);
            const std::string out =
                dir_->file("run_" + std::to_string(window) + (fit.changes.empty() ? "_fit" : "_gc"));
            const cli_result r = run_ravlex(out + "/c.conf", with(config("short", out, window), fit.changes));
            ASSERT_EQ(r.status, 0) << r.err;

            std::map<std::string, std::vector<std::string>> rows;  // "chromosome start" -> row
            for (const std::vector<std::string>& f : table_rows(read_file(out + "/tumour.pileup.gz_ratio.txt")))
                rows[f[0] + " " + f[1]] = f;
            const struct {
                std::string row;
                float low, high;
                const char* copyNumber;
            } windows[] = {
                {"4 1", 0.8f, 1.2f, "2"},
                {"2 " + std::to_string(lastStart + 1), 0.75f, 1.25f, "2"},
                {"5 1", 0.35f, 0.65f, "1"},
                {"3 " + std::to_string(lastStart + 1), 0.35f, 0.65f, "1"},
            };
            for (const auto& w : windows) {
                ASSERT_EQ(rows.count(w.row), 1u) << w.row;
                const std::vector<std::string>& f = rows[w.row];
                ASSERT_GE(f.size(), 5u) << w.row;
                EXPECT_GT(std::stof(f[2]), w.low) << w.row;
                EXPECT_LT(std::stof(f[2]), w.high) << w.row;
                EXPECT_EQ(f[4], w.copyNumber) << w.row;
            }

            const std::vector<Called> events = aberrations(out + "/tumour.pileup.gz_Aberrs");
            int lossesAtTheEnd = 0, shortLosses = 0;
            for (const Called& e : events) {
                EXPECT_NE(e.chr, "4") << shown({e});
                EXPECT_FALSE(e.chr == "2" && e.end > lastStart) << shown({e});
                if (e.chr == "5") {
                    shortLosses++;
                    EXPECT_EQ(e.start, 0);
                    EXPECT_EQ(e.end, kShort);
                    EXPECT_EQ(e.copyNumber, 1);
                    EXPECT_EQ(e.status, "loss");
                }
                // The loss holding chr3's last window: from kLossFrom (give or take a window,
                // with the next cut where the genotype's uncertainty changes) to its end.
                if (e.chr == "3" && e.end > lastStart) {
                    lossesAtTheEnd++;
                    EXPECT_EQ(e.end, kLength);
                    EXPECT_EQ(e.copyNumber, 1);
                    EXPECT_EQ(e.status, "loss");
                }
            }
            EXPECT_EQ(shortLosses, 1) << shown(events);
            EXPECT_EQ(lossesAtTheEnd, 1) << shown(events);
            long lossStart = kLength;
            for (const Called& e : events)
                if (e.chr == "3" && e.start >= kLossFrom - window && e.copyNumber == 1)
                    lossStart = std::min(lossStart, e.start);
            EXPECT_LE(std::labs(lossStart - kLossFrom), window) << shown(events);

            // The count caches hold the reads counted, not counts scaled to a whole window.
            const std::string sampleCounts = read_file(out + "/tumour.pileup.gz_sample.cpn");
            const std::string controlCounts = read_file(dir_->file("short/normal.pileup.gz_ref.cpn"));
            EXPECT_NE(sampleCounts.find("\n4\t0\t" + std::to_string(starts_) + "\n"), std::string::npos);
            EXPECT_NE(sampleCounts.find("\n5\t0\t" + std::to_string(halved_) + "\n"), std::string::npos);
            EXPECT_NE(controlCounts.find("\n5\t0\t" + std::to_string(starts_) + "\n"), std::string::npos);
        }
    }
}

TEST_F(RavlexShortWindows, ContigsAllShorterThanTheWindow)
{
    // Contigs of 20,000 bases in windows of 30,000: no window is whole, so the fit is made on
    // the counts scaled to a whole window, as the ratios read them. The contigs inside the
    // planted somatic gain and loss are called with their copy numbers, those outside every
    // planted event are not called (a germline gain, which the control carries too, is not
    // looked at: the control fit may turn it into a gain), and those across an event's edge
    // may go either way.
    const std::string out = dir_->file("run_contigs");
    const cli_result r =
        run_ravlex(out + "/c.conf", with(config("contigs", out, 30000), {{"general/chrFiles", "<drop>"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, Called> called;
    for (const Called& e : aberrations(out + "/tumour.pileup.gz_Aberrs")) {
        EXPECT_EQ(e.start, 0);
        EXPECT_EQ(e.end, kContig);
        called[e.chr] = e;
    }
    int inside = 0;
    for (const char* chr : {"1", "2"}) {
        for (long k = 0; k < kLength / kContig; k++) {
            const std::string name = "ctg" + std::string(chr) + "_" + std::to_string(k);
            const long from = k * kContig, to = from + kContig;
            const Planted* within = nullptr;
            bool touched = false;
            for (const Planted& t : truth_) {
                if (t.chr != chr || to <= t.start || t.end <= from) continue;
                touched = true;
                if (t.start <= from && to <= t.end && t.type == "somatic") within = &t;
            }
            if (within) {
                inside++;
                ASSERT_EQ(called.count(name), 1u) << name;
                EXPECT_EQ(called[name].copyNumber, within->copyNumber) << name;
            } else if (!touched) {
                EXPECT_EQ(called.count(name), 0u) << name << " " << called[name].copyNumber;
            }
        }
    }
    EXPECT_GE(inside, 10);
}

TEST_F(RavlexShortWindows, TheWidestWindowIsCountedWithoutOverflow)
{
    // A window as wide as the configuration takes, every 100 bases: each window runs to the
    // chromosome's end, so a read is counted in its own window and in every one before it. The
    // counts are checked against the read starts of the pileup (positions as written, 1-based,
    // in window position / 100); whether the fit can be made on such windows is another matter.
    const std::string out = dir_->file("run_widest");
    mkdir(out.c_str(), 0777);
    write_file(out + "/chr.len", "chr4\t700\nchr5\t700\n");
    const cli_result r = run_ravlex(
        out + "/c.conf",
        with(config("short", out, 2147483647), {{"general/step", "100"}, {"general/chrLenFile", out + "/chr.len"}}));
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 255) << r.status << "\n" << r.err;
    std::vector<long> starts(7);
    gzFile in = gzopen(dir_->file("short/tumour.pileup.gz").c_str(), "rb");
    ASSERT_TRUE(in);
    char line[1 << 16];
    while (gzgets(in, line, sizeof line)) {
        const std::string text = line;
        if (text.compare(0, 5, "chr4\t") != 0) continue;
        starts[std::min(std::atol(line + 5) / 100, 6L)] += read_starts(text);
    }
    gzclose(in);
    std::string expected;
    long atOrPast = 0;
    for (int j = 6; j >= 0; j--) {
        atOrPast += starts[j];
        expected = "4\t" + std::to_string(j * 100) + "\t699\t" + std::to_string(atOrPast) + "\n" + expected;
    }
    const std::string counts = read_file(out + "/tumour.pileup.gz_sample.cpn");
    EXPECT_EQ(counts.substr(0, expected.size()), expected);
}
