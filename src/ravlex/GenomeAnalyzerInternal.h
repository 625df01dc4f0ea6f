#ifndef RAVLEX_GENOMEANALYZERINTERNAL_H
#define RAVLEX_GENOMEANALYZERINTERNAL_H

// What the source files of GenomeAnalyzer share: the file every table goes to disk through, the
// silent reading of a chromosome-length file, and two small questions about a chromosome's
// windows and name. Nothing else includes this header; the class is declared in GenomeAnalyzer.h.

#include <fstream>
#include <string>
#include <vector>

#include "ravlex/CNAssigner.h"

// One table on its way to disk: written into a temporary file beside its path and renamed over
// the path only once every byte is out, so a reader never meets half a table and a failed run
// leaves no table that looks complete. Defined in GenomeAnalyzerTables.cpp.
class table_file {
public:
    explicit table_file(const std::string& path);
    ~table_file();
    table_file(const table_file&) = delete;
    table_file& operator=(const table_file&) = delete;

    std::ostream& out() { return out_; }

    // True when the table is in place; otherwise removes the temporary file and prints why, or
    // with `why` given, leaves "<path>: <reason>" there instead.
    bool commit(std::string* why = nullptr);

private:
    std::string path_, temporary_, reason_;
    std::ofstream out_;
    // On the heap: a table is written from a frame of its own, and a stack that must grow by
    // the buffer where an address-space limit leaves no room ends the process with a fault,
    // where the heap says that memory ran out.
    std::vector<char> buffer_;
    bool done_ = false;
};

// The chromosomes of a chromosome-length file, into `names` and `lengths` (and, when given, each
// name as the file spells it into `spellings`). Returns true, or false with `error` holding the
// lines that say why; `error` stays empty when the file cannot be read. Prints nothing. Defined
// in GenomeAnalyzerCounting.cpp.
bool read_chromosome_lengths(const std::string& path, std::vector<std::string>& names, std::vector<int>& lengths,
                             std::string& error, std::vector<std::string>* spellings = nullptr);

// Whether a chromosome's name holds an X or a Y.
inline bool holds_x_or_y(const std::string& name)
{
    return name.find('X') != std::string::npos || name.find('Y') != std::string::npos;
}

// The ratio of window i; -1 past the ratio profile's end.
inline float ratio_at(const CNAssignerChr& chr, int i)
{
    return i < chr.getRatioLength() ? chr.getRatioAtBin(i) : -1.0f;
}

#endif
