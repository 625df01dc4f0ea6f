// GenomeAnalyzer's tables: every file the analysis writes for its user or for a later run (the
// window counts, the GC profile, the ratios, the allele frequencies, the aberrations, one
// chromosome's rows), each through table_file so that it is whole or absent, and the record of
// settings beside a count cache, with the check that reads it back: the record's keys are
// written and read in one place. They stand apart from the steps that compute what they print
// because their column layouts and number forms (whole counts in full, -1 for a missing value)
// are formats that later runs and other programs read.
#include "ravlex/GenomeAnalyzer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <vector>

#include "ravlex/ChromSNP.h"
#include "ravlex/GenomeAnalyzerInternal.h"
#include "ravlex/SNPAssigner.h"
#include "ravlex/Wrappers.h"

table_file::table_file(const std::string& path)
    : path_(path), temporary_(path + ".tmp" + std::to_string(static_cast<long>(getpid()))), buffer_(1 << 16)
{
    out_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    errno = 0;
    out_.open(temporary_, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out_) reason_ = errno ? std::strerror(errno) : "cannot create the file";
}

table_file::~table_file()
{
    if (!done_) {
        out_.close();
        std::remove(temporary_.c_str());
    }
}

bool table_file::commit(std::string* why)
{
    if (reason_.empty()) {
        errno = 0;
        out_.flush();
        if (!out_) reason_ = errno ? std::strerror(errno) : "write error";
    }
    if (reason_.empty()) {
        errno = 0;
        out_.close();
        if (out_.fail()) reason_ = errno ? std::strerror(errno) : "write error";
    }
    if (reason_.empty() && std::rename(temporary_.c_str(), path_.c_str()) != 0) reason_ = std::strerror(errno);
    if (!reason_.empty()) {
        if (why)
            *why = path_ + ": " + reason_;
        else
            std::cerr << "Error: unable to write " << path_ << ": " << reason_ << "\n";
        return false;
    }
    done_ = true;
    return true;
}

namespace {

// A count as the count file holds it: whole numbers in full (the six-digit form would round a
// count of a million reads or more), anything else in the default form.
void put_count(std::ostream& out, float v)
{
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15f)
        out << static_cast<long long>(v);
    else
        out << v;
}

// The windows the per-window tables show: those with both a place and a count.
int table_rows(const CNAssignerChr& chr) { return std::min(chr.getLength(), chr.getReadCountLength()); }

// 1 - x for a frequency, keeping the missing mark.
float other_allele(float x) { return x == -1 ? -1.0f : 1 - x; }

}  // namespace

const CNAssignerChr* GenomeAnalyzer::profileAt(int index) const
{
    return index >= 0 && index < static_cast<int>(chrCopyNumber_.size()) ? &chrCopyNumber_[index] : nullptr;
}

const CNAssignerChr* GenomeAnalyzer::profileNamed(const std::string& chromosome) const
{
    std::string name = chromosome;
    processChrName(name);
    const std::map<std::string, int>::const_iterator it = chromosomesInd_.find(name);
    return it == chromosomesInd_.end() ? nullptr : profileAt(it->second);
}

void GenomeAnalyzer::countRows(const CNAssignerChr& chr, std::ostream& out) const
{
    const std::string name = chr.getChromosome();
    const int n = table_rows(chr);
    for (int i = 0; i < n; i++) {
        out << name << '\t' << chr.getCoordinateAtBin(i) << '\t';
        if (windowSize_ != step_) out << chr.getEndAtBin(i) << '\t';
        put_count(out, chr.getValueAt(i));
        out << '\n';
    }
}

