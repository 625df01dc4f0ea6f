#include "ravlex/main_ravlex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ravlex/ConfigFile.h"
#include "ravlex/GenomeAnalyzer.h"
#include "ravlex/SNPAssigner.h"
#include "ravlex/Wrappers.h"

int nProcesses = 1;
int degree = 3;
int minCNAlength = 1;
double minMappabilityPerWindow = 0.85;
float minExpectedGC = 0.35f;
float maxExpectedGC = 0.55f;
bool intercept = false;
bool uniqueMatch = false;
int verbose = 0;

namespace {

void usage()
{
    std::cerr << "Usage:\n\n";
    std::cerr << "\t Corvane ravlex -conf <config file>\n\n\te.g. CNConfig.txt\n";
}

// Reads the command line: "-conf <file>" (or "--conf <file>") names the configuration; "-h" and
// "--help" ask for the usage; other words are passed over. Returns true with the path, or false
// after the usage on standard error (with getopt's line for an unknown option or one missing
// its argument). The options are matched whole: "-c" is no short form of "-conf".
bool parse_command_line(int argc, char* argv[], std::string& configPath)
{
    bool found = false;
    for (int i = 1; i < argc; i++) {
        const std::string word = argv[i];
        if (word == "-conf" || word == "--conf") {
            if (i + 1 == argc) {
                std::cerr << argv[0] << ": option '" << word << "' requires an argument\n";
                usage();
                return false;
            }
            if (!found) configPath = argv[i + 1];
            found = true;
            i++;
        } else if (word == "-h" || word == "--help") {
            usage();
            return false;
        } else if (word == "--") {
            break;
        } else if (word.size() > 1 && word[0] == '-') {
            if (word.size() == 2)
                std::cerr << argv[0] << ": invalid option -- '" << word[1] << "'\n";
            else
                std::cerr << argv[0] << ": unrecognized option '" << word << "'\n";
            usage();
            return false;
        }
    }
    if (!found) {
        std::cerr << "\n\t Need  CNConfig.properties file\n\n";
        usage();
    }
    return found;
}

// A configuration number taken as an integer: truncated toward zero, saturating at the int range
// (NaN reads as 0), so that no value converts out of range.
int as_int(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

std::string as_text(const Munge& m) { return static_cast<std::string>(m); }

// The number a configuration value holds: the whole text, blanks around it aside, written in
// decimal (a sign, digits with an optional point, an optional exponent) and finite. atof would
// take "abc" as 0 and "12abc" as 12, a setting the user never wrote; "nan", "inf" and hex
// numbers are no settings either.
bool config_number(const std::string& text, double& value)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    const std::string t = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    size_t i = 0;
    const auto digits = [&]() {
        const size_t from = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++;
        return i - from;
    };
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    size_t mantissa = digits();
    if (i < t.size() && t[i] == '.') {
        i++;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
        if (digits() == 0) return false;
    }
    if (i != t.size()) return false;
    value = std::strtod(t.c_str(), nullptr);
    return std::isfinite(value);
}

// A numeric value, once check_numbers has accepted it (an absent key reads its recorded default).
double as_number(const Munge& m)
{
    double v = 0;
    config_number(as_text(m), v);
    return v;
}

bool is_truth(const std::string& v) { return v == "1" || v == "TRUE" || v == "true" || v == "True"; }

// Every key some step of the run reads, as section and key. Lookups name their key by its
// key_id from this one list, so no key is read without being known here, and a key of the file
// that is not here is one the run would pass over in silence.
#define RAVLEX_CONFIG_KEYS(X)                                                                             \
    X(general, numberOfProcesses) X(general, minCNAlength) X(general, sex) X(general, breakPointThreshold) \
    X(general, degree) X(general, telocenromeric) X(general, contaminationAdjustment)                     \
    X(general, contamination) X(general, outputDir) X(general, chrFiles) X(general, step)                 \
    X(general, chrLenFile) X(general, window) X(general, forceGCcontentNormalization)                     \
    X(general, minMappabilityPerWindow) X(general, uniqueMatch) X(general, GCcontentProfile)              \
    X(general, intercept) X(general, ploidy) X(general, minExpectedGC) X(general, maxExpectedGC)          \
    X(general, breakPointType) X(sample, mateFile) X(sample, inputFormat) X(sample, mateOrientation)      \
    X(control, mateCopyNumberFile) X(control, mateFile) X(control, inputFormat)                           \
    X(control, mateOrientation) X(target, captureRegions) X(BAF, SNPfile) X(BAF, minimalCoveragePerPosition)

enum class key_id {
#define RAVLEX_KEY_ID(section, key) section##_##key,
    RAVLEX_CONFIG_KEYS(RAVLEX_KEY_ID)
#undef RAVLEX_KEY_ID
};

struct config_key {
    const char* section;
    const char* key;
};

const config_key kConfigKeys[] = {
#define RAVLEX_KEY_TEXT(section, key) {#section, #key},
    RAVLEX_CONFIG_KEYS(RAVLEX_KEY_TEXT)
#undef RAVLEX_KEY_TEXT
};

const config_key& key_of(key_id id) { return kConfigKeys[static_cast<size_t>(id)]; }

// The value of a key that must be there; an absent one throws as ConfigFile::Value does.
const Munge& value_of(const ConfigFile& config, key_id id)
{
    return config.Value(key_of(id).section, key_of(id).key);
}

// A text key with a default: its value, or the default, which is then recorded.
std::string text_or(ConfigFile& config, key_id id, const std::string& fallback)
{
    return as_text(config.Value(key_of(id).section, key_of(id).key, fallback));
}

// One warning line on standard error for each key of the file that no step reads (a misspelt
// "windwo" would otherwise leave the window at its default without a word). Lines of blanks
// alone are no keys.
void warn_unknown_keys(const ConfigFile& config)
{
    for (const auto& entry : config.Keys()) {
        // Named copies rather than structured bindings: a lambda may not capture those in C++17.
        const std::string& section = entry.first;
        const std::string& key = entry.second;
        if (key.empty() && as_text(config.Value(section, key)).empty()) continue;
        const bool known = std::any_of(std::begin(kConfigKeys), std::end(kConfigKeys), [&](const config_key& k) {
            return section == k.section && key == k.key;
        });
        if (known) continue;
        std::cerr << "Warning: unknown configuration key \"" << key << "\" ";
        if (section.empty())
            std::cerr << "outside any section";
        else
            std::cerr << "in section [" << section << "]";
        std::cerr << "; it is ignored\n";
    }
}

std::string upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of a key that may be absent: true and the value when present.
bool lookup(const ConfigFile& config, key_id id, std::string& value)
{
    try {
        value = as_text(value_of(config, id));
        return true;
    } catch (const char*) {
        return false;
    }
}

// A numeric key with a default: its value, or the default, which is then recorded.
double number_or(ConfigFile& config, key_id id, double fallback)
{
    return as_number(config.Value(key_of(id).section, key_of(id).key, fallback));
}

bool lookup_number(const ConfigFile& config, key_id id, double& value)
{
    try {
        value = as_number(value_of(config, id));
        return true;
    } catch (const char*) {
        return false;
    }
}

bool readable(const std::string& path)
{
    std::ifstream in(path);
    return static_cast<bool>(in);
}

// Whether two paths name one file.
bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return a == b || (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
                      sa.st_ino == sb.st_ino);
}

