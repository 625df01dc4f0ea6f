#ifndef CORVANE_TESTS_CLI_RAVLEX_FIXTURE_H
#define CORVANE_TESTS_CLI_RAVLEX_FIXTURE_H

// A generated tumour/normal pair (tests/tools/gen_cnv_pair) and configuration files for runs of
// the copy-number tool as a process.

#include <dirent.h>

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

// Generates the pair into `dir` with the generator's options `args`; aborts when it fails.
inline void generate_pair(const std::string& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"-o", dir};
    all.insert(all.end(), args.begin(), args.end());
    const cli_result r = cli_run_program(std::string(CORVANE_TOOLS_BIN) + "/gen_cnv_pair", all);
    if (r.status != 0) {
        std::fprintf(stderr, "gen_cnv_pair failed: %s\n", r.err.c_str());
        std::abort();
    }
}

// A configuration: "section/key" -> value, written section by section. A value of "<drop>"
// leaves the key out.
using config_values = std::map<std::string, std::string>;

inline std::string config_text(const config_values& values)
{
    std::map<std::string, std::string> sections;
    for (const auto& [key, value] : values) {
        if (value == "<drop>") continue;
        const size_t slash = key.find('/');
        sections[key.substr(0, slash)] += key.substr(slash + 1) + " = " + value + "\n";
    }
    std::string text;
    for (const auto& [section, lines] : sections) text += "[" + section + "]\n" + lines + "\n";
    return text;
}

// `base` with `changes` applied on top.
inline config_values with(config_values base, const config_values& changes)
{
    for (const auto& [key, value] : changes) base[key] = value;
    return base;
}

// Writes the configuration to `path` and runs "Corvane ravlex -conf path" in `cwd`.
inline cli_result run_ravlex(const std::string& path, const config_values& values,
                             const std::string& cwd = std::string())
{
    write_file(path, config_text(values));
    return cli_run({"ravlex", "-conf", path}, std::string(), cwd);
}

// The rows of a tab-separated table, each split into its fields.
inline std::vector<std::vector<std::string>> table_rows(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::string field;
        std::istringstream fields(line);
        while (std::getline(fields, field, '\t')) f.push_back(field);
        rows.push_back(f);
    }
    return rows;
}

// The names in a folder, sorted, without "." and "..".
inline std::vector<std::string> folder_names(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline bool file_exists(const std::string& path)
{
    std::ifstream in(path);
    return static_cast<bool>(in);
}

#endif