void GenomeAnalyzer::gcRows(const CNAssignerChr& chr, std::ostream& out) const
{
    const std::string name = chr.getChromosome();
    const int n = table_rows(chr);
    const int gc = chr.getCGprofileLength(), notN = chr.getNotNprofileLength(), map = chr.getMappabilityLength();
    for (int i = 0; i < n; i++) {
        out << name << '\t' << chr.getCoordinateAtBin(i) << '\t' << (i < gc ? chr.getCGprofileAt(i) : -1.0f) << '\t'
            << (i < notN ? chr.getNotNprofileAt(i) : 0.0f);
        if (map > 0) out << '\t' << (i < map ? chr.getMappabilityProfileAt(i) : -1.0f);
        out << '\n';
    }
}

void GenomeAnalyzer::ratioRows(const CNAssignerChr& chr, std::ostream& out) const
{
    const std::string name = chr.getChromosome();
    const int n = table_rows(chr);
    const bool medians = chr.isMedianCalculated();
    const bool smoothed = chr.isSmoothed();
    const int medianLength = chr.getMedianProfileLength(), smoothedLength = chr.getSmoothedProfileLength();
    const int bafLength = chr.getBAFLength(), genotypeLength = chr.getBAFProfileLength();
    const float p = static_cast<float>(ploidy_);
    for (int i = 0; i < n; i++) {
        // A start read from a count file may be the largest int; its 1-based form is one more.
        out << name << '\t' << static_cast<int64_t>(chr.getCoordinateAtBin(i)) + 1 << '\t' << ratio_at(chr, i);
        const bool hasGenotype = i < genotypeLength;
        const std::string genotype = hasGenotype ? chr.getBAFsymbolAt(i) : std::string();
        const float uncertainty = hasGenotype ? chr.getEstimatedBAFuncertaintyAtI(i) : -1.0f;
        if (medians) {
            const float median = i < medianLength ? chr.getMedianProfileAtI(i) : -1.0f;
            const float level = smoothed ? (i < smoothedLength ? chr.getSmoothedProfileAtI(i) : -1.0f)
                                         : round_by_ploidy(median, ploidy_);
            float v = level * p;
            if (!(v >= 0)) v = -1;
            if (hasBAF_ && v > 0 && genotype != "-1" && !genotype.empty() &&
                static_cast<int>(genotype.size()) != iround(v) && uncertainty < 0.5f)
                v = static_cast<float>(genotype.size());
            out << '\t' << median << '\t' << v;
        }
        if (hasBAF_) {
            out << '\t' << (i < bafLength ? chr.getBAFat(i) : -1.0f) << '\t'
                << other_allele(hasGenotype ? chr.getBAFProfileAt(i) : -1.0f) << '\t'
                << (genotype.empty() ? std::string("0") : genotype) << '\t' << uncertainty;
        }
        out << '\n';
    }
}

void GenomeAnalyzer::bafRows(const CNAssignerChr& chr, std::ostream& out, const ChromSNP& snps) const
{
    if (step_ <= 0) return;
    const std::string name = chr.getChromosome();
    // A SNP past the last window has no profile values to show.
    const int windows = std::min(chr.getLength(), chr.getBAFProfileLength());
    for (int k = 0; k < snps.getSize(); k++) {
        const float value = snps.getValueAt(k);
        if (snps.getStatusAt(k) == 0 || !(value >= 0)) continue;
        const int position = snps.getPositionAt(k);
        const int w = chr.windowOf(position);
        if (w < 0 || w >= windows) continue;
        const float fitted = chr.getFittedBAFProfileAt(w), estimated = chr.getBAFProfileAt(w);
        out << name << '\t' << position << '\t' << value << '\t' << fitted << '\t' << other_allele(fitted) << '\t'
            << estimated << '\t' << other_allele(estimated) << '\t' << chr.getEstimatedBAFuncertaintyAtI(w) << '\n';
    }
}

void GenomeAnalyzer::printCopyNumber(const std::string& chromosome, std::ostream& out) const
{
    if (const CNAssignerChr* chr = profileNamed(chromosome)) countRows(*chr, out);
}

void GenomeAnalyzer::printCGprofile(const std::string& chromosome, std::ostream& out) const
{
    if (const CNAssignerChr* chr = profileNamed(chromosome)) gcRows(*chr, out);
}

