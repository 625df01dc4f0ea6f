#ifndef RAVLEX_CONFIGFILE_H
#define RAVLEX_CONFIGFILE_H

#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ravlex/Munge.h"

// The copy-number tool's configuration: "[section]" lines and "key = value" lines, read once into
// a table keyed "section/key". Lines whose first character is '#' or ';' are comments (only in
// column 1: "  # x" is an assignment of "# x" to itself); a line without '=' assigns its trimmed
// text to itself; a later assignment of the same key wins; keys before any section line go under
// "/key". A UTF-8 byte-order mark at the start of the file is passed over. Lookups are exact and
// case-sensitive. Not thread-safe when defaults are being recorded.
class ConfigFile {
public:
    // Reads the whole file. A file that cannot be opened gives an empty table, silently: the
    // caller checks the path itself before building the table.
    explicit ConfigFile(const std::string& path);
    // Reads the lines of `in` to its end, as the constructor above reads a file's. A caller that
    // has read the file already (a pipe can be read only once) hands its text over this way.
    explicit ConfigFile(std::istream& in);

    // The value of section/key. An absent key throws the C string "does not exist" (type
    // const char*); a present but empty value is a hit. The reference lives as long as the table.
    const Munge& Value(const std::string& section, const std::string& key) const;
    // The value of section/key, or, when absent, `fallback` recorded under section/key and then
    // returned, so a later plain lookup of the key finds it.
    Munge& Value(const std::string& section, const std::string& key, double fallback);
    Munge& Value(const std::string& section, const std::string& key, const std::string& fallback);

    // The section and key of every assignment the file held, each once, in the order of its
    // first line. Defaults recorded by lookups are not among them.
    const std::vector<std::pair<std::string, std::string>>& Keys() const;

private:
    std::map<std::string, Munge> content_;
    std::vector<std::pair<std::string, std::string>> keys_;
};

// A copy of `text` without the leading and trailing characters that belong to `set`.
std::string trim(const std::string& text, const std::string& set);

#endif
