#include "ravlex/RunOptions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ravlex/ConfigFile.h"
#include "ravlex/Wrappers.h"

namespace {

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
// The list is laid out by hand, a few keys a line: the formatter reads the X(...) calls as one
// expression and would stair-step them one indent deeper a line.
// clang-format off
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
// clang-format on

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
const Munge& value_of(const ConfigFile& config, key_id id) { return config.Value(key_of(id).section, key_of(id).key); }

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
        const bool known = std::any_of(std::begin(kConfigKeys), std::end(kConfigKeys),
                                       [&](const config_key& k) { return section == k.section && key == k.key; });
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

// Status of a run that stops on a configuration value it refuses: never that of a success.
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
    // Every window tries each copy number up to twice the ploidy in every refinement of the fits,
    // and the normal genotype is spelt with ploidy letters: far below the int range (where twice
    // the ploidy overflows) a run would not end. No genome comes near a thousand copies.
    {key_id::general_ploidy, true, 1, 1000, "a whole number from 1 to 1000"},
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

// Refuses, before anything is counted, a minExpectedGC above maxExpectedGC (either as given, or
// its default): the two bound the GC range the fit starts from, and bounds written the wrong
// way round say the user meant something else; false then.
bool check_gc_range(const ConfigFile& config)
{
    double least = 0.35, most = 0.55;
    std::string leastText = "0.35", mostText = "0.55";
    if (lookup(config, key_id::general_minExpectedGC, leastText)) config_number(leastText, least);
    if (lookup(config, key_id::general_maxExpectedGC, mostText)) config_number(mostText, most);
    // Compared as the fits take them.
    if (static_cast<float>(least) <= static_cast<float>(most)) return true;
    refuse_value(key_id::general_minExpectedGC, ("at most maxExpectedGC (" + mostText + ")").c_str(), leastText);
    return false;
}

// The spelling in which the counting knows the format `written`: itself when it is one, else
// its lower case when that is one ("Bam" is bam); empty when it names no format.
std::string format_name(const std::string& written)
{
    static const char* const kFormats[] = {"bam",           "BAM",   "sam",   "SAM",    "pileup",
                                           "alnkit pileup", "eland", "Eland", "bowtie", "Bowtie"};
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

bool ends_with_bam(const std::string& path)
{
    return path.size() >= 4 && path.compare(path.size() - 4, 4, ".bam") == 0;
}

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

// Whether the configuration file can be read to its end and holds text, with the text it holds;
// `reason` says why not. A BAM file named by mistake is found at its first bytes, not read whole.
// The file is read here once and never opened again: a pipe (-conf <(...)) or a named pipe gives
// its bytes to one reader only, and a second open of a named pipe waits for a writer that never
// comes.
config_state examine_config(const std::string& path, std::string& content, std::string& reason)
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
    while (isText && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        isText = text.take(buffer, n, reason);
        content.append(reinterpret_cast<const char*>(buffer), n);
    }
    const int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (error) {
        reason = std::strerror(error);
        return config_state::unreadable;
    }
    return isText && text.finish(reason) ? config_state::usable : config_state::not_text;
}

// The keys the later stages use; the lines about them are written where those stages run.
void read_later(ConfigFile& config, RunOptions& o)
{
    double v;
    std::string text;
    if (lookup_number(config, key_id::general_window, v)) o.window = int_from_double(v);
    o.chrLenFile = text_or(config, key_id::general_chrLenFile, "");
    o.sampleOrientation = text_or(config, key_id::sample_mateOrientation, "");
    o.controlFile = text_or(config, key_id::control_mateFile, "");
    char separator;
    o.controlPrefix = o.outputDir + base_name(o.controlFile, separator);
    o.controlOrientation = text_or(config, key_id::control_mateOrientation, "");
    if (lookup(config, key_id::target_captureRegions, text)) o.captureRegions = text;
    if (lookup(config, key_id::BAF_SNPfile, text)) o.snpFile = text;
    if (lookup(config, key_id::general_forceGCcontentNormalization, text))
        o.forceGC = text == "2" ? 2 : is_truth(text) ? 1 : 0;
    if (lookup_number(config, key_id::general_minMappabilityPerWindow, v)) o.minMappabilityPerWindow = v;
    if (lookup(config, key_id::general_uniqueMatch, text)) o.uniqueMatch = is_truth(text);
    if (lookup(config, key_id::general_GCcontentProfile, text)) o.gcProfile = text;
    if (lookup_number(config, key_id::general_intercept, v)) o.intercept = int_from_double(v) != 0;
    if (lookup_number(config, key_id::general_minExpectedGC, v)) o.minExpectedGC = static_cast<float>(v);
    if (lookup_number(config, key_id::general_maxExpectedGC, v)) o.maxExpectedGC = static_cast<float>(v);
    if (lookup_number(config, key_id::general_breakPointType, v))
        o.breakPointType = static_cast<break_point_type>(int_from_double(v));
    if (lookup_number(config, key_id::BAF_minimalCoveragePerPosition, v))
        o.minimalCoveragePerPosition = iround(static_cast<float>(v));
}

// The files of a run and the keys read after them, as read_start reads them.
bool read_files(ConfigFile& config, RunOptions& o, int& status)
{
    o.outputDir = text_or(config, key_id::general_outputDir, ".");
    o.chrFiles = text_or(config, key_id::general_chrFiles, "");
    o.sampleFile = text_or(config, key_id::sample_mateFile, "");
    if (o.sampleFile.empty()) {
        std::cerr << "Sample name not found.." << std::endl;
        status = -1;
        return false;
    }
    std::cout << "..Sample file:\t" << o.sampleFile << "\n";
    const std::string sampleFormat = text_or(config, key_id::sample_inputFormat, "");
    std::cout << "..Sample input format:\t" << sampleFormat << "\n";
    o.sampleFormat = format_of(sampleFormat);
    std::string copyNumberFile = text_or(config, key_id::control_mateCopyNumberFile, "");
    // Without a pre-counted file the control's reads must be named.
    if (copyNumberFile.empty() && !lookup(config, key_id::control_mateFile, copyNumberFile)) {
        std::cerr << "Error: the configuration has no control/mateFile\n";
        status = kRefused;
        return false;
    }
    std::cout << "..Reference sample file with pre-calculated copy numbers:\t" << copyNumberFile << "\n";
    const std::string controlFormat = text_or(config, key_id::control_inputFormat, "");
    std::cout << "..Input format for the Refrence sample file:\t" << controlFormat << "\n";
    o.controlFormat = format_of(controlFormat);

    char separator;
    const std::string baseName = base_name(o.sampleFile, separator);
    if (!o.outputDir.empty() && o.outputDir.back() != '/' && o.outputDir.back() != '\\') o.outputDir += separator;
    o.prefix = o.outputDir + baseName;

    o.step = int_from_double(number_or(config, key_id::general_step, -1));
    std::cout << "..Step:\t" << o.step << "\n";
    // Found missing before hours of counting, not after them.
    double ploidy;
    if (!lookup_number(config, key_id::general_ploidy, ploidy)) {
        std::cerr << "need to know the genome ploidy.. ";
        status = -1;
        return false;
    }
    o.ploidy = iround(static_cast<float>(ploidy));
    read_later(config, o);
    return true;
}

// Reads the keys a run's start reads, in its order, with the lines it writes, into `o`; false
// with `status` at the first it refuses.
bool read_start(ConfigFile& config, RunOptions& o, int& status)
{
    status = kRefused;
    const int processes = int_from_double(number_or(config, key_id::general_numberOfProcesses, 1));
    if (processes >= 2) {
        std::cout << "..can not run " << processes << " processes\t";
        std::cout << "..Using only 1\n";
    } else {
        std::cout << "..Using " << processes << " process(es)\n";
    }
    o.minCNAlength = int_from_double(number_or(config, key_id::general_minCNAlength, 1));
    std::cout << "..Minimum Aberration length in window units " << o.minCNAlength << "\n";

    o.sex = upper(text_or(config, key_id::general_sex, "NA"));
    if (o.sex != "XX" && o.sex != "XY") {
        std::cerr << "Error: \"sex\" can be either XX or XY\n";
        return false;
    }
    o.breakPointThreshold = number_or(config, key_id::general_breakPointThreshold, 0.8);
    if (o.breakPointThreshold < 0) {
        std::cerr << "\n\n\t Ooopsy daisy: negative thresholds !! \n\n";
        std::cerr << "\n\tI  breakpoint threshold  (default values = 0.8) \n";
        return false;
    }
    o.degree = int_from_double(number_or(config, key_id::general_degree, 3));
    o.flank = int_from_double(number_or(config, key_id::general_telocenromeric, 0));
    std::cout << "..flanking  set to " << o.flank << "\n";

    const std::string adjustment = lower(text_or(config, key_id::general_contaminationAdjustment, "false"));
    const bool contaminationAdjustment = adjustment == "1" || adjustment == "true";
    float& contamination = o.contamination;
    contamination = static_cast<float>(number_or(config, key_id::general_contamination, 0));
    if (contamination > 0) {
        if (!contaminationAdjustment) {
            std::cerr << "..set mosaicAdjustment=TRUE if you want to use \"mosaic=...\"\n";
            return false;
        }
        if (contamination > 100) {
            std::cerr << "..mosaic percentage should not be greater than 100%\n";
            return false;
        }
        if (contamination > 1) contamination /= 100;
        // A share of 1 (or 100 %) leaves no tumour cells to measure.
        if (!(contamination < 1)) {
            refuse_value(key_id::general_contamination, "a fraction below 1 or a percentage below 100",
                         text_or(config, key_id::general_contamination, ""));
            return false;
        }
        std::cout << "..mosaic percentage set to:\t" << 100 * contamination << "%\n";
    }
    if (contamination < 0) {
        std::cerr << "..mosaic  percentage  should be a positive\n";
        return false;
    }
    if (contamination == 0 && contaminationAdjustment) {
        std::cerr << "..set mosaicAdjustment=FALSE if you don't want to use \"mosaic=...\" \n";
        return false;
    }
    return read_files(config, o, status);
}

}  // namespace

bool read_run_options(const std::string& path, RunOptions& options, int& status)
{
    std::string text, reason;
    status = kRefused;
    switch (examine_config(path, text, reason)) {
    case config_state::usable: break;
    case config_state::missing:
        std::cerr << path << ": " << reason << "\n";
        std::cerr << "\n\tDid  not find configuration file ..  " << path << "\n\n";
        status = -1;
        return false;
    case config_state::unreadable:
        std::cerr << "Error: cannot read the configuration file " << path << ": " << reason << "\n";
        return false;
    case config_state::not_text:
        std::cerr << "Error: the configuration file " << path << " is not a text file: " << reason << "\n";
        return false;
    }
    std::istringstream lines(text);
    ConfigFile config(lines);
    warn_unknown_keys(config);
    if (!check_numbers(config) || !check_gc_range(config) || !check_formats(config)) return false;
    return read_start(config, options, status);
}