void GenomeAnalyzer::printRatio(const std::string& chromosome, std::ostream& out) const
{
    if (const CNAssignerChr* chr = profileNamed(chromosome)) ratioRows(*chr, out);
}

void GenomeAnalyzer::printBAF(const std::string& chromosome, std::ostream& out, const ChromSNP& snps) const
{
    if (const CNAssignerChr* chr = profileNamed(chromosome)) bafRows(*chr, out, snps);
}

bool GenomeAnalyzer::writeRows(const std::string& path, RowsOf rows, const char* done, std::string* why) const
{
    table_file file(path);
    for (const std::map<std::string, int>::value_type& entry : chromosomesInd_)
        if (const CNAssignerChr* chr = profileAt(entry.second)) (this->*rows)(*chr, file.out());
    if (!file.commit(why)) return false;
    std::cout << done << " into " << path << "\n";
    return true;
}

bool GenomeAnalyzer::writeCN(const std::string& path)
{
    return writeRows(path, &GenomeAnalyzer::countRows, "saving  counts");
}

namespace {

// Size and modification time of a file, as a record keeps them: "<bytes> <seconds>.<nanoseconds>".
bool file_version(const std::string& path, std::string& version)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    char text[96];
    std::snprintf(text, sizeof text, "%lld %lld.%09ld", static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
    version = text;
    return true;
}

// Size and CRC-32 of a file's bytes: "<bytes> <crc as 8 hex digits>".
bool file_digest(const std::string& path, std::string& digest)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    uLong crc = crc32(0L, Z_NULL, 0);
    long long bytes = 0;
    std::vector<char> buffer(1 << 16);  // not on the stack: see table_file
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize n = in.gcount();
        if (n <= 0) break;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
        bytes += n;
    }
    if (in.bad()) return false;
    char text[64];
    std::snprintf(text, sizeof text, "%lld %08lx", bytes, static_cast<unsigned long>(crc));
    digest = text;
    return true;
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return a == b ||
           (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
}

// The keys every record holds; "chromosomes" came later, and records of earlier versions lack it.
const char* const kRecordKeys[] = {"counts", "reads", "readsFile", "inputFormat", "mateOrientation", "window", "step"};

// A record's chromosomes: name, tab, length, for each in the chromosome-length file's order. Names
// are cut at tabs where they are read, so none holds one.
std::string chromosome_list(const std::vector<std::string>& names, const std::vector<int>& lengths)
{
    std::string text;
    for (size_t i = 0; i < names.size(); i++)
        text += (i ? "\t" : "") + names[i] + "\t" + std::to_string(i < lengths.size() ? lengths[i] : 0);
    return text;
}

// The chromosomes of a record's list into `names` and `lengths`; false when it is no such list.
bool read_chromosome_list(const std::string& text, std::vector<std::string>& names, std::vector<int>& lengths)
{
    std::vector<std::string> f;
    split(text, '\t', f);
    if (f.empty() || f.size() % 2 != 0) return false;
    for (size_t i = 0; i < f.size(); i += 2) {
        char* end = nullptr;
        const long length = std::strtol(f[i + 1].c_str(), &end, 10);
        if (f[i].empty() || f[i + 1].empty() || *end != '\0' || length <= 0 || length > INT_MAX) return false;
        names.push_back(f[i]);
        lengths.push_back(static_cast<int>(length));
    }
    return true;
}