// Whether the count cache `cache` of `reads` still stands for counting them into windows of
// `window` bases every `step` (a window of 0: whatever windows it holds). A cache written before
// its reads file was last changed holds the counts of other reads; one of other windows would
// be analysed as if it had the configured ones. When it does not stand, one progress line says
// why. Reads that cannot be examined leave the cache standing: it is all there is to go on.
bool cache_stands(const std::string& cache, const std::string& reads, int window, int step)
{
    struct stat c, r;
    if (stat(cache.c_str(), &c) == 0 && stat(reads.c_str(), &r) == 0 &&
        (c.st_mtim.tv_sec < r.st_mtim.tv_sec ||
         (c.st_mtim.tv_sec == r.st_mtim.tv_sec && c.st_mtim.tv_nsec < r.st_mtim.tv_nsec))) {
        std::cout << "..not using the count file " << cache << ": it is older than " << reads << "\n";
        return false;
    }
    int cacheWindow, cacheStep;
    // A file without usable windows is left to the reader, which refuses it.
    if (window > 0 && GenomeAnalyzer::countFileWindows(cache, cacheWindow, cacheStep) &&
        (cacheWindow != window || cacheStep != step)) {
        std::cout << "..not using the count file " << cache << ": its windows are " << cacheWindow << " bases every "
                  << cacheStep << ", not " << window << " every " << step << "\n";
        return false;
    }
    return true;
}

// The last component of a path and the separator it was written with: a backslash when the
// path holds backslashes, a slash when it holds slashes.
std::string base_name(const std::string& path, char& separator)
{
    std::vector<std::string> pieces = split(path, '\\');
    separator = pieces.size() >= 2 ? '\\' : '/';
    std::string name = pieces.empty() ? std::string() : pieces.back();
    pieces = split(name, '/');
    if (pieces.size() >= 2) separator = '/';
    return pieces.empty() ? std::string() : pieces.back();
}

