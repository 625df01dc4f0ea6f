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
    std::cout << "Usage:\n\n";
    std::cout << "\t Ostrel  -conf <config file>\n\n\te.g. CNConfig.txt\n";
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
bool lookup(const ConfigFile& config, const char* section, const char* key, std::string& value)
{
    try {
        value = as_text(config.Value(section, key));
        return true;
    } catch (const char*) {
        return false;
    }
}

// A numeric key with a default: its value, or the default, which is then recorded.
double number_or(ConfigFile& config, const char* section, const char* key, double fallback)
{
    return as_number(config.Value(section, key, fallback));
}

bool lookup_number(const ConfigFile& config, const char* section, const char* key, double& value)
{
    try {
        value = as_number(config.Value(section, key));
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

// The keys read as numbers and the least value each may take as the run reads it (integer keys
// truncated, minimalCoveragePerPosition rounded); INT_MIN for a key without a range of its own
// here (degree, ploidy, the threshold and the contamination have their own checks and messages).
struct numeric_key {
    const char* section;
    const char* key;
    int least;
    bool rounded;
};
const numeric_key kNumericKeys[] = {
    {"general", "numberOfProcesses", INT_MIN, false},
    {"general", "minCNAlength", 1, false},
    {"general", "breakPointThreshold", INT_MIN, false},
    {"general", "degree", INT_MIN, false},
    {"general", "telocenromeric", 0, false},
    {"general", "contamination", INT_MIN, false},
    {"general", "step", 1, false},
    {"general", "window", 1, false},
    {"general", "minMappabilityPerWindow", INT_MIN, false},
    {"general", "intercept", INT_MIN, false},
    {"general", "ploidy", INT_MIN, false},
    {"general", "minExpectedGC", INT_MIN, false},
    {"general", "maxExpectedGC", INT_MIN, false},
    {"general", "breakPointType", INT_MIN, false},
    {"BAF", "minimalCoveragePerPosition", 0, true},
};

// Refuses, before anything is counted, a numeric key whose value is no number or lies below its
// least value: "Error: \"<key>\" must be a number: <value>" (with the least value in brackets for
// one out of range) on standard error, and false. A step of -1 is the window and always accepted.
bool check_numbers(const ConfigFile& config)
{
    for (const numeric_key& k : kNumericKeys) {
        std::string text;
        if (!lookup(config, k.section, k.key, text)) continue;
        double v;
        if (!config_number(text, v)) {
            std::cerr << "Error: \"" << k.key << "\" must be a number: " << text << "\n";
            return false;
        }
        const int used = k.rounded ? iround(static_cast<float>(v)) : as_int(v);
        const bool sameAsWindow = std::strcmp(k.key, "step") == 0 && used == -1;
        if (used < k.least && !sameAsWindow) {
            std::cerr << "Error: \"" << k.key << "\" must be a number: " << text << " (at least " << k.least << ")\n";
            return false;
        }
    }
    return true;
}

// Whether the configuration file can be read to its end. When it cannot, `reason` says why and
// `missing` whether there is no such file at all.
bool config_readable(const std::string& path, bool& missing, std::string& reason)
{
    missing = false;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        missing = errno == ENOENT || errno == ENOTDIR;
        reason = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        reason = std::strerror(EISDIR);
        return false;
    }
    char buffer[4096];
    while (std::fread(buffer, 1, sizeof buffer, f) == sizeof buffer) {
    }
    const int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (error) reason = std::strerror(error);
    return error == 0;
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
    if (lookup_number(config, "general", "minExpectedGC", v)) minExpectedGC = static_cast<float>(v);
    if (lookup_number(config, "general", "maxExpectedGC", v)) maxExpectedGC = static_cast<float>(v);
}

int run(const std::string& configPath)
{
    ConfigFile config(configPath);
    if (!check_numbers(config)) return kRefused;

    nProcesses = as_int(number_or(config, "general", "numberOfProcesses", 1));
    if (nProcesses >= 2) {
        std::cout << "..can not run " << nProcesses << " processes\t";
        std::cout << "..Using only 1\n";
        nProcesses = 1;
    } else {
        std::cout << "..Using " << nProcesses << " process(es)\n";
    }
    minCNAlength = as_int(number_or(config, "general", "minCNAlength", 1));
    std::cout << "..Minimum Aberration length in window units " << minCNAlength << "\n";

    const std::string sex = upper(as_text(config.Value("general", "sex", "NA")));
    if (sex != "XX" && sex != "XY") {
        std::cerr << "Error: \"sex\" can be either XX or XY\n";
        return kRefused;
    }
    const double breakPointThreshold = number_or(config, "general", "breakPointThreshold", 0.8);
    if (breakPointThreshold < 0) {
        std::cerr << "\n\n\t Ooopsy daisy: negative thresholds !! \n\n";
        std::cerr << "\n\tI  breakpoint threshold  (default values = 0.8) \n";
        return kRefused;
    }
    degree = as_int(number_or(config, "general", "degree", 3));
    if (degree < 1 || degree > 10) {
        std::cerr << "polynomial degree should be < 10\n";
        return kRefused;
    }
    int flank = as_int(number_or(config, "general", "telocenromeric", 0));
    std::cout << "..flanking  set to " << flank << "\n";

    const std::string adjustment = lower(as_text(config.Value("general", "contaminationAdjustment", "false")));
    const bool contaminationAdjustment = adjustment == "1" || adjustment == "true";
    float contamination = static_cast<float>(number_or(config, "general", "contamination", 0));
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

    std::string outputDir = as_text(config.Value("general", "outputDir", "."));
    const std::string chrFiles = as_text(config.Value("general", "chrFiles", ""));
    const std::string sampleFile = as_text(config.Value("sample", "mateFile", ""));
    if (sampleFile.empty()) {
        std::cerr << "Sample name not found.." << std::endl;
        return -1;
    }
    std::cout << "..Sample file:\t" << sampleFile << "\n";
    const std::string sampleFormat = as_text(config.Value("sample", "inputFormat", ""));
    std::cout << "..Sample input format:\t" << sampleFormat << "\n";
    std::string copyNumberFile = as_text(config.Value("control", "mateCopyNumberFile", ""));
    // Without a pre-counted file the control's reads must be named.
    if (copyNumberFile.empty() && !lookup(config, "control", "mateFile", copyNumberFile)) {
        std::cerr << "Error: the configuration has no control/mateFile\n";
        return kRefused;
    }
    std::cout << "..Reference sample file with pre-calculated copy numbers:\t" << copyNumberFile << "\n";
    std::string controlFormat = as_text(config.Value("control", "inputFormat", ""));
    std::cout << "..Input format for the Refrence sample file:\t" << controlFormat << "\n";

    char separator;
    const std::string baseName = base_name(sampleFile, separator);
    if (!outputDir.empty() && outputDir.back() != '/' && outputDir.back() != '\\') outputDir += separator;
    const std::string prefix = outputDir + baseName;

    const int step = as_int(number_or(config, "general", "step", -1));
    std::cout << "..Step:\t" << step << "\n";

    // Checked up front so that a refused ploidy stops the run before hours of counting; it is
    // read again where it is used.
    double early;
    if (lookup_number(config, "general", "ploidy", early) && iround(static_cast<float>(early)) < 1) {
        std::cerr << "Error: \"ploidy\" must be at least 1\n";
        return kRefused;
    }

    // The sample analyzer lives for the run; so does the control's.
    std::unique_ptr<GenomeAnalyzer> sample(new GenomeAnalyzer());
    if (step != -1) sample->setStep(step);
    std::string chrLenFile;
    const std::string sampleCache = sampleFile + "_sample.cpn";
    if (readable(sampleCache)) {
        sample->getCN(sampleCache);
        double window;
        if (lookup_number(config, "general", "window", window) && as_int(window) != sample->getWindowSize())
            std::cerr << "Warning: the count file " << sampleCache << " holds windows of " << sample->getWindowSize()
                      << " bases, not the " << as_int(window) << " of \"window\"\n";
    } else {
        chrLenFile = as_text(config.Value("general", "chrLenFile", ""));
        const std::string orientation = as_text(config.Value("sample", "mateOrientation", ""));
        std::string windowText;
        if (!lookup(config, "general", "window", windowText))
            std::cerr << "Warning: no \"window\" is given; every window is 1 base long\n";
        const int window = as_int(number_or(config, "general", "window", 1));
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
    const std::string controlFile = as_text(config.Value("control", "mateFile", ""));
    if (controlFile.empty()) {
        std::cerr << "Control name not found.." << std::endl;
        return -1;
    }
    const std::string controlCache = controlFile + "_ref.cpn";
    if (readable(controlCache)) {
        control.getCN(controlCache);
    } else {
        controlFormat = as_text(config.Value("control", "inputFormat", ""));
        const std::string orientation = as_text(config.Value("control", "mateOrientation", ""));
        chrLenFile = as_text(config.Value("general", "chrLenFile", ""));
        control.getCN(controlFile, controlFormat, orientation, chrLenFile, sample->getWindowSize(), effectiveStep);
        if (!control.writeCN(controlCache)) return 1;
    }
    control.setSex(sex);

    bool captureMode = false;
    std::string captureFile;
    if (lookup(config, "target", "captureRegions", captureFile)) {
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
    if (lookup(config, "BAF", "SNPfile", snpFile)) {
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
    if (lookup(config, "general", "forceGCcontentNormalization", force)) {
        forceGC = force == "2" ? 2 : is_truth(force) ? 1 : 0;
    } else if (!snpMode || captureMode) {
        std::cout << ".. not using GC-content nor mappability to normalize Read Count\n";
    }

    const std::string gcProfileInUse = outputDir + "GC_profile.cnp";
    if ((forceGC != 0 || snpMode) && !captureMode) {
        std::cout << "..using GC-content to normalize the profile\n";
        double mappability;
        if (lookup_number(config, "general", "minMappabilityPerWindow", mappability)) {
            minMappabilityPerWindow = mappability;
            std::cout << "..Using the minimal mappability of: " << mappability << "\n";
        } else {
            std::cout << "..Using the default minimal mappability value of " << minMappabilityPerWindow << "\n";
        }
        std::string unique;
        if (lookup(config, "general", "uniqueMatch", unique)) {
            uniqueMatch = is_truth(unique);
        } else {
            uniqueMatch = false;
            std::cout << "..Parameter uniqueMatch was set FALSE\n";
        }
        bool usable = false;
        std::string gcFile;
        if (lookup(config, "general", "GCcontentProfile", gcFile)) {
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
    intercept = lookup_number(config, "general", "intercept", interceptValue) && as_int(interceptValue) != 0;
    if (sample->getWindowSize() != control.getWindowSize()) {
        std::cerr << "\nError: the window length is different for sample and refernce  data\n\t!\n\n";
        return -1;
    }
    double ploidyValue;
    if (!lookup_number(config, "general", "ploidy", ploidyValue)) {
        std::cerr << "need to know the genome ploidy.. ";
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
        intercept = lookup_number(config, "general", "intercept", interceptValue) ? as_int(interceptValue) != 0 : true;
        sample->setPloidy(iround(static_cast<float>(as_number(config.Value("general", "ploidy")))));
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
    const int breakPointType = lookup_number(config, "general", "breakPointType", typeValue) ? as_int(typeValue) : 2;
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
        if (lookup_number(config, "BAF", "minimalCoveragePerPosition", coverage)) {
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
    std::cout << "Ostrel : calling aberrations  and copy number \n";
    if (argc <= 2) {
        std::cerr << "\n\t Need  CNConfig.properties file\n\n";
        usage();
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "-conf") != 0 && std::strcmp(argv[1], "--conf") != 0) {
        usage();
        return 0;
    }
    const std::string configPath = argv[2];
    bool missing;
    std::string reason;
    if (!config_readable(configPath, missing, reason)) {
        if (missing) {
            std::cerr << "\n\tDid  not find configuration file ..  " << configPath << "\n\n";
            return -1;
        }
        std::cerr << "Error: cannot read the configuration file " << configPath << ": " << reason << "\n";
        return kRefused;
    }
    const int status = run(configPath);
    std::cout.flush();
    return status;
}
