#include "ravlex/main_ravlex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bam/knetfile.h"
#include "ravlex/GenomeAnalyzer.h"
#include "ravlex/RunOptions.h"
#include "ravlex/SNPAssigner.h"
#include "ravlex/Tuning.h"
#include "ravlex/Wrappers.h"

namespace {

void usage()
{
    std::cerr << "Usage:\n\n";
    std::cerr << "\t Corvane ravlex -conf <config file>\n\n\te.g. CNConfig.txt\n";
}

// Reads the command line: "-conf <file>" (or "--conf <file>") names the configuration; "-h" and
// "--help" ask for the usage. Returns true with the path, or false after the usage on standard
// error (with getopt's line for an unknown option or one missing its argument, and a line of its
// own for a second configuration, or, with one, a word that is no option: a run takes one
// file, and would otherwise run the first and pass over the rest in silence). The options are
// matched whole: "-c" is no short form of "-conf".
bool parse_command_line(int argc, char* argv[], std::string& configPath)
{
    bool found = false;
    bool options = true;  // until "--"
    std::string stray;    // the first word that is no option
    for (int i = 1; i < argc; i++) {
        const std::string word = argv[i];
        if (options && (word == "-conf" || word == "--conf")) {
            if (i + 1 == argc) {
                std::cerr << argv[0] << ": option '" << word << "' requires an argument\n";
                usage();
                return false;
            }
            if (found) {
                std::cerr << argv[0] << ": option '" << word << "' given again: " << argv[i + 1] << "\n";
                usage();
                return false;
            }
            configPath = argv[i + 1];
            found = true;
            i++;
        } else if (options && (word == "-h" || word == "--help")) {
            usage();
            return false;
        } else if (options && word == "--") {
            options = false;
        } else if (options && word.size() > 1 && word[0] == '-') {
            if (word.size() == 2)
                std::cerr << argv[0] << ": invalid option -- '" << word[1] << "'\n";
            else
                std::cerr << argv[0] << ": unrecognized option '" << word << "'\n";
            usage();
            return false;
        } else if (stray.empty()) {
            stray = word;
        }
    }
    if (!found) {
        std::cerr << "\n\t Need  CNConfig.properties file\n\n";
        usage();
        return false;
    }
    if (!stray.empty()) {
        std::cerr << argv[0] << ": unexpected argument '" << stray << "'\n";
        usage();
        return false;
    }
    return true;
}

// Whether the local file `path` opens for reading and is no folder, as a cache or a reads file
// must before the run trusts or counts it.
bool readable(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // a FIFO must not hold the run up
    if (fd < 0) return false;
    struct stat st;
    const bool file = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    close(fd);
    return file;
}

// Whether two paths name one file.
bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return a == b ||
           (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
}

// Whether paths[i] names a file that one of the paths before it names too.
bool named_before(const std::vector<std::string>& paths, size_t i)
{
    for (size_t j = 0; j < i; j++)
        if (same_file(paths[i], paths[j])) return true;
    return false;
}

// The first of `caches` that can be read and still stands for counting as `run` says (a window
// of 0: whatever windows it holds); a name of a file met before is passed over. Empty when none
// stands; with `sayWhy`, one progress line for each that does not.
std::string standing_cache(const std::vector<std::string>& caches, const GenomeAnalyzer::CountSettings& run,
                           bool sayWhy)
{
    for (size_t i = 0; i < caches.size(); i++) {
        if (named_before(caches, i) || !readable(caches[i])) continue;
        std::string why;
        if (GenomeAnalyzer::countFileStands(caches[i], run, why)) return caches[i];
        if (sayWhy) std::cout << "..not using the count file " << caches[i] << ": " << why << "\n";
    }
    return std::string();
}

// Where the sample's counts are looked for: beside its reads, then where the run writes them.
std::vector<std::string> sample_caches(const RunOptions& o)
{
    return {o.sampleFile + "_sample.cpn", o.prefix + "_sample.cpn"};
}

// Where the control's counts are kept: beside its reads, or, where that folder cannot be written
// (a shared data folder), in the output folder.
std::vector<std::string> control_caches(const RunOptions& o)
{
    return {o.controlFile + "_ref.cpn", o.controlPrefix + "_ref.cpn"};
}

// The chromosomes of the chromosome-length file, in its order: what both samples are counted
// for. None without the file: then a cache of any chromosomes serves.
struct Chromosomes {
    std::vector<std::string> names;
    std::vector<int> lengths;
    std::vector<std::string> spellings;  // each name as the file spells it, for messages
};

// What the sample is counted with, as the configuration says (a window of 0: none is given, so a
// cache of any windows serves).
GenomeAnalyzer::CountSettings sample_settings(const RunOptions& o, const Chromosomes& chromosomes)
{
    GenomeAnalyzer::CountSettings counting;
    counting.reads = o.sampleFile;
    counting.format = o.sampleFormat;
    counting.orientation = o.sampleOrientation;
    counting.window = o.window.value_or(0);
    counting.step = o.step == -1 ? counting.window : o.step;
    counting.chromosomes = chromosomes.names;
    counting.lengths = chromosomes.lengths;
    return counting;
}

GenomeAnalyzer::CountSettings control_settings(const RunOptions& o, const Chromosomes& chromosomes, int window,
                                               int step)
{
    GenomeAnalyzer::CountSettings counting;
    counting.reads = o.controlFile;
    counting.format = o.controlFormat;
    counting.orientation = o.controlOrientation;
    counting.window = window;
    counting.step = step;
    counting.chromosomes = chromosomes.names;
    counting.lengths = chromosomes.lengths;
    return counting;
}

// Keeps counts just made in the first of `caches` that can be written. A count cache is a
// saving, not a result: where none can be written, one line says so and the run goes on.
void keep_counts(const GenomeAnalyzer& counted, const std::vector<std::string>& caches,
                 const GenomeAnalyzer::CountSettings& settings)
{
    std::string failures;
    for (size_t i = 0; i < caches.size(); i++) {
        if (named_before(caches, i)) continue;
        std::string why;
        if (counted.writeCN(caches[i], settings, why)) {
            if (!failures.empty())
                std::cerr << "Warning: unable to write " << failures << "; the counts are kept in " << caches[i]
                          << "\n";
            return;
        }
        failures += (failures.empty() ? "" : ", nor ") + why;
    }
    std::cerr << "Warning: unable to write " << failures
              << "; the counts are not kept, and a later run counts them again\n";
}

// The number of SNP positions the assigner holds.
long snp_count(const SNPAssigner& snps)
{
    long n = 0;
    for (int i = 0; i < snps.getNumberOfChromosomes(); i++) n += snps.SNP_atChr(i).getSize();
    return n;
}

// Status of a run that stops on a normalisation that could not be done, or on a GC profile
// it cannot make: never that of a success.
const int kRefused = 1;

// A run's state between its stages: the two analyzers and what the earlier stages found.
struct Run {
    const RunOptions& o;
    // The sample analyzer lives for the run; so does the control's.
    std::unique_ptr<GenomeAnalyzer> sample{new GenomeAnalyzer()};
    GenomeAnalyzer control;
    int effectiveStep = 0;  // the step, or the window when the step is -1
    int flank = 0;          // telocenromeric, cut to the shortest capture region
    bool captureMode = false;
    std::unique_ptr<SNPAssigner> snps;  // none without a SNP file or without SNPs in it
    int forceGC = 0;
    bool intercept = false;
    std::string gcProfileInUse;
    Chromosomes chromosomes;  // of chrLenFile, read before anything is counted