// Why counts made for the chromosomes `was` (with their lengths `wasLengths`, or only by name
// when it is null) do not stand for the run's `now` and `nowLengths`; empty when they do.
std::string chromosome_change(const std::vector<std::string>& was, const std::vector<int>* wasLengths,
                              const std::vector<std::string>& now, const std::vector<int>& nowLengths)
{
    std::map<std::string, size_t> at;  // name -> its place in `now`
    for (size_t i = 0; i < now.size(); i++) at.emplace(now[i], i);
    std::map<std::string, size_t> held;
    for (size_t i = 0; i < was.size(); i++) {
        held.emplace(was[i], i);
        if (at.find(was[i]) == at.end()) return "it holds chromosome " + was[i] + ", which chrLenFile does not list";
    }
    for (const std::string& name : now)
        if (held.find(name) == held.end()) return "it holds no chromosome " + name + ", which chrLenFile lists";
    if (!wasLengths) return std::string();
    for (size_t i = 0; i < was.size(); i++) {
        const int length = nowLengths[at[was[i]]];
        if ((*wasLengths)[i] != length)
            return "it was counted for chromosome " + was[i] + " of " + std::to_string((*wasLengths)[i]) +
                   " bases, not " + std::to_string(length);
    }
    if (was != now) return "it was counted for its chromosomes in another order";
    return std::string();
}

}  // namespace

std::string GenomeAnalyzer::countRecordPath(const std::string& cache) { return cache + ".settings"; }

bool GenomeAnalyzer::writeCN(const std::string& path, const CountSettings& counted, std::string& why) const
{
    if (!writeRows(path, &GenomeAnalyzer::countRows, "saving  counts", &why)) return false;
    std::string digest, reads;
    file_digest(path, digest);
    file_version(counted.reads, reads);
    table_file file(countRecordPath(path));
    // Tabs, not blanks, part the key from its value: paths and formats may hold blanks.
    file.out() << "# the settings the counts of the file beside this one were counted with\n"
               << "counts\t" << digest << "\n"
               << "reads\t" << counted.reads << "\n"
               << "readsFile\t" << reads << "\n"
               << "inputFormat\t" << counted.format << "\n"
               << "mateOrientation\t" << counted.orientation << "\n"
               << "window\t" << counted.window << "\n"
               << "step\t" << counted.step << "\n"
               << "chromosomes\t" << chromosome_list(counted.chromosomes, counted.lengths) << "\n";
    if (file.commit(&why)) return true;
    // Counts without their record would only be counted again; better no file than that one.
    std::remove(path.c_str());
    return false;
}

bool GenomeAnalyzer::countFileStands(const std::string& cache, const CountSettings& run, std::string& why)
{
    struct stat c, r;
    const bool haveReads = stat(run.reads.c_str(), &r) == 0;
    if (stat(cache.c_str(), &c) == 0 && haveReads &&
        (c.st_mtim.tv_sec < r.st_mtim.tv_sec ||
         (c.st_mtim.tv_sec == r.st_mtim.tv_sec && c.st_mtim.tv_nsec < r.st_mtim.tv_nsec))) {
        why = "it is older than " + run.reads;
        return false;
    }
    int window, step;
    std::vector<std::string> held;
    if (!countFileWindows(cache, window, step, &held)) {
        why = "it holds no usable windows";
        return false;
    }
    if (run.window > 0 && (window != run.window || step != run.step)) {
        why = "its windows are " + std::to_string(window) + " bases every " + std::to_string(step) + ", not " +
              std::to_string(run.window) + " every " + std::to_string(run.step);
        return false;
    }

    std::ifstream in(countRecordPath(cache));
    if (!in) {
        if (haveReads) {
            why = "there is no record of the settings it was counted with";
            return false;
        }
        if (run.chromosomes.empty()) return true;
        why = chromosome_change(held, nullptr, run.chromosomes, run.lengths);
        return why.empty();
    }
    std::map<std::string, std::string> record;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) record.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    for (const char* key : kRecordKeys)
        if (record.find(key) == record.end()) {
            why = "its record of settings is damaged";
            return false;
        }
    std::string digest, reads;
    if (!file_digest(cache, digest) || digest != record["counts"]) {
        why = "it was changed after it was counted";
        return false;
    }
    if (!same_file(record["reads"], run.reads)) {
        why = "it was counted from " + record["reads"];
        return false;
    }
    if (haveReads && (!file_version(run.reads, reads) || reads != record["readsFile"])) {
        why = "it was counted from another version of " + run.reads;
        return false;
    }
    const struct {
        const char* key;
        std::string now;
    } settings[] = {{"inputFormat", run.format},
                    {"mateOrientation", run.orientation},
                    {"window", run.window > 0 ? std::to_string(run.window) : record["window"]},
                    {"step", run.window > 0 ? std::to_string(run.step) : record["step"]}};
    // A format or orientation the run does not give cannot count anything the cache holds, so
    // it does not contradict the record: the cache is then all there is to go on.
    for (const auto& s : settings)
        if (!s.now.empty() && record[s.key] != s.now) {
            why = std::string("it was counted with ") + s.key + " " + record[s.key] + ", not " + s.now;
            return false;
        }
    if (run.chromosomes.empty()) return true;
    const std::map<std::string, std::string>::const_iterator list = record.find("chromosomes");
    if (list == record.end()) {
        why = "its record does not say for which chromosomes it was counted (an earlier version wrote it)";
        return false;
    }
    std::vector<std::string> names;
    std::vector<int> lengths;
    if (!read_chromosome_list(list->second, names, lengths)) {
        why = "its record of settings is damaged";
        return false;
    }
    why = chromosome_change(names, &lengths, run.chromosomes, run.lengths);
    return why.empty();
}

