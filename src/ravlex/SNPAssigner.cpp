#include "ravlex/SNPAssigner.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>

#include <libalglib/specialfunctions.h>

#include "ravlex/Wrappers.h"

SNPAssigner::SNPAssigner(const std::string& path)
{
    std::cout << "..Starting reading " << path << " to get SNP positions\n";
    std::ifstream file(path.c_str());
    if (!file.is_open()) {
        std::cerr << "Error: unable to open " << path << "\n";
        ravlex_exit(-1);
    }
    // A name seen again later (a second block, or chromosome 1 after others) goes back to its
    // own list instead of starting one that lookups by name would never reach.
    std::map<std::string, int> listOf;
    chromosomes.push_back(ChromSNP("1"));
    listOf["1"] = 0;
    std::string currentName = "1";
    int current = 0;
    std::string line;
    std::vector<std::string> fields;
    while (std::getline(file, line)) {
        if (line.empty()) continue;
        fields.clear();
        split(line, '\t', fields);
        if (fields.size() < 5) continue;
        std::string name = fields[0];
        processChrName(name);
        if (name != currentName) {
            std::map<std::string, int>::iterator it = listOf.find(name);
            if (it == listOf.end()) {
                it = listOf.emplace(name, static_cast<int>(chromosomes.size())).first;
                chromosomes.push_back(ChromSNP(name));
            }
            current = it->second;
            currentName = name;
        }
        if (SNPposition::alternativeAllele(fields[2], fields[3], fields[4]) == 0) continue;
        chromosomes[current].push_SNP(SNPposition(int_from_digits(fields[1]), fields[2], fields[3], fields[4]));
    }
    long count = 0;
    for (ChromSNP& chr : chromosomes) {
        chr.sortAndDeduplicate();
        count += chr.getSize();
    }
    std::cout << "..read " << count << " SNP positions\n";
}