    explicit Run(const RunOptions& options) : o(options), flank(options.flank) {}
    int type() const { return static_cast<int>(o.breakPointType); }
};

// The sample's counts: from a cache, looked for beside the sample file and where this run
// writes it, that holds the configured windows (any, when no window is configured), or counted
// from the reads. Returns 0, or the status the run ends with.
int count_sample(Run& run)
{
    const RunOptions& o = run.o;
    GenomeAnalyzer& sample = *run.sample;
    if (o.step != -1) sample.setStep(o.step);
    GenomeAnalyzer::CountSettings counting = sample_settings(o, run.chromosomes);
    const std::string cache = standing_cache(sample_caches(o), counting, true);
    if (!cache.empty()) {
        sample.getCN(cache, o.chrLenFile);
    } else {
        if (!o.window) std::cerr << "Warning: no \"window\" is given; every window is 1 base long\n";
        if (o.chrLenFile.empty()) {
            std::cerr << "need a file with chr lengths\n";
            return -1;
        }
        sample.getCN(o.sampleFile, o.sampleFormat, o.sampleOrientation, o.chrLenFile, o.window.value_or(1), o.step);
        counting.window = o.window.value_or(1);
        counting.step = o.step == -1 ? counting.window : o.step;
        keep_counts(sample, {o.prefix + "_sample.cpn"}, counting);
    }
    std::cout << "..Window size:\t" << sample.getWindowSize() << "\n";
    run.effectiveStep = o.step == -1 ? sample.getWindowSize() : o.step;
    sample.setSex(o.sex);
    return 0;
}

// The control's counts, in the sample's windows: from its cache, or counted. Returns 0, or the
// status the run ends with.
int count_control(Run& run)
{
    const RunOptions& o = run.o;
    const int window = run.sample->getWindowSize();
    const GenomeAnalyzer::CountSettings counting = control_settings(o, run.chromosomes, window, run.effectiveStep);
    const std::string cache = standing_cache(control_caches(o), counting, true);
    if (!cache.empty()) {
        run.control.getCN(cache, o.chrLenFile);
    } else {
        run.control.getCN(o.controlFile, o.controlFormat, o.controlOrientation, o.chrLenFile, window,
                          run.effectiveStep);
        keep_counts(run.control, control_caches(o), counting);
    }
    run.control.setSex(o.sex);
    return 0;
}

// The refusal of a run that needs GC content from sequences and is given no chrFiles; returns
// the status it ends with.
int chrFiles_needed()
{
    std::cerr << ".. needs \"chrFiles\" to calculate GC..";
    std::cerr << "Please provide the Folder with fasta sequences - chrFiles!!!";
    return kRefused;
}

// Whether the local file `path` (a URL passes) can be read; when it cannot, "<path>: <reason>"
// and then `message` on standard error.
bool can_read(const std::string& path, const std::string& message)
{
    if (knet_is_remote(path.c_str()) || readable(path)) return true;
    knet_explain_input(path.c_str());
    std::cerr << message;
    return false;
}

// With SNPs both samples' allele frequencies are read from their reads as text pileups: reads of
// another format would be counted, normalised and segmented before the allele frequencies
// refuse them. Returns true, or false after one line on standard error that names the
// inputFormat, the SNP file and how to make a pileup.
bool snp_reads_are_pileups(const RunOptions& o)
{
    const struct {
        const char* section;
        const std::string& reads;
        const std::string& format;
    } samples[] = {{"sample", o.sampleFile, o.sampleFormat}, {"control", o.controlFile, o.controlFormat}};
    for (const auto& s : samples) {
        if (s.format == "pileup" || s.format == "alnkit pileup") continue;
        std::string pileup = s.reads;
        if (pileup.size() > 4 && pileup.compare(pileup.size() - 4, 4, ".bam") == 0) pileup.erase(pileup.size() - 4);
        std::cerr << "Error: \"inputFormat\" of [" << s.section << "] is "
                  << (s.format.empty() ? std::string("not given") : s.format) << ", and with the SNP file "
                  << *o.snpFile << " the reads must be a text pileup: set inputFormat = pileup and mateFile to the "
                  << "pileup of the reads (Corvane mpileup -B -f <reference FASTA> " << s.reads << " | gzip > "
                  << pileup << ".pileup.gz)\n";
        return false;
    }
    return true;
}

// Whether the folder the tables go to is there and this run can write in it; when not, one line
// on standard error says why: the tables are written only once everything is counted. The folder
// is the one of the output prefix as the system reads it: an outputDir that the sample file's
// backslashes end with a backslash is part of the tables' names here, in the current folder.
bool output_folder_writable(const RunOptions& o)
{
    const std::string::size_type slash = o.prefix.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : o.prefix.substr(0, slash + 1);
    struct stat st;
    int error = 0;
    if (stat(folder.c_str(), &st) != 0)
        error = errno;
    else if (!S_ISDIR(st.st_mode))
        error = ENOTDIR;
    else if (access(folder.c_str(), W_OK | X_OK) != 0)
        error = errno;
    if (error == 0) return true;
    std::cerr << "Error: the folder of the tables (outputDir) " << folder << ": " << std::strerror(error) << "\n";
    return false;
}

// Whether the reads of `counting`, which the run reads to count them when no cache of `caches`
// stands for them, or for the allele frequencies of their pileup (`snpMode`), can be read, as
// far as they are needed. When they cannot, "<path>: <reason>" and "Error: can not read reads
// from <path>" on standard error, after the line of each cache there that does not stand,
// which says why the reads were needed.
bool reads_readable(const std::vector<std::string>& caches, const GenomeAnalyzer::CountSettings& counting, bool snpMode)
{
    if (!snpMode && !standing_cache(caches, counting, false).empty()) return true;
    if (knet_is_remote(counting.reads.c_str()) || readable(counting.reads)) return true;
    if (!snpMode) standing_cache(caches, counting, true);
    return can_read(counting.reads, "Error: can not read reads from " + counting.reads + "\n");
}

// The chromosomes an analyzer of `counting` holds once its sex is set: those of chrLenFile, or
// without one those of the cache that stands for it (none when none stands), in their order,
// less the first whose name holds a Y for sex XX (GenomeAnalyzer::setSex drops it).
std::vector<std::string> analysed_chromosomes(const std::vector<std::string>& caches,
                                              const GenomeAnalyzer::CountSettings& counting, const std::string& sex)
{
    std::vector<std::string> names = counting.chromosomes;
    if (names.empty()) {
        const std::string cache = standing_cache(caches, counting, false);
        int window, step;
        if (!cache.empty()) GenomeAnalyzer::countFileWindows(cache, window, step, &names);
    }
    if (sex == "XX")
        for (size_t i = 0; i < names.size(); i++)
            if (names[i].find('Y') != std::string::npos) {
                names.erase(names.begin() + static_cast<long>(i));
                break;
            }
    return names;
}

// In SNP mode every chromosome of both analyzers needs SNPs in the SNP file (`held`: the
// chromosomes it has SNPs on). Without them the allele frequencies stop the run once both samples
// are counted, normalised and segmented, or, for chromosome 1, whose list the reader makes in
// advance, run on without any. Returns true, or false after one line on standard error that names
// every such chromosome as chrLenFile spells it.
bool snps_for_every_chromosome(const RunOptions& o, const std::set<std::string>& held, const Chromosomes& chromosomes,
                               const GenomeAnalyzer::CountSettings& sample,
                               const GenomeAnalyzer::CountSettings& control)
{
    std::vector<std::string> missing;
    for (const std::vector<std::string>& names : {analysed_chromosomes(sample_caches(o), sample, o.sex),
                                                  analysed_chromosomes(control_caches(o), control, o.sex)})
        for (const std::string& name : names)
            if (held.count(name) == 0 && std::find(missing.begin(), missing.end(), name) == missing.end())
                missing.push_back(name);
    if (missing.empty()) return true;
    std::string list;
    for (const std::string& name : missing) {
        // Without a chrLenFile the names are the count files', which hold them without "chr".
        const auto at = std::find(chromosomes.names.begin(), chromosomes.names.end(), name);
        const size_t i = static_cast<size_t>(at - chromosomes.names.begin());
        list += (list.empty() ? "" : ", ") + (i < chromosomes.spellings.size() ? chromosomes.spellings[i] : name);
    }
    const bool one = missing.size() == 1;
    std::cerr << "Error: the SNP file " << *o.snpFile << " holds no SNP of chromosome" << (one ? " " : "s ") << list;
    if (!o.chrLenFile.empty())
        std::cerr << ", which " << o.chrLenFile << " lists: allele frequencies need SNPs on every chromosome; leave "
                  << (one ? "it" : "them") << " out of chrLenFile\n";
    else
        std::cerr << ", which the count files hold: allele frequencies need SNPs on every chromosome; give a "
                  << "chrLenFile without " << (one ? "it" : "them") << "\n";
    return false;
}

// The step the GC step compares a profile's with: the configured step, or the sample's window,
// which is the configured one, or that of the sample's cache that stands, or 1.
int run_step(const RunOptions& o, const GenomeAnalyzer::CountSettings& sample)
{
    if (o.step != -1) return o.step;
    if (o.window) return *o.window;
    const std::string cache = standing_cache(sample_caches(o), sample, false);
    int window, step;
    if (!cache.empty() && GenomeAnalyzer::countFileWindows(cache, window, step)) return window;
    return 1;
}

// Whether the chromosome lengths of chrLenFile are those of the BAM reads that the run counts
// (reads of other formats carry no lengths to compare with), and their headers can be read:
// the message on standard error when not.
bool lengths_of_the_reads(
    const RunOptions& o, const Chromosomes& chromosomes,
    const std::vector<std::pair<std::vector<std::string>, GenomeAnalyzer::CountSettings>>& samples)
{
    if (chromosomes.names.empty()) return true;
    for (const auto& s : samples) {
        const GenomeAnalyzer::CountSettings& counting = s.second;
        if (!GenomeAnalyzer::readAsBAM(counting.reads, counting.format)) continue;
        if (!standing_cache(s.first, counting, false).empty()) continue;
        if (!GenomeAnalyzer::readsLengthsAgree(counting.reads, chromosomes.names, chromosomes.lengths, o.chrLenFile))
            return false;
    }
    return true;
}

// The GC step's inputs, when it runs: the profile given, when its windows are the run's; else the
// FASTA files of chrFiles of the chromosomes the sample analyzer keeps (for XX, without chrY),
// of the lengths chrLenFile gives. Returns 0, or the status the run ends with.
int check_gc_inputs(const RunOptions& o, const Chromosomes& chromosomes,
                    const GenomeAnalyzer::CountSettings& sampleCounting)
{
    if (o.gcProfile) {
        if (!can_read(*o.gcProfile, "Unable to open file " + *o.gcProfile + "\n")) return -1;
        const int fileStep = GenomeAnalyzer::profileStep(*o.gcProfile);
        const int runStep = run_step(o, sampleCounting);
        if (fileStep == 0 || fileStep == runStep) return 0;
        if (o.chrFiles.empty()) {
            std::cerr << "Error: the GC-content profile " << *o.gcProfile << " (GCcontentProfile) has windows every "
                      << fileStep << " bases, where this run's are every " << runStep
                      << ": \"chrFiles\" is needed to compute one of the run's windows\n";
            return kRefused;
        }
    }
    if (o.chrFiles.empty()) return chrFiles_needed();
    const std::vector<std::string> names = analysed_chromosomes(sample_caches(o), sampleCounting, o.sex);
    if (!GenomeAnalyzer::sequencesReadable(o.chrFiles, names)) return -1;
    std::vector<std::string> listed;
    std::vector<int> lengths;
    for (const std::string& name : names) {
        const auto at = std::find(chromosomes.names.begin(), chromosomes.names.end(), name);
        if (at == chromosomes.names.end()) continue;
        listed.push_back(name);
        lengths.push_back(chromosomes.lengths[static_cast<size_t>(at - chromosomes.names.begin())]);
    }
    return GenomeAnalyzer::sequenceLengthsAgree(o.chrFiles, listed, lengths, o.chrLenFile) ? 0 : -1;
}

// Before anything is counted: every file and folder the run will read, as far as the
// configuration tells, must be there and readable, so that no hours of counting end in a file
// that was never there; in SNP mode the SNP file must hold every chromosome and the reads must be
// pileups; the output folder must take the tables; the chromosome lengths must be those of the
// BAM headers and of the FASTA files the GC step reads, and a GC profile of other windows needs
// chrFiles. Reads the
// chromosomes of chrLenFile into the run. Returns 0, or the status the run ends with, after the
// path, the system's reason and the message the later step would have given.
int check_inputs(Run& run)
{
    const RunOptions& o = run.o;
    if (o.controlFile.empty()) {
        std::cerr << "Control name not found.." << std::endl;
        return -1;
    }
    std::vector<std::string>& names = run.chromosomes.names;
    if (!o.chrLenFile.empty() &&
        !readChromosomeLengths(o.chrLenFile, names, run.chromosomes.lengths, &run.chromosomes.spellings))
        return -1;

    // A SNP file that gives no allele frequencies (other columns, blanks for tabs, a VCF) is
    // refused here: run on, it would end in tables without them, with status 0. A file without
    // any line runs as no SNP file, as it always has.
    std::set<std::string> held;
    if (o.snpFile) {
        const std::string unreadable = "Error: unable to open " + *o.snpFile + "\n";
        if (!can_read(*o.snpFile, unreadable)) return -1;
        std::string error;
        if (!SNPAssigner::checkFile(*o.snpFile, held, error)) {
            if (error.empty()) {
                knet_explain_input(o.snpFile->c_str());
                error = unreadable;
            }
            std::cerr << error;
            return -1;
        }
    }
    const bool snpMode = !held.empty();
    if (snpMode && !snp_reads_are_pileups(o)) return kRefused;
    const GenomeAnalyzer::CountSettings sampleCounting = sample_settings(o, run.chromosomes);
    const GenomeAnalyzer::CountSettings controlCounting =
        control_settings(o, run.chromosomes, sampleCounting.window, sampleCounting.step);
    if (!reads_readable(sample_caches(o), sampleCounting, snpMode)) return -1;
    if (!reads_readable(control_caches(o), controlCounting, snpMode)) return -1;
    if (!lengths_of_the_reads(o, run.chromosomes,
                              {{sample_caches(o), sampleCounting}, {control_caches(o), controlCounting}}))
        return -1;
    if (snpMode && !snps_for_every_chromosome(o, held, run.chromosomes, sampleCounting, controlCounting)) return -1;
    if (o.captureRegions && !can_read(*o.captureRegions, "Error: Unable to open file " + *o.captureRegions + "\n"))
        return -1;
    if (!output_folder_writable(o)) return kRefused;

    // The GC step, when it will run: from the profile given, or from the sequences.
    const bool gcStep = (o.forceGC.value_or(0) != 0 || snpMode) && !o.captureRegions;
    return gcStep ? check_gc_inputs(o, run.chromosomes, sampleCounting) : 0;
}

// Capture regions, when given, restrict both samples' counts to them; the SNP positions are
// read here, not after the segmentation, so that a file without any runs as no SNP file
// would: without the GC step it forces and without allele frequencies.
void capture_and_snps(Run& run)
{
    const RunOptions& o = run.o;
    if (o.captureRegions) {
        std::cout << ".. regions from " << *o.captureRegions << "\n";
        minMappabilityPerWindow = 0;
        const long shortest = run.sample->focusOnCapture(*o.captureRegions);
        if (shortest < run.flank) {
            run.flank = static_cast<int>(shortest);
            std::cout << "..telocenromeric set to " << shortest << " since it is a minimal capture region\n";
        }
        run.control.focusOnCapture(*o.captureRegions);
        run.captureMode = true;
    }
    if (o.snpFile) {
        run.snps.reset(new SNPAssigner(*o.snpFile));
        if (snp_count(*run.snps) == 0) {
            std::cerr << "Warning: the SNP file " << *o.snpFile
                      << " holds no SNPs; going on without allele frequencies\n";
            run.snps.reset();
        }
    }
    if (run.snps && !run.captureMode)
        std::cout << "..will use GC-content to normalize read count for the reference sample\n";
    run.forceGC = o.forceGC.value_or(0);
    if (!o.forceGC && (!run.snps || run.captureMode))
        std::cout << ".. not using GC-content nor mappability to normalize Read Count\n";
}

// The GC profiles, when the normalisation needs them: the sample's read from the configured
// file when it has the run's step, else computed from chrFiles; the control's read from the
// sample's. Returns 0, or the status the run ends with.
int gc_profiles(Run& run)
{
    const RunOptions& o = run.o;
    run.gcProfileInUse = o.outputDir + "GC_profile.cnp";
    const bool snpMode = run.snps != nullptr;
    if ((run.forceGC != 0 || snpMode) && !run.captureMode) {
        std::cout << "..using GC-content to normalize the profile\n";
        if (o.minMappabilityPerWindow) {
            minMappabilityPerWindow = *o.minMappabilityPerWindow;
            std::cout << "..Using the minimal mappability of: " << *o.minMappabilityPerWindow << "\n";
        } else {
            std::cout << "..Using the default minimal mappability value of " << minMappabilityPerWindow << "\n";
        }
        uniqueMatch = o.uniqueMatch.value_or(false);
        if (!o.uniqueMatch) std::cout << "..Parameter uniqueMatch was set FALSE\n";
        bool usable = false;
        if (o.gcProfile) {
            if (run.sample->readCGprofile(*o.gcProfile) != run.effectiveStep)
                std::cerr << "Error: incorrect window size in the GC-content.Calculate from sequence first \n";
            else
                usable = true;
        }
        if (!usable) {
            if (o.chrFiles.empty()) return chrFiles_needed();
            if (!run.sample->fillCGprofile(o.chrFiles)) return -1;
            if (!run.sample->printCGprofile(o.outputDir + "GC_profile.cpn")) return 1;
        }
        if (!run.sample->printCGprofile(run.gcProfileInUse)) return 1;
    }
    if ((run.forceGC == 1 || snpMode) && !run.captureMode) {
        std::cout << ".. GC-content normalization for the reference sample \n";
        run.control.readCGprofile(run.gcProfileInUse);
    }
    return 0;
}

// The ratios, by the control, by GC content or both, as the capture mode, forceGC and the SNP
// mode choose. Returns 0, or the status the run ends with.
int normalise(Run& run)
{
    const RunOptions& o = run.o;
    GenomeAnalyzer& sample = *run.sample;
    GenomeAnalyzer& control = run.control;
    const bool snpMode = run.snps != nullptr;
    bool& intercept = run.intercept;
    intercept = o.intercept.value_or(false);
    if (sample.getWindowSize() != control.getWindowSize()) {
        std::cerr << "\nError: the window length is different for sample and refernce  data\n\t!\n\n";
        return -1;
    }
    sample.setPloidy(o.ploidy);

    const auto referenceAtPloidyTwo = [&control](const char* message) {
        control.setPloidy(2);
        std::cout << message << 2 << "\n";
    };
    const auto gcFit = [&](GenomeAnalyzer& a) {
        return a.calculateRatioUsingCG(o.degree, intercept, o.minExpectedGC, o.maxExpectedGC);
    };
    // A fit that fails has said so; every table after it would be without meaning.
    if (run.captureMode) {
        if (!sample.calculateRatio(control, o.degree, intercept)) return kRefused;
        // The control gets no ratios of its own here; in SNP mode it is segmented, so (unless GC
        // normalisation is forced) it is taken as normal wherever it has reads and sequence.
        if (snpMode && run.forceGC != 1) {
            referenceAtPloidyTwo("..ploidy for the reference sample  ");
            control.setAllNormal();
        }
    } else if (run.forceGC == 0 && !snpMode) {
        if (!sample.calculateRatio(control, o.degree, intercept)) return kRefused;
    } else if (run.forceGC == 0) {
        intercept = true;
        referenceAtPloidyTwo(".. ploidy for the reference genome  ");
        if (!gcFit(sample) || !gcFit(control)) return kRefused;
    } else if (run.forceGC == 2) {
        if (!sample.calculateRatio(control, o.degree, intercept)) return kRefused;
        if (!sample.recalculateRatioUsingCG(8, intercept, o.minExpectedGC, o.maxExpectedGC)) return kRefused;
        if (snpMode) {
            intercept = true;
            referenceAtPloidyTwo(".. ploidy for the reference genome  ");
            if (!gcFit(control)) return kRefused;
        }
    } else {
        intercept = o.intercept.value_or(true);
        referenceAtPloidyTwo("..Set ploidy for the reference  equal to ");
        std::cout << "..minimum expected GC-content (general parameter \"minExpectedGC\")  " << o.minExpectedGC << "\n";
        std::cout << "..maximum expected GC-content (general parameter \"maxExpectedGC\")  " << o.maxExpectedGC << "\n";
        if (!gcFit(sample) || !gcFit(control)) return kRefused;
        sample.calculateRatioUsingCG(control);
    }
    std::cout << ".. normalization -> done\n";
    return 0;
}

// Segments, medians and copy numbers of the sample, after the contamination's correction.
void call_copy_numbers(Run& run)
{
    const RunOptions& o = run.o;
    GenomeAnalyzer& sample = *run.sample;
    if (o.contamination > 0) {
        std::cout << "..Recalculating copy number profiles using known value of mosaicism :\n";
        std::cout << ".." << 100 * o.contamination << "%\n";
        sample.recalculateRatio(o.contamination);
        sample.setNormalContamination(o.contamination);
    }
    sample.calculateBreakpoints(o.breakPointThreshold, run.type());
    if (run.snps) run.control.calculateBreakpoints(o.breakPointThreshold, run.type());
    std::cout << "..calculate medians \n";
    sample.calculateCopyNumberMedians(o.minCNAlength);
    sample.recalcFlanks(run.flank, 3);
    sample.calculateCopyNumberProbs_and_genomeLength(run.type());
}

// Whether the reference bases of the SNP file are those of the pileup `pileup`, which `snps`
// was given, at more than half of the SNPs both give one for (or at half); when not, one line on
// standard error: the list's positions are not the reads'.
bool same_reference(const RunOptions& o, const SNPAssigner& snps, const std::string& pileup)
{
    const SNPAssigner::ReferenceMatch m = snps.referenceMatch();
    if (2 * m.agreed >= m.compared) return true;
    std::cerr << "Error: the SNP file " << *o.snpFile << " gives another reference base than the pileup " << pileup
              << " at " << m.compared - m.agreed << " of the " << m.compared
              << " SNP positions where both give one: the list is shifted (a SNP list's positions are 1-based, a "
                 "BED file's starts 0-based) or of another assembly than the reads\n";
    return false;
}

// The allele frequencies of both samples from their pileups, their segments and copy numbers
// again with them, the somatic and germline labels, and the tables only this mode writes.
// Both pileups are read first: a SNP list that is not theirs stops the run before any of this.
// Returns 0, or the status the run ends with.
int allele_frequencies(Run& run)
{
    const RunOptions& o = run.o;
    GenomeAnalyzer& sample = *run.sample;
    GenomeAnalyzer& control = run.control;
    SNPAssigner& snps = *run.snps;
    // The control's SNPs as read from the file, before the sample's pileup fills them.
    SNPAssigner controlSnps(snps);
    const int minimalCoverage = o.minimalCoveragePerPosition.value_or(0);
    if (o.minimalCoveragePerPosition)
        std::cout << "..will a threshold of " << minimalCoverage << " read(s) per SNP position \n";
    snps.assignValues(o.sampleFile, o.sampleFormat, minimalCoverage);
    if (!same_reference(o, snps, o.sampleFile)) return -1;
    controlSnps.assignValues(o.controlFile, o.controlFormat, minimalCoverage);
    if (!same_reference(o, controlSnps, o.controlFile)) return -1;
    std::cout << "..Adding BAF \n";
    sample.addBAFinfo(snps);
    std::cout << "..Recalculate breakpoints using BAF \n";
    sample.calculateBAFBreakpoints(0.8, run.type());
    std::cout << "..Recalculate median values\n";
    sample.calculateCopyNumberMedians(o.minCNAlength);
    std::cout << "..Recalculating copy numbers\n";
    sample.calculateCopyNumberProbs_and_genomeLength(run.type());

    std::cout << "..Adding BAF for reference sample \n";
    control.addBAFinfo(controlSnps);
    std::cout << "..Recalculate breakpoints using BAF\n";
    control.calculateBAFBreakpoints(0.8, run.type());
    std::cout << "..Recalculate median values\n";
    control.calculateCopyNumberMedians(o.minCNAlength);
    std::cout << "..Recalculating  copy numbers\n";
    control.calculateCopyNumberProbs_and_genomeLength(run.type());

    sample.calculateSomaticCNVs(control.getCNVs(), control.getPloidy());
    // The tables of this mode once all of its steps are done, so that memory running out on
    // the way leaves none of them behind.
    if (!sample.printBAF(o.prefix + "_ASCN.txt", snps)) return 1;
    if (!control.printBAF(o.prefix + "_normal_BAF.txt", controlSnps)) return 1;
    if (!control.printRatio(o.prefix + "_normal_ratio.txt")) return 1;
    if (!control.printCNVs(o.prefix + "_normal_Aberrs")) return 1;
    return 0;
}

// The analysis of a run whose options are read: its stages in order, each ending the run
// with its status when it fails.
int analyse_stages(const RunOptions& options)
{
    Run run(options);
    int status = check_inputs(run);
    if (status == 0) status = count_sample(run);
    if (status == 0) status = count_control(run);
    if (status != 0) return status;
    capture_and_snps(run);
    if ((status = gc_profiles(run)) != 0 || (status = normalise(run)) != 0) return status;
    call_copy_numbers(run);
    if (run.snps && (status = allele_frequencies(run)) != 0) return status;
    if (!run.sample->printRatio(options.prefix + "_ratio.txt")) return 1;
    if (!run.sample->printCNVs(options.prefix + "_Aberrs")) return 1;
    return 0;
}

// analyse_stages, where memory that runs out ends the run with the tool's line for it and status
// 1, not as an exception unknown to the process entry.
int analyse(const RunOptions& options)
{
    try {
        return analyse_stages(options);
    } catch (const std::bad_alloc&) {
        ravlex_say_out_of_memory();
        return 1;
    }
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
    RunOptions options;
    int status;
    if (read_run_options(configPath, options, status)) status = analyse(options);
    std::cout.flush();
    return status;
}