bool GenomeAnalyzer::printCGprofile(const std::string& path)
{
    return writeRows(path, &GenomeAnalyzer::gcRows, "CG-content printed");
}

bool GenomeAnalyzer::printRatio(const std::string& path)
{
    table_file file(path);
    file.out() << "Chromosome\tStart\tRatio\tMedianRatio\tCopyNumber";
    if (hasBAF_) file.out() << "\tBAF\testimatedBAF\tGenotype\tUncertaintyOfGT";
    file.out() << "\n";
    for (const std::map<std::string, int>::value_type& entry : chromosomesInd_) {
        if (const CNAssignerChr* chr = profileAt(entry.second)) ratioRows(*chr, file.out());
        std::cout << "..writing ratio for " << entry.first << "->done!\n";
    }
    return file.commit();
}

bool GenomeAnalyzer::printBAF(const std::string& path, const SNPAssigner& snps)
{
    for (const std::map<std::string, int>::value_type& entry : chromosomesInd_) {
        if (snps.findIndex(entry.first) == -1) {
            std::cerr << " could not find an SNP index for " << entry.first << "\n";
            ravlex_exit(-1);
        }
    }
    table_file file(path);
    file.out() << "Chromosome\tPosition\tBAF\tFittedA\tFittedB\tA\tB\tuncertainty\n";
    for (const std::map<std::string, int>::value_type& entry : chromosomesInd_) {
        if (const CNAssignerChr* chr = profileAt(entry.second))
            bafRows(*chr, file.out(), snps.SNP_atChr(snps.findIndex(entry.first)));
        std::cout << "..writing BAF profiles for " << entry.first << "->done!\n";
    }
    return file.commit();
}

bool GenomeAnalyzer::printCNVs(const std::string& path)
{
    table_file file(path);
    for (const Aberration& a : Aberrations_) {
        if (a.getCopyNumber() < 0) continue;
        const float expected =
            sex_ == "XY" && holds_x_or_y(a.getChr()) ? static_cast<float>(ploidy_) * 0.5f : static_cast<float>(ploidy_);
        file.out() << a.printAberration(expected) << "\n";
    }
    return file.commit();
}

void GenomeAnalyzer::printRatio(const std::string& chromosome, const std::string& path) const
{
    std::cout << "printing ratio for " << chromosome << " into " << path << "\n";
    table_file file(path);
    printRatio(chromosome, file.out());
    file.commit();
}

void GenomeAnalyzer::printCopyNumber(const std::string& chromosome, const std::string& path) const
{
    table_file file(path);
    printCopyNumber(chromosome, file.out());
    file.commit();
}
