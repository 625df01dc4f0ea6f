/*
 * Parses configuration text line by line into one flat map whose keys join section and key with a
 * slash, and lets lookups rebuild the same joined key. The path constructor hands its stream to
 * the stream constructor, so both read by the same rules. A separate list keeps the order of first
 * appearance, which the sorted map would lose.
 */
#include "ravlex/ConfigFile.h"

#include <fstream>

static const char* const kBlanks = " \t\r\n";

// Text made up of `set` characters alone, or empty, gives an empty string. With blanks as the set,
// "  a b " has first 2 and last 4, so three characters, "a b", come back.
std::string trim(const std::string& text, const std::string& set)
{
    const std::string::size_type first = text.find_first_not_of(set);
    if (first == std::string::npos) return std::string();
    const std::string::size_type last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

ConfigFile::ConfigFile(const std::string& path)
{
    std::ifstream in(path.c_str());
    if (in) *this = ConfigFile(in);
}

ConfigFile::ConfigFile(std::istream& in)
{
    std::string line;
    std::string section;
    bool first = true;
    while (std::getline(in, line)) {
        // An editor's UTF-8 byte-order mark is no part of the first line's text.
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        first = false;
        // A file written with CR LF line ends must read exactly like one with LF: without this,
        // a blank CR LF line would become an assignment of the empty key.
        if (!line.empty() && line[line.size() - 1] == '\r') line.erase(line.size() - 1);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const std::string::size_type close = line.find(']');
            // A header without a closing bracket takes the rest of the line as its name.
            section = trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1), kBlanks);
            continue;
        }
        // Only the first '=' splits the line, so "opt = a=b" stores "a=b" under opt.
        const std::string::size_type eq = line.find('=');
        std::string key;
        std::string value;
        if (eq == std::string::npos) {
            key = value = trim(line, kBlanks);
        } else {
            key = trim(line.substr(0, eq), kBlanks);
            value = trim(line.substr(eq + 1), kBlanks);
        }
        // The insertion flag is true for a new key only, so a repeated key replaces its value but
        // keeps its single place in keys_.
        if (content_.insert_or_assign(section + '/' + key, Munge(value)).second) keys_.emplace_back(section, key);
    }
}

const std::vector<std::pair<std::string, std::string>>& ConfigFile::Keys() const { return keys_; }

const Munge& ConfigFile::Value(const std::string& section, const std::string& key) const
{
    std::map<std::string, Munge>::const_iterator it = content_.find(section + '/' + key);
    if (it == content_.end()) throw "does not exist";
    return it->second;
}

Munge& ConfigFile::Value(const std::string& section, const std::string& key, double fallback)
{
    // emplace leaves an existing entry untouched, so the fallback counts only when the key is
    // absent.
    return content_.emplace(section + '/' + key, Munge(fallback)).first->second;
}

Munge& ConfigFile::Value(const std::string& section, const std::string& key, const std::string& fallback)
{
    return content_.emplace(section + '/' + key, Munge(fallback)).first->second;
}
