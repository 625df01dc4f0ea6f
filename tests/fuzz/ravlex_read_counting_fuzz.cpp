// Fuzz target for the counting of text input lines: any line in any of the counted formats must
// count 0 or more reads into windows of the analysis, never crash, read outside a field or a
// profile, or count at a position no window holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ravlex/GenomeAnalyzer.h"

namespace {

class Analyzer : public GenomeAnalyzer {
public:
    Analyzer()
    {
        const char* names[] = {"1", "2", "X"};
        for (const char* name : names) {
            chromosomesInd_.emplace(name, static_cast<int>(chrCopyNumber_.size()));
            chrCopyNumber_.push_back(CNAssignerChr(100, 5000, name, 50));
        }
        windowSize_ = 100;
        step_ = 50;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* quiet = std::freopen("/dev/null", "w", stdout);  // "Reaching EOF" lines are noise here
    (void)quiet;
    if (size < 1) return 0;
    // Byte 0 picks one of the format and orientation pairs that have a rule; the rest is lines.
    static const char* const formats[][2] = {{"SAM", "0"},    {"sam", "FR"},          {"SAM", "RF"},
                                             {"eland", "FR"}, {"Eland", "RF"},        {"bowtie", "0"},
                                             {"pileup", "0"}, {"alnkit pileup", "FR"}};
    const auto& pick = formats[data[0] % (sizeof formats / sizeof formats[0])];
    Analyzer a;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const int reads = a.processRead(pick[0], pick[1], text.substr(start, end - start));
        if (reads < 0) std::abort();
        start = end;
    }
    return 0;
}
