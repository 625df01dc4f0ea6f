#ifndef RAVLEX_RUNOPTIONS_H
#define RAVLEX_RUNOPTIONS_H

#include <optional>
#include <string>

// How windows without a ratio are segmented and given a copy number: the configuration's
// breakPointType. The analyzer's operations take its number, 0 to 4.
enum class break_point_type : int {
    within_segments = 0,  // no segment of their own; a segment without a value takes its longer neighbour's copy number
    longer_neighbour = 1,       // each run of them a segment, which takes its longer neighbour's copy number
    normal_beside_normal = 2,   // the same, but the normal one when a neighbour is normal
    half_length_neighbour = 3,  // the longer neighbour's, neighbours weighed against half the run's length
    normal_between_normal = 4,  // the normal one when both neighbours are normal, else none
};

// Everything one run of the copy-number tool takes from its configuration, read and checked
// once by read_run_options before anything is counted. The values keep the configuration's
// names; an optional is empty for a key the file does not give, where the run says so or
// takes another course.
struct RunOptions {
    int minCNAlength = 1;
    std::string sex;  // "XX" or "XY"
    double breakPointThreshold = 0.8;
    int degree = 3;           // of the GC and control fits, 1 to 10
    int flank = 0;            // telocenromeric, in bases
    float contamination = 0;  // the share of normal cells, as a fraction below 1
    std::string outputDir;    // empty, or ending in a separator
    std::string chrFiles;
    std::string sampleFile, sampleFormat;  // the format in the spelling the counting knows
    std::string controlFile, controlFormat;
    std::string prefix;         // the output directory followed by the sample file's name
    std::string controlPrefix;  // the output directory followed by the control file's name
    int step = -1;              // -1: the window
    std::optional<int> window;
    std::string chrLenFile, sampleOrientation, controlOrientation;
    std::optional<std::string> captureRegions, snpFile, gcProfile;
    std::optional<int> forceGC;  // 0, 1 or 2
    std::optional<double> minMappabilityPerWindow;
    std::optional<bool> uniqueMatch, intercept;
    int ploidy = 2;
    float minExpectedGC = 0.35f, maxExpectedGC = 0.55f;
    break_point_type breakPointType = break_point_type::normal_beside_normal;
    std::optional<int> minimalCoveragePerPosition;
};

// Reads and checks the configuration file `path` into `options`, opening it once and reading it
// once (a pipe or a named pipe serves as a file does). Writes one warning to standard error for each
// key of the file that no step of a run reads ("Warning: unknown configuration key \"<key>\" in section
// [<section>]; it is ignored"), and to standard output the lines with which a run starts, from
// "..Using 1 process(es)" to "..Step:". Not thread-safe (standard streams).
//   true   the run can go on.
// Otherwise false, after one message on standard error, with `status` the run's exit status:
//   -1  a configuration file that does not exist (after "<path>: <reason>");
//   -1  an empty sample name;
//   -1  no ploidy;
//    1  a file that cannot be read;
//    1  a file that holds no text: NUL bytes, bytes that are no UTF-8 (a byte-order mark at its start is passed over);
//    1  a number key whose value is no number;
//    1  a number key whose value lies outside what its key means, a minExpectedGC above maxExpectedGC (given or
//       by default) among them;
//    1  a word key given another word;
//    1  an inputFormat that names no format (in any case) for reads not named .bam;
//    1  a sex other than XX or XY;
//    1  a negative breakPointThreshold;
//    1  a contamination the switch does not allow, a contamination of 1, or one of 100 or more;
//    1  no control/mateFile.
bool read_run_options(const std::string& path, RunOptions& options, int& status);

#endif
