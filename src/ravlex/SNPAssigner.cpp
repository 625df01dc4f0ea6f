#include "ravlex/SNPAssigner.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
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

bool SNPAssigner::holdsSNPs(const std::string& path)
{
    std::ifstream file(path.c_str());
    std::string line;
    std::vector<std::string> fields;
    while (std::getline(file, line)) {
        fields.clear();
        split(line, '\t', fields);
        if (fields.size() >= 5 && SNPposition::alternativeAllele(fields[2], fields[3], fields[4]) != 0) return true;
    }
    return false;
}

std::set<std::string> SNPAssigner::listedChromosomes(const std::string& path)
{
    std::set<std::string> names = {"1"};
    std::ifstream file(path.c_str());
    std::string line, name;
    while (std::getline(file, line)) {
        // As the constructor splits a line: five fields at least (an empty piece after the last
        // tab is none), the first its chromosome.
        const long tabs = std::count(line.begin(), line.end(), '\t');
        if (tabs < 4 || (tabs == 4 && line.back() == '\t')) continue;
        name.assign(line, 0, line.find('\t'));
        processChrName(name);
        names.insert(name);
    }
    return names;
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
    gzFile in = gzopen(pileupPath.c_str(), "rb");
    if (in == nullptr) {
        std::cerr << "Error: unable to open " << pileupPath << "\n";
        ravlex_exit(-1);
    }
    gzbuffer(in, 1 << 17);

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