namespace {

bool is_base(char c) { return c != 0 && std::strchr("ACGTNacgtn", c) != nullptr; }

// Two bases or more parted by "/", each allele one base or more.
bool are_alleles(std::string_view text)
{
    size_t alleles = 0, run = 0;
    for (const char c : text) {
        if (c == '/') {
            if (run == 0) return false;
            alleles++;
            run = 0;
        } else if (is_base(c)) {
            run++;
        } else {
            return false;
        }
    }
    return run > 0 && alleles >= 1;
}

bool is_bases(std::string_view text, bool commas)
{
    if (text.empty()) return false;
    for (const char c : text)
        if (!is_base(c) && !(commas && c == ',')) return false;
    return true;
}

// A record of a VCF: its eight fixed fields or more, a position, and bases for REF and ALT (a
// list of ALT alleles parted by commas).
bool vcf_record(std::string_view line)
{
    std::string_view f[8];
    return tab_fields(line, f, 8) == 8 && !f[1].empty() &&
           f[1].find_first_not_of("0123456789") == std::string_view::npos && is_bases(f[3], false) &&
           is_bases(f[4], true);
}

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

bool ends_with(const std::string& text, const char* end)
{
    const size_t n = std::strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// A line as a message shows it: whole up to 100 characters.
std::string shown(std::string_view line)
{
    return line.size() <= 100 ? std::string(line) : std::string(line.substr(0, 100)) + "...";
}

// The end of a refusal of a VCF: how to make the list of its single-base SNPs. The README shows
// the same conversion.
std::string vcf_remedy(const std::string& path, bool compressed)
{
    return "; of a VCF take its REF and ALT: " +
           std::string(compressed ? "gzip -dc " + path + " | grep -v '^#'" : "grep -v '^#' " + path) +
           " | awk -F'\\t' 'length($4) == 1 && length($5) == 1 { print $1 \"\\t\" $2 \"\\t\" $4 \"/\" $5 "
           "\"\\t+\\t\" $4 }' > snps.txt";
}

}  // namespace

bool SNPAssigner::checkFile(const std::string& path, std::set<std::string>& held, std::string& error)
{
    held.clear();
    error.clear();
    std::ifstream file(path.c_str(), std::ios::binary);
    if (!file.is_open()) return false;
    const std::string refused = "Error: the SNP file " + path;
    if (file.peek() == 0x1f) {
        std::string magic(2, '\0');
        file.read(&magic[0], 2);
        if (magic == "\x1f\x8b") {
            error = refused + " is compressed with gzip; a SNP list is plain text" +
                    (ends_with(path, ".vcf.gz") || ends_with(path, ".vcf.bgz") ? vcf_remedy(path, true) : "") + "\n";
            return false;
        }
        file.clear();  // a file of one byte
        file.seekg(0);
    }
    std::string line, name, lastName, firstLine, firstNotSNP;
    long number = 0, firstNotSNPAt = 0;
    int firstNotSNPFields = 0;
    std::string_view f[5];
    while (std::getline(file, line)) {
        number++;
        if (number == 1) firstLine = line;
        // Fields are cut as the reader cuts them; a CR at the end belongs to no message.
        const std::string_view text(line);
        std::string_view shownText = text;
        if (!shownText.empty() && shownText.back() == '\r') shownText.remove_suffix(1);
        if (shownText.empty()) continue;
        const int fields = tab_fields(text, f, 5);
        if (fields < 5) {
            if (firstNotSNPAt == 0) {
                firstNotSNPAt = number;
                firstNotSNP = std::string(shownText);
                firstNotSNPFields = fields;
            }
            continue;
        }
        if (!are_alleles(f[2])) {
            // A VCF given as it stands reads its header line and its IDs as alleles, and every
            // SNP's other allele would be the ID's first letter.
            const bool vcf =
                starts_with(firstLine, "##fileformat=VCF") || starts_with(text, "#CHROM\t") || vcf_record(shownText);
            error = refused + " line " + std::to_string(number) + ": the alleles must be bases parted by \"/\" " +
                    "(ref/alt), not " + shown(f[2]) + ": " + shown(shownText) + (vcf ? vcf_remedy(path, false) : "") +
                    "\n";
            return false;
        }
        if (f[0] != lastName) {  // a list holds its chromosomes in blocks
            lastName.assign(f[0].data(), f[0].size());
            name = lastName;
            processChrName(name);
            held.insert(name);
        }
    }
    if (file.bad()) return false;
    if (held.empty() && firstNotSNPAt != 0) {
        error = refused + " holds no SNP: line " + std::to_string(firstNotSNPAt) + " has " +
                std::to_string(firstNotSNPFields) + (firstNotSNPFields == 1 ? " field" : " fields") +
                ", where a line takes five parted by tabs (chromosome, position, ref/alt, strand, reference base): " +
                shown(firstNotSNP) + (starts_with(firstLine, "##fileformat=VCF") ? vcf_remedy(path, false) : "") + "\n";
        return false;
    }
    return true;
}

int SNPAssigner::findIndex(const std::string& chromosome) const
{
    for (size_t i = 0; i < chromosomes.size(); i++)
        if (chromosomes[i].getChromosome() == chromosome) return static_cast<int>(i);
    return -1;
}

void SNPAssigner::assignValues(const std::string& pileupPath, const std::string& format, int minimalCoverage)
{
    if (format != "pileup" && format != "alnkit pileup") {
        std::cerr << "\nWrong data formal: " << format << "\n";
        ravlex_exit(1);
    }
    std::cout << "..use \"pileup\" format of reads to calculate BAF profiles\n";
    std::cout << "..Starting reading " << pileupPath << " to calculate BAF profiles\n";

    // zlib reads gzip members and plain text alike, so one reader serves both.
    errno = 0;
    gzFile in = gzopen(pileupPath.c_str(), "rb");
    if (in == nullptr && errno == ENOMEM) ravlex_out_of_memory(pileupPath.c_str());
    if (in == nullptr) {
        std::cerr << "Error: unable to open " << pileupPath << "\n";
        ravlex_exit(-1);
    }
    gzbuffer(in, 1 << 17);

    referenceMatch_ = ReferenceMatch();
    int SNPindex = 0;
    std::string currentChromosome = "azeaze";
    int nextPosition = 0;
    int chromosomeIndex = -1;

    std::vector<char> buffer(1 << 20);
    std::string partial;  // the start of a line that runs past the end of the buffer
    for (;;) {
        const int got = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (got <= 0) break;
        const char* at = buffer.data();
        const char* const end = at + got;
        while (at < end) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
            if (newline == nullptr) {
                partial.append(at, end);
                break;
            }
            std::string_view line(at, newline - at);
            if (!partial.empty()) {
                partial.append(at, newline);
                line = partial;
            }
            processPileUPLine(SNPindex, line, currentChromosome, nextPosition, minimalCoverage, chromosomeIndex);
            partial.clear();
            at = newline + 1;
        }
    }
    int err = Z_OK;
    const char* message = gzerror(in, &err);
    if (err == Z_MEM_ERROR) {
        gzclose(in);
        ravlex_out_of_memory(pileupPath.c_str());
    }
    if (err != Z_OK && err != Z_STREAM_END) {
        std::cerr << "Error: unable to read " << pileupPath << ": " << message << "\n";
        gzclose(in);
        ravlex_exit(-1);
    }
    gzclose(in);
    if (!partial.empty())  // a last line without its newline
        processPileUPLine(SNPindex, partial, currentChromosome, nextPosition, minimalCoverage, chromosomeIndex);
}