// Status of a run that stops on a configuration value it refuses, or on a normalisation that
// could not be done: never that of a success.
const int kRefused = 1;

// What a numeric key may hold: any number, or a whole one, from `least` to `most`, which is what
// `meaning` tells the user. Whole keys end at the int range, since a larger value would reach
// the run cut to it. Keys with checks and messages of their own (the threshold, the
// contamination) and numberOfProcesses, which any number serves, have no range here.
struct numeric_key {
    key_id id;
    bool whole;
    double least, most;
    const char* meaning;
};
const double kAny = HUGE_VAL;
const numeric_key kNumericKeys[] = {
    {key_id::general_numberOfProcesses, false, -kAny, kAny, nullptr},
    {key_id::general_minCNAlength, true, 1, INT_MAX, "a whole number from 1 to 2147483647"},
    {key_id::general_breakPointThreshold, false, -kAny, kAny, nullptr},
    {key_id::general_degree, true, 1, 10, "a whole number from 1 to 10"},
    {key_id::general_telocenromeric, true, 0, INT_MAX, "a whole number from 0 to 2147483647"},
    {key_id::general_contamination, false, -kAny, kAny, nullptr},
    {key_id::general_step, true, 1, INT_MAX, "-1 or a whole number from 1 to 2147483647"},
    {key_id::general_window, true, 1, INT_MAX, "a whole number from 1 to 2147483647"},
    {key_id::general_minMappabilityPerWindow, false, 0, 1, "a number from 0 to 1"},
    {key_id::general_intercept, true, 0, 1, "0 or 1"},
    {key_id::general_ploidy, true, 1, INT_MAX, "a whole number from 1 to 2147483647"},
    {key_id::general_minExpectedGC, false, 0, 1, "a number from 0 to 1"},
    {key_id::general_maxExpectedGC, false, 0, 1, "a number from 0 to 1"},
    {key_id::general_breakPointType, true, 0, 4, "a whole number from 0 to 4"},
    {key_id::BAF_minimalCoveragePerPosition, true, 0, INT_MAX, "a whole number from 0 to 2147483647"},
};

// The one line that refuses a value outside what its key means.
void refuse_value(key_id id, const char* meaning, const std::string& value)
{
    std::cerr << "Error: \"" << key_of(id).key << "\" of [" << key_of(id).section << "] must be " << meaning << ": "
              << value << "\n";
}

bool is_false_word(const std::string& v) { return v == "0" || v == "FALSE" || v == "false" || v == "False"; }

// The keys read as words, and whether a value is one of them: any other value would be read as
// "no" without a word.
struct word_key {
    key_id id;
    bool (*legal)(const std::string&);
    const char* meaning;
};
const word_key kWordKeys[] = {
    {key_id::general_forceGCcontentNormalization,
     [](const std::string& v) { return v == "2" || is_truth(v) || is_false_word(v); }, "0, 1 (or TRUE) or 2"},
    {key_id::general_contaminationAdjustment,
     [](const std::string& v) {
         const std::string l = lower(v);
         return l == "1" || l == "true" || l == "0" || l == "false";
     },
     "TRUE or FALSE"},
    {key_id::general_uniqueMatch, [](const std::string& v) { return is_truth(v) || is_false_word(v); },
     "TRUE or FALSE"},
};

// Refuses, before anything is counted, a numeric key whose value is no number ("Error:
// \"<key>\" must be a number: <value>") or lies outside its range, and a word key whose value is
// none of its words (refuse_value's line); false then. A step of -1 is the window.
bool check_numbers(const ConfigFile& config)
{
    for (const numeric_key& k : kNumericKeys) {
        std::string text;
        if (!lookup(config, k.id, text)) continue;
        double v;
        if (!config_number(text, v)) {
            std::cerr << "Error: \"" << key_of(k.id).key << "\" must be a number: " << text << "\n";
            return false;
        }
        const bool sameAsWindow = k.id == key_id::general_step && v == -1;
        if (!sameAsWindow && ((k.whole && std::floor(v) != v) || v < k.least || v > k.most)) {
            refuse_value(k.id, k.meaning, text);
            return false;
        }
    }
    for (const word_key& k : kWordKeys) {
        std::string text;
        if (lookup(config, k.id, text) && !k.legal(text)) {
            refuse_value(k.id, k.meaning, text);
            return false;
        }
    }
    return true;
}

// The spelling in which the counting knows the format `written`: itself when it is one, else
// its lower case when that is one ("Bam" is bam); empty when it names no format.
std::string format_name(const std::string& written)
{
    static const char* const kFormats[] = {"bam", "BAM", "sam", "SAM", "pileup", "alnkit pileup",
                                           "eland", "Eland", "bowtie", "Bowtie"};
    for (const std::string& name : {written, lower(written)})
        if (std::find(std::begin(kFormats), std::end(kFormats), name) != std::end(kFormats)) return name;
    return std::string();
}

// The format handed to the counting and the SNP step: the known spelling of the format
// written, or the text as written (for reads named .bam, which are read as BAM whatever it says).
std::string format_of(const std::string& written)
{
    const std::string name = format_name(written);
    return name.empty() ? written : name;
}

bool ends_with_bam(const std::string& path) { return path.size() >= 4 && path.compare(path.size() - 4, 4, ".bam") == 0; }

// Refuses, before anything is counted, an inputFormat that names no format the reads can be
// counted in: "Error: \"inputFormat\" of [<section>] must be ...: <value>" on standard error, and
// false. Left empty, or for reads in a file named .bam, the file's name decides.
bool check_formats(const ConfigFile& config)
{
    const struct {
        key_id format, reads;
    } sections[] = {{key_id::sample_inputFormat, key_id::sample_mateFile},
                    {key_id::control_inputFormat, key_id::control_mateFile}};
    for (const auto& s : sections) {
        std::string format, reads;
        if (!lookup(config, s.format, format) || format.empty() || !format_name(format).empty()) continue;
        if (lookup(config, s.reads, reads) && ends_with_bam(reads)) continue;
        std::cerr << "Error: \"inputFormat\" of [" << key_of(s.format).section
                  << "] must be SAM, BAM, pileup, eland or bowtie: " << format << "\n";
        return false;
    }
    return true;
}

// Checks bytes as UTF-8 text without NUL bytes, chunk by chunk: a character may run across
// chunks. Overlong forms, surrogates and values past U+10FFFF are no text either.
class text_check {
public:
    // False, with `reason`, at the first byte that is no text.
    bool take(const unsigned char* bytes, size_t n, std::string& reason)
    {
        for (size_t i = 0; i < n; i++, offset_++) {
            const unsigned char b = bytes[i];
            if (need_ > 0) {
                if (b < low_ || b > high_) return bad(reason);
                low_ = 0x80, high_ = 0xBF;
                need_--;
                continue;
            }
            if (b == 0) {
                reason = "a NUL byte at offset " + std::to_string(offset_);
                return false;
            }
            if (b < 0x80) continue;
            start_ = offset_;
            if (b >= 0xC2 && b <= 0xDF) {
                need_ = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                need_ = 2;
                if (b == 0xE0) low_ = 0xA0;
                if (b == 0xED) high_ = 0x9F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                need_ = 3;
                if (b == 0xF0) low_ = 0x90;
                if (b == 0xF4) high_ = 0x8F;
            } else {
                return bad(reason);
            }
        }
        return true;
    }
    // False, with `reason`, when the bytes ended inside a character.
    bool finish(std::string& reason) { return need_ == 0 || bad(reason); }

private:
    bool bad(std::string& reason)
    {
        reason = "bytes that are no UTF-8 text at offset " + std::to_string(need_ > 0 ? start_ : offset_);
        return false;
    }
    long offset_ = 0, start_ = 0;
    int need_ = 0;
    unsigned char low_ = 0x80, high_ = 0xBF;
};

enum class config_state { usable, missing, unreadable, not_text };

// Whether the configuration file can be read to its end and holds text; `reason` says why not.
// A BAM file named by mistake is found at its first bytes, not read whole.
config_state examine_config(const std::string& path, std::string& reason)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        const int error = errno;
        reason = std::strerror(error);
        return error == ENOENT || error == ENOTDIR ? config_state::missing : config_state::unreadable;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        reason = std::strerror(EISDIR);
        return config_state::unreadable;
    }
    text_check text;
    bool isText = true;
    unsigned char buffer[4096];
    size_t n;
    while (isText && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) isText = text.take(buffer, n, reason);
    const int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (error) {
        reason = std::strerror(error);
        return config_state::unreadable;
    }
    return isText && text.finish(reason) ? config_state::usable : config_state::not_text;
}

// The number of SNP positions the assigner holds.
long snp_count(const SNPAssigner& snps)
{
    long n = 0;
    for (int i = 0; i < snps.getNumberOfChromosomes(); i++) n += snps.SNP_atChr(i).getSize();
    return n;
}