void SNPAssigner::processPileUPLine(int& SNPindex, std::string_view line, std::string& currentChromosome,
                                    int& nextPosition, int minimalCoverage, int& chromosomeIndex)
{
    if (line.empty() || line[0] == '#' || line[0] == '@') return;
    // Fields 1-5, cut as the read counting cuts a pileup line: a fifth field exists when
    // something follows the fourth TAB.
    std::string_view field[5];
    if (tab_fields(line, field, 5) < 5) return;

    if (field[0] != currentChromosome) {
        currentChromosome.assign(field[0].data(), field[0].size());
        std::string name = currentChromosome;
        processChrName(name);
        chromosomeIndex = findIndex(name);
        SNPindex = 0;
        nextPosition = chromosomeIndex >= 0 && chromosomes[chromosomeIndex].getSize() > 0
                           ? chromosomes[chromosomeIndex].getPositionAt(0)
                           : -1;
    }
    if (chromosomeIndex == -1) return;
    const ChromSNP& chr = chromosomes[chromosomeIndex];
    const int p = int_from_digits(field[1]);

    // A line at or before a SNP already passed: the pileup went back, so find the first SNP at
    // or after this position again rather than leaving its SNP unmatched.
    if (SNPindex > 0 && p <= chr.getPositionAt(SNPindex - 1)) {
        int lo = 0, hi = SNPindex - 1;
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (chr.getPositionAt(mid) < p)
                lo = mid + 1;
            else
                hi = mid;
        }
        SNPindex = lo;
        nextPosition = chr.getPositionAt(lo);
    }

    const auto evaluate = [&]() {
        const char snpReference = chr.getReferenceAt(SNPindex);
        const char pileupReference =
            field[2].empty() ? 'N' : static_cast<char>(std::toupper(static_cast<unsigned char>(field[2][0])));
        if (snpReference != 'N' && field[2].size() == 1 &&
            (pileupReference == 'A' || pileupReference == 'C' || pileupReference == 'G' || pileupReference == 'T')) {
            referenceMatch_.compared++;
            if (snpReference == pileupReference) referenceMatch_.agreed++;
        }
        addInfoFromAPileUp(int_from_digits(field[3]), minimalCoverage, chr.getNucleotideAt(SNPindex), chromosomeIndex,
                           SNPindex, nextPosition, field[4]);
    };
    // -1 means no SNP is left on this chromosome: a line at position -1 must not match it.
    if (nextPosition != -1 && p == nextPosition) {
        evaluate();
        return;
    }
    // SNPs without a pileup line keep what they have (-1 from the start); only the index moves.
    bool moved = false;
    while (nextPosition != -1 && nextPosition < p) {
        SNPindex++;
        nextPosition = SNPindex < chr.getSize() ? chr.getPositionAt(SNPindex) : -1;
        moved = true;
    }
    if (moved && nextPosition == p) evaluate();
}

float SNPAssigner::addInfoFromAPileUp(int depth, int minimalCoverage, char nucleotide, int chromosomeIndex,
                                      int& SNPindex, int& nextPosition, std::string_view bases)
{
    ChromSNP& chr = chromosomes[chromosomeIndex];
    float value = -1, status = -1;
    if (depth >= minimalCoverage) {
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(nucleotide)));
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(nucleotide)));
        long ref = 0, alt = 0;
        bool indel = false;
        for (size_t i = 0; i < bases.size(); i++) {
            const char c = bases[i];
            if (c == '^') {
                i++;  // the read's mapping quality, whatever character it happens to be
            } else if (c == '+' || c == '-') {
                indel = true;
                break;
            } else if (c == '.' || c == ',') {
                ref++;
            } else if (c == upper || c == lower) {
                alt++;
            }
        }
        if (!indel && ref + alt >= minimalCoverage) {
            if (ref + alt > depth) alt = depth - ref;
            // A reference count above the depth (a bases column that does not match its depth)
            // or nothing counted leaves the frequency undetermined instead of negative or 0/0.
            if (alt >= 0 && ref + alt > 0) {
                value = static_cast<float>(static_cast<double>(alt) / static_cast<double>(ref + alt));
                status = heterozygosity(static_cast<int>(alt), depth);
            }
        }
    }
    chr.setValueAt(SNPindex, value);
    chr.setStatusAt(SNPindex, status);
    SNPindex++;
    nextPosition = SNPindex < chr.getSize() ? chr.getPositionAt(SNPindex) : -1;
    return status > 0 ? value : -1;
}

namespace {

// P(X >= k) for X binomial with n trials of probability 0.01, 0 <= k <= n.
double atLeast(int k, int n) { return alglib::binomialcdistribution(k - 1, n, 0.01); }

// The least k in [0, n + 1] with P(X >= k) < level (n + 1 when there is none); the tail falls
// as k grows, so a binary search finds it.
int leastBelow(double level, int n)
{
    int lo = 0, hi = n + 1;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (atLeast(mid, n) < level)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

}  // namespace

float SNPAssigner::heterozygosity(int alt, int depth)
{
    // A pileup has few distinct depths: the two tail bounds of each are found once, which
    // gives the same verdicts as evaluating both tails at every position.
    if (depth > (1 << 16)) {
        if (atLeast(alt, depth) >= 0.05) return 0;
        return atLeast(depth - alt, depth) < 0.01 ? 0.5f : 0.0f;
    }
    if (thresholds.size() <= static_cast<size_t>(depth)) thresholds.resize(depth + 1);
    Thresholds& t = thresholds[depth];
    if (t.alt == 0) {
        t.alt = leastBelow(0.05, depth);
        t.rest = leastBelow(0.01, depth);
    }
    return alt >= t.alt && depth - alt >= t.rest ? 0.5f : 0.0f;
}