// Re-reads the expected GC range; a missing key leaves the value as it is.
void read_expected_gc(const ConfigFile& config)
{
    double v;
    if (lookup_number(config, key_id::general_minExpectedGC, v)) minExpectedGC = static_cast<float>(v);
    if (lookup_number(config, key_id::general_maxExpectedGC, v)) maxExpectedGC = static_cast<float>(v);
}

int run(const std::string& configPath)
{
    ConfigFile config(configPath);
    warn_unknown_keys(config);
    if (!check_numbers(config) || !check_formats(config)) return kRefused;

    nProcesses = as_int(number_or(config, key_id::general_numberOfProcesses, 1));
    if (nProcesses >= 2) {
        std::cout << "..can not run " << nProcesses << " processes\t";
        std::cout << "..Using only 1\n";
        nProcesses = 1;
    } else {
        std::cout << "..Using " << nProcesses << " process(es)\n";
    }
    minCNAlength = as_int(number_or(config, key_id::general_minCNAlength, 1));
    std::cout << "..Minimum Aberration length in window units " << minCNAlength << "\n";

    const std::string sex = upper(text_or(config, key_id::general_sex, "NA"));
    if (sex != "XX" && sex != "XY") {
        std::cerr << "Error: \"sex\" can be either XX or XY\n";
        return kRefused;
    }
    const double breakPointThreshold = number_or(config, key_id::general_breakPointThreshold, 0.8);
    if (breakPointThreshold < 0) {
        std::cerr << "\n\n\t Ooopsy daisy: negative thresholds !! \n\n";
        std::cerr << "\n\tI  breakpoint threshold  (default values = 0.8) \n";
        return kRefused;
    }
    degree = as_int(number_or(config, key_id::general_degree, 3));
    int flank = as_int(number_or(config, key_id::general_telocenromeric, 0));
    std::cout << "..flanking  set to " << flank << "\n";

    const std::string adjustment = lower(text_or(config, key_id::general_contaminationAdjustment, "false"));
    const bool contaminationAdjustment = adjustment == "1" || adjustment == "true";
    float contamination = static_cast<float>(number_or(config, key_id::general_contamination, 0));
    if (contamination > 0) {
        if (!contaminationAdjustment) {
            std::cerr << "..set mosaicAdjustment=TRUE if you want to use \"mosaic=...\"\n";
            return kRefused;
        }
        if (contamination > 100) {
            std::cerr << "..mosaic percentage should not be greater than 100%\n";
            return kRefused;
        }
        if (contamination > 1) contamination /= 100;
        // A share of 1 (or 100 %) leaves no tumour cells to measure.
        if (!(contamination < 1)) {
            refuse_value(key_id::general_contamination, "a fraction below 1 or a percentage below 100",
                         text_or(config, key_id::general_contamination, ""));
            return kRefused;
        }
        std::cout << "..mosaic percentage set to:\t" << 100 * contamination << "%\n";
    }
    if (contamination < 0) {
        std::cerr << "..mosaic  percentage  should be a positive\n";
        return kRefused;
    }
    if (contamination == 0 && contaminationAdjustment) {
        std::cerr << "..set mosaicAdjustment=FALSE if you don't want to use \"mosaic=...\" \n";
        return kRefused;
    }

    std::string outputDir = text_or(config, key_id::general_outputDir, ".");
    const std::string chrFiles = text_or(config, key_id::general_chrFiles, "");
    const std::string sampleFile = text_or(config, key_id::sample_mateFile, "");
    if (sampleFile.empty()) {
        std::cerr << "Sample name not found.." << std::endl;
        return -1;
    }
    std::cout << "..Sample file:\t" << sampleFile << "\n";
    const std::string sampleFormatText = text_or(config, key_id::sample_inputFormat, "");
    std::cout << "..Sample input format:\t" << sampleFormatText << "\n";
    const std::string sampleFormat = format_of(sampleFormatText);
    std::string copyNumberFile = text_or(config, key_id::control_mateCopyNumberFile, "");
    // Without a pre-counted file the control's reads must be named.
    if (copyNumberFile.empty() && !lookup(config, key_id::control_mateFile, copyNumberFile)) {
        std::cerr << "Error: the configuration has no control/mateFile\n";
        return kRefused;
    }
    std::cout << "..Reference sample file with pre-calculated copy numbers:\t" << copyNumberFile << "\n";
    const std::string controlFormatText = text_or(config, key_id::control_inputFormat, "");
    std::cout << "..Input format for the Refrence sample file:\t" << controlFormatText << "\n";
    const std::string controlFormat = format_of(controlFormatText);

    char separator;
    const std::string baseName = base_name(sampleFile, separator);
    if (!outputDir.empty() && outputDir.back() != '/' && outputDir.back() != '\\') outputDir += separator;
    const std::string prefix = outputDir + baseName;

    const int step = as_int(number_or(config, key_id::general_step, -1));
    std::cout << "..Step:\t" << step << "\n";

    // Found missing before hours of counting, not after them.
    double ploidyValue;
    if (!lookup_number(config, key_id::general_ploidy, ploidyValue)) {
        std::cerr << "need to know the genome ploidy.. ";
        return -1;
    }

    // The sample analyzer lives for the run; so does the control's.
    std::unique_ptr<GenomeAnalyzer> sample(new GenomeAnalyzer());
    if (step != -1) sample->setStep(step);
    std::string chrLenFile;
    // The sample's cache is looked for beside the sample file and where this run writes it. It
    // must hold the configured windows (any, when no window is configured).
    double windowValue = 0;
    const int wantedWindow = lookup_number(config, key_id::general_window, windowValue) ? as_int(windowValue) : 0;
    const int wantedStep = step == -1 ? wantedWindow : step;
    const std::string sampleCaches[] = {sampleFile + "_sample.cpn", prefix + "_sample.cpn"};
    std::string sampleCache;
    for (const std::string& cache : sampleCaches) {
        if (&cache != &sampleCaches[0] && same_file(cache, sampleCaches[0])) continue;
        if (readable(cache) && cache_stands(cache, sampleFile, wantedWindow, wantedStep)) {
            sampleCache = cache;
            break;
        }
    }
    if (!sampleCache.empty()) {
        sample->getCN(sampleCache);
    } else {
        chrLenFile = text_or(config, key_id::general_chrLenFile, "");
        const std::string orientation = text_or(config, key_id::sample_mateOrientation, "");
        std::string windowText;
        if (!lookup(config, key_id::general_window, windowText))
            std::cerr << "Warning: no \"window\" is given; every window is 1 base long\n";
        const int window = as_int(number_or(config, key_id::general_window, 1));
        if (chrLenFile.empty()) {
            std::cerr << "need a file with chr lengths\n";
            return -1;
        }
        sample->getCN(sampleFile, sampleFormat, orientation, chrLenFile, window, step);
        if (!sample->writeCN(prefix + "_sample.cpn")) return 1;
    }
    std::cout << "..Window size:\t" << sample->getWindowSize() << "\n";
    const int effectiveStep = step == -1 ? sample->getWindowSize() : step;
    sample->setSex(sex);

    GenomeAnalyzer control;
    const std::string controlFile = text_or(config, key_id::control_mateFile, "");
    if (controlFile.empty()) {
        std::cerr << "Control name not found.." << std::endl;
        return -1;
    }
    const std::string controlCache = controlFile + "_ref.cpn";
    if (readable(controlCache) && cache_stands(controlCache, controlFile, sample->getWindowSize(), effectiveStep)) {
        control.getCN(controlCache);
    } else {
        const std::string orientation = text_or(config, key_id::control_mateOrientation, "");
        chrLenFile = text_or(config, key_id::general_chrLenFile, "");
        control.getCN(controlFile, controlFormat, orientation, chrLenFile, sample->getWindowSize(), effectiveStep);
        if (!control.writeCN(controlCache)) return 1;
    }
    control.setSex(sex);

    bool captureMode = false;
    std::string captureFile;
    if (lookup(config, key_id::target_captureRegions, captureFile)) {
        std::cout << ".. regions from " << captureFile << "\n";
        minMappabilityPerWindow = 0;
        const long shortest = sample->focusOnCapture(captureFile);
        if (shortest < flank) {
            flank = static_cast<int>(shortest);
            std::cout << "..telocenromeric set to " << shortest << " since it is a minimal capture region\n";
        }
        control.focusOnCapture(captureFile);
        captureMode = true;
    }

    // The SNP positions are read here, not after the segmentation, so that a file without any
    // runs as no SNP file would: without the GC step it forces and without allele frequencies.
    std::string snpFile;
    std::unique_ptr<SNPAssigner> snps;
    if (lookup(config, key_id::BAF_SNPfile, snpFile)) {
        snps.reset(new SNPAssigner(snpFile));
        if (snp_count(*snps) == 0) {
            std::cerr << "Warning: the SNP file " << snpFile << " holds no SNPs; going on without allele frequencies\n";
            snps.reset();
        }
    }
    const bool snpMode = snps != nullptr;
    if (snpMode && !captureMode) std::cout << "..will use GC-content to normalize read count for the reference sample\n";

    int forceGC = 0;
    std::string force;
    if (lookup(config, key_id::general_forceGCcontentNormalization, force)) {
        forceGC = force == "2" ? 2 : is_truth(force) ? 1 : 0;
    } else if (!snpMode || captureMode) {
        std::cout << ".. not using GC-content nor mappability to normalize Read Count\n";
    }

    const std::string gcProfileInUse = outputDir + "GC_profile.cnp";
    if ((forceGC != 0 || snpMode) && !captureMode) {
        std::cout << "..using GC-content to normalize the profile\n";
        double mappability;
        if (lookup_number(config, key_id::general_minMappabilityPerWindow, mappability)) {
            minMappabilityPerWindow = mappability;
            std::cout << "..Using the minimal mappability of: " << mappability << "\n";
        } else {
            std::cout << "..Using the default minimal mappability value of " << minMappabilityPerWindow << "\n";
        }
        std::string unique;
        if (lookup(config, key_id::general_uniqueMatch, unique)) {
            uniqueMatch = is_truth(unique);
        } else {
            uniqueMatch = false;
            std::cout << "..Parameter uniqueMatch was set FALSE\n";
        }
        bool usable = false;
        std::string gcFile;
        if (lookup(config, key_id::general_GCcontentProfile, gcFile)) {
            if (sample->readCGprofile(gcFile) != effectiveStep)
                std::cerr << "Error: incorrect window size in the GC-content.Calculate from sequence first \n";
            else
                usable = true;
        }
        if (!usable) {
            if (chrFiles.empty()) {
                std::cerr << ".. needs \"chrFiles\" to calculate GC..";
                std::cerr << "Please provide the Folder with fasta sequences - chrFiles!!!";
                return kRefused;
            }
            sample->fillCGprofile(chrFiles);
            if (!sample->printCGprofile(outputDir + "GC_profile.cpn")) return 1;
        }
        if (!sample->printCGprofile(gcProfileInUse)) return 1;
    }
    if ((forceGC == 1 || snpMode) && !captureMode) {
        std::cout << ".. GC-content normalization for the reference sample \n";
        control.readCGprofile(gcProfileInUse);
    }

    double interceptValue;
    intercept = lookup_number(config, key_id::general_intercept, interceptValue) && as_int(interceptValue) != 0;
    if (sample->getWindowSize() != control.getWindowSize()) {
        std::cerr << "\nError: the window length is different for sample and refernce  data\n\t!\n\n";
        return -1;
    }
    sample->setPloidy(iround(static_cast<float>(ploidyValue)));

    const auto referenceAtPloidyTwo = [&control](const char* message) {
        control.setPloidy(2);
        std::cout << message << 2 << "\n";
    };
    // A fit that fails has said so; every table after it would be without meaning.
    if (captureMode) {
        if (!sample->calculateRatio(control, degree, intercept)) return kRefused;
        // The control gets no ratios of its own here; in SNP mode it is segmented, so (unless GC
        // normalisation is forced) it is taken as normal wherever it has reads and sequence.
        if (snpMode && forceGC != 1) {
            referenceAtPloidyTwo("..ploidy for the reference sample  ");
            control.setAllNormal();
        }
    } else if (forceGC == 0 && !snpMode) {
        if (!sample->calculateRatio(control, degree, intercept)) return kRefused;
    } else if (forceGC == 0) {
        intercept = true;
        referenceAtPloidyTwo(".. ploidy for the reference genome  ");
        read_expected_gc(config);
        if (!sample->calculateRatioUsingCG(degree, intercept, minExpectedGC, maxExpectedGC)) return kRefused;
        if (!control.calculateRatioUsingCG(degree, intercept, minExpectedGC, maxExpectedGC)) return kRefused;
    } else if (forceGC == 2) {
        if (!sample->calculateRatio(control, degree, intercept)) return kRefused;
        read_expected_gc(config);
        if (!sample->recalculateRatioUsingCG(8, intercept, minExpectedGC, maxExpectedGC)) return kRefused;
        if (snpMode) {
            intercept = true;
            referenceAtPloidyTwo(".. ploidy for the reference genome  ");
            read_expected_gc(config);
            if (!control.calculateRatioUsingCG(degree, intercept, minExpectedGC, maxExpectedGC)) return kRefused;
        }
    } else {
        intercept = lookup_number(config, key_id::general_intercept, interceptValue) ? as_int(interceptValue) != 0 : true;
        sample->setPloidy(iround(static_cast<float>(as_number(value_of(config, key_id::general_ploidy)))));
        referenceAtPloidyTwo("..Set ploidy for the reference  equal to ");
        read_expected_gc(config);
        std::cout << "..minimum expected GC-content (general parameter \"minExpectedGC\")  " << minExpectedGC << "\n";
        std::cout << "..maximum expected GC-content (general parameter \"maxExpectedGC\")  " << maxExpectedGC << "\n";
        if (!sample->calculateRatioUsingCG(degree, intercept, minExpectedGC, maxExpectedGC)) return kRefused;
        if (!control.calculateRatioUsingCG(degree, intercept, minExpectedGC, maxExpectedGC)) return kRefused;
        sample->calculateRatioUsingCG(control);
    }
    std::cout << ".. normalization -> done\n";

    double typeValue;
    const int breakPointType = lookup_number(config, key_id::general_breakPointType, typeValue) ? as_int(typeValue) : 2;
    if (contamination > 0) {
        std::cout << "..Recalculating copy number profiles using known value of mosaicism :\n";
        std::cout << ".." << 100 * contamination << "%\n";
        sample->recalculateRatio(contamination);
        sample->setNormalContamination(contamination);
    }
    sample->calculateBreakpoints(breakPointThreshold, breakPointType);
    if (snpMode) control.calculateBreakpoints(breakPointThreshold, breakPointType);
    std::cout << "..calculate medians \n";
    sample->calculateCopyNumberMedians(minCNAlength);
    sample->recalcFlanks(flank, 3);
    sample->calculateCopyNumberProbs_and_genomeLength(breakPointType);

    if (snpMode) {
        // The control's SNPs as read from the file, before the sample's pileup fills them.
        SNPAssigner controlSnps(*snps);
        double coverage = 0;
        int minimalCoverage = 0;
        if (lookup_number(config, key_id::BAF_minimalCoveragePerPosition, coverage)) {
            minimalCoverage = iround(static_cast<float>(coverage));
            std::cout << "..will a threshold of " << minimalCoverage << " read(s) per SNP position \n";
        }
        snps->assignValues(sampleFile, sampleFormat, minimalCoverage);
        std::cout << "..Adding BAF \n";
        sample->addBAFinfo(*snps);
        std::cout << "..Recalculate breakpoints using BAF \n";
        sample->calculateBAFBreakpoints(0.8, breakPointType);
        std::cout << "..Recalculate median values\n";
        sample->calculateCopyNumberMedians(minCNAlength);
        std::cout << "..Recalculating copy numbers\n";
        sample->calculateCopyNumberProbs_and_genomeLength(breakPointType);
        if (!sample->printBAF(prefix + "_ASCN.txt", *snps)) return 1;

        controlSnps.assignValues(controlFile, controlFormat, minimalCoverage);
        std::cout << "..Adding BAF for reference sample \n";
        control.addBAFinfo(controlSnps);
        std::cout << "..Recalculate breakpoints using BAF\n";
        control.calculateBAFBreakpoints(0.8, breakPointType);
        std::cout << "..Recalculate median values\n";
        control.calculateCopyNumberMedians(minCNAlength);
        std::cout << "..Recalculating  copy numbers\n";
        control.calculateCopyNumberProbs_and_genomeLength(breakPointType);

        sample->calculateSomaticCNVs(control.getCNVs(), control.getPloidy());
        if (!control.printBAF(prefix + "_normal_BAF.txt", controlSnps)) return 1;
        if (!control.printRatio(prefix + "_normal_ratio.txt")) return 1;
        if (!control.printCNVs(prefix + "_normal_Aberrs")) return 1;
    }

    if (!sample->printRatio(prefix + "_ratio.txt")) return 1;
    if (!sample->printCNVs(prefix + "_Aberrs")) return 1;
    return 0;
}

}  // namespace

void help() { usage(); }

int main_ravlex(int argc, char* argv[])
{
    // A command line that names no configuration is a mistake, not a run: status 1, and nothing
    // on standard output.
    std::string configPath;
    if (!parse_command_line(argc, argv, configPath)) return 1;
    std::cout << "Ostrel : calling aberrations  and copy number \n";
    std::string reason;
    switch (examine_config(configPath, reason)) {
    case config_state::usable: break;
    case config_state::missing:
        std::cerr << "\n\tDid  not find configuration file ..  " << configPath << "\n\n";
        return -1;
    case config_state::unreadable:
        std::cerr << "Error: cannot read the configuration file " << configPath << ": " << reason << "\n";
        return kRefused;
    case config_state::not_text:
        std::cerr << "Error: the configuration file " << configPath << " is not a text file: " << reason << "\n";
        return kRefused;
    }
    const int status = run(configPath);
    std::cout.flush();
    return status;
}
