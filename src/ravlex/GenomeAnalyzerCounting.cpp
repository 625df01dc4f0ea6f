// GenomeAnalyzer's read counting: the reads of a SAM, eland, bowtie or pileup text (plain or
// gzip-compressed) or of a BAM file counted into the windows of each chromosome, the
// chromosome-length file that lays those windows out, and the line counts that size a window
// for a coefficient of variation. It stands apart because it is where the analysis meets the
// files of aligners and pileup tools: their field rules, mate orientations and damaged inputs,
// and the messages that name them, which no later step needs.
#include "ravlex/GenomeAnalyzer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>

#include "bam/knetfile.h"
#include "bam/sam.h"
#include "ravlex/GenomeAnalyzerInternal.h"
#include "ravlex/Wrappers.h"

namespace {

bool ends_with(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The lines of a gzip-compressed (or, read transparently, plain) file, each whole whatever its
// length and with its line end; the last line may lack one. Read in-process: no external program.
class gz_lines {
public:
    explicit gz_lines(const std::string& path) : f_(nullptr), buf_(1 << 18)
    {
        errno = 0;
        f_ = gzopen(path.c_str(), "rb");
        if (f_)
            gzbuffer(f_, 1 << 17);
        else
            out_of_memory_ = errno == ENOMEM;
    }
    ~gz_lines()
    {
        if (f_) gzclose(f_);
    }
    gz_lines(const gz_lines&) = delete;
    gz_lines& operator=(const gz_lines&) = delete;

    bool is_open() const { return f_ != nullptr; }
    // True when the compressed data ended early or could not be decoded, or memory ran out.
    bool damaged() const { return damaged_; }
    // True when the file could not be opened or read for want of memory: the data may be whole.
    bool out_of_memory() const { return out_of_memory_; }

    // The next line into `line`; false at the end of the file or once the data is damaged.
    bool next(std::string& line)
    {
        line.clear();
        for (;;) {
            if (pos_ == len_) {
                if (!refill()) return !damaged_ && !line.empty();
            }
            const char* start = buf_.data() + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            if (nl) {
                const size_t n = static_cast<const char*>(nl) - start + 1;
                line.append(start, n);
                pos_ += n;
                return true;
            }
            line.append(start, len_ - pos_);
            pos_ = len_;
        }
    }

private:
    bool refill()
    {
        if (!f_ || eof_ || damaged_) return false;
        const int n = gzread(f_, buf_.data(), static_cast<unsigned>(buf_.size()));
        int err = Z_OK;
        if (n < static_cast<int>(buf_.size())) {
            gzerror(f_, &err);
            // Z_BUF_ERROR: the file ends inside a compressed stream.
            if (n < 0 || (err != Z_OK && err != Z_STREAM_END)) damaged_ = true;
            if (err == Z_MEM_ERROR) out_of_memory_ = true;
            eof_ = true;
        }
        if (damaged_ || n <= 0) return false;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        return true;
    }

    gzFile f_;
    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t len_ = 0;
    bool eof_ = false;
    bool damaged_ = false;
    bool out_of_memory_ = false;
};

std::string chromosome_name(std::string_view field)
{
    std::string name(field);
    processChrName(name);
    return name;
}

// True when a followed by b spells the orientation.
bool strands_are(const std::string& a, const std::string& b, const std::string& orientation)
{
    return orientation.size() == a.size() + b.size() && orientation.compare(0, a.size(), a) == 0 &&
           orientation.compare(a.size(), b.size(), b) == 0;
}

// The line of a BAM file without a header that can be read.
void say_no_header(const std::string& path)
{
    std::fprintf(stderr, "[main_samview] fail to read the header from \"%s\".\n", path.c_str());
}

// The lines of reads that gave no read to count.
void say_no_reads(const std::string& path)
{
    std::cerr << "\nError: can not read reads from " << path << "\n\nCheck : inputFormat and matesOrientation\n";
}

}  // namespace

namespace {

const char kLengthFormat[] = "\nUse tab-delimited format:\n1\tchr1\t249250621\nor\nchr1\t249250621\n";

// A chromosome's length as a line gives it: decimal digits alone (blanks around them aside),
// within the int range; -1 for anything else. atoi would read "abc" as 0 and "-5" as -5, and the
// chromosome would be dropped without a word.
long length_field(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return -1;
    const size_t last = text.find_last_not_of(" \t\r");
    long value = 0;
    for (size_t i = first; i <= last; i++) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) return -1;
    }
    return value;
}

}  // namespace

bool read_chromosome_lengths(const std::string& path, std::vector<std::string>& names, std::vector<int>& lengths,
                             std::string& error, std::vector<std::string>* spellings)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    std::vector<std::string> fields;
    std::map<std::string, long> listedAt;  // name -> its line
    long number = 0;
    while (std::getline(in, line)) {
        number++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string where = "Error: " + path + " line " + std::to_string(number) + ": ";
        fields.clear();
        split(line, '\t', fields);
        if (fields.size() < 2) {
            // Blanks do not part a name from its length: names are cut at tabs alone.
            error = where + "a line must give a chromosome's name, a tab and its length: " + line + "\n" +
                    "incorrect file with chromosomes " + path + kLengthFormat;
            return false;
        }
        if (fields.size() > 3) {
            // A FASTA index has five columns: read as "id name length", its lengths become the
            // names and its offsets the lengths, and the fault shows only once the reads are
            // counted into chromosomes they never name.
            error = where + std::to_string(fields.size()) +
                    " fields, where a line takes 2 (name, length) or 3 (id, name, length); of a FASTA index (.fai) "
                    "take the first two: cut -f 1,2 " +
                    path + "\n";
            return false;
        }
        const std::string& field = fields.size() == 2 ? fields[1] : fields[2];
        std::string name = fields.size() == 2 ? fields[0] : fields[1];
        processChrName(name);
        if (name.find_first_not_of(" \t") == std::string::npos) {
            error = where + "no chromosome name: " + line + "\n";
            return false;
        }
        const long length = length_field(field);
        if (length < 0) {
            error = where + "the length of " + (fields.size() == 2 ? fields[0] : fields[1]) +
                    " must be a whole number from 0 to 2147483647: " + field + "\n";
            return false;
        }
        // A chromosome of no base holds no window.
        if (length == 0) continue;
        const auto listed = listedAt.emplace(name, number);
        if (!listed.second) {
            // A second profile of one name would get no reads and read as a whole-chromosome loss.
            error = where + "chromosome " + name + " is listed again (first at line " +
                    std::to_string(listed.first->second) + ")\n";
            return false;
        }
        names.push_back(name);
        lengths.push_back(static_cast<int>(length));
        if (spellings) spellings->push_back(fields.size() == 2 ? fields[0] : fields[1]);
    }
    if (in.bad()) return false;
    if (names.empty()) {
        error = "Error: " + path + " lists no chromosome\n";
        return false;
    }
    return true;
}

bool readChromosomeLengths(const std::string& path, std::vector<std::string>& names, std::vector<int>& lengths,
                           std::vector<std::string>* spellings)
{
    std::string error;
    if (read_chromosome_lengths(path, names, lengths, error, spellings)) return true;
    if (error.empty()) {
        knet_explain_input(path.c_str());
        error = "Error: unable to open " + path + "\n";
    }
    std::cerr << error;
    return false;
}

void readGenomeBuildInfoFile(const std::string& path, std::vector<std::string>& names, std::vector<int>& lengths)
{
    if (!readChromosomeLengths(path, names, lengths)) ravlex_exit(-1);
    std::cout << "..File " << path << " was read\n";
}

int64_t sum(const std::vector<int>& values)
{
    int64_t total = 0;
    for (int v : values) total += v;
    return total;
}

bool getSAMinfo(const std::string& line, std::string& chr1, std::string& chr2, std::string& strand1,
                std::string& strand2, int& pos1, int& pos2)
{
    if (line.empty() || line[0] == '@') return false;
    std::string_view f[8];
    if (tab_fields(line, f, 8) < 8) return false;
    chr1 = chromosome_name(f[2]);
    chr2 = chromosome_name(f[6]);
    if (chr1 == "*" || chr2 == "*") return false;
    if (chr2 == "=") chr2 = chr1;
    const int flag = int_from_digits(f[1]);
    strand1 = (flag & 16) ? "R" : "F";
    strand2 = (flag & 32) ? "R" : "F";
    pos1 = int_from_digits(f[3]);
    pos2 = int_from_digits(f[7]);
    return chr1 == chr2;
}

bool getELANDinfo(const std::string& line, std::string& chr1, std::string& chr2, std::string& strand1,
                  std::string& strand2, int& pos1, int& pos2, int& insert)
{
    if (line.empty()) return false;
    std::string_view f[14];
    if (tab_fields(line, f, 14) < 14) return false;
    chr1 = chromosome_name(f[11]);
    chr2 = chromosome_name(f[12]);
    strand1 = std::string(f[8]);
    strand2 = std::string(f[10]);
    pos1 = int_from_digits(f[7]);
    pos2 = int_from_digits(f[9]);
    insert = int_from_digits(f[13]);
    if (chr1 != chr2) {
        insert = 0;
        return false;
    }
    return true;
}

// Records of a BAM file; 0 when it cannot be opened or has no header.
static int64_t bam_record_count(const std::string& path)
{
    samfile* in = samopen(path.c_str(), "rb", nullptr);
    if (!in) return 0;
    int64_t n = 0;
    if (in->header) {
        bam1* b = bam_new1();
        while (samread(in, b) >= 0) n++;
        bam_free1(b);
    }
    samclose(in);
    return n;
}

int64_t getLineNumber(const std::string& path)
{
    if (!ends_with(path, ".gz") && ends_with(path, ".bam")) {
        std::cout << "..alnkit should be installed to be able to read BAM files\n";
        return bam_record_count(path);
    }
    gz_lines in(path);
    std::string line;
    int64_t n = 0;
    while (in.next(line)) n++;
    return n;
}

int64_t getReadNumberFromPileup(const std::string& path)
{
    gz_lines in(path);
    std::string line;
    std::string_view f[5];
    int64_t n = 0;
    while (in.next(line)) {
        if (line.empty() || line[0] == '#' || line[0] == '@' || line[0] == '\n') continue;
        if (tab_fields(line, f, 5) < 5) continue;
        n += std::count(f[4].begin(), f[4].end(), '^');
    }
    return n;
}

void GenomeAnalyzer::getCN(const std::string& reads, const std::string& format, const std::string& orientation,
                           const std::string& chrLenFile, int window, int step)
{
    if (step == -1) step = window;
    if (!(0 < step && step <= window)) {
        std::cerr << "step  should be a integer 0<step <= window \n";
        ravlex_exit(-1);
    }
    step_ = step;
    std::vector<std::string> names;
    std::vector<int> lengths;
    readGenomeBuildInfoFile(chrLenFile, names, lengths);
    genomeLength_ = static_cast<double>(sum(lengths));
    chrCopyNumber_.reserve(chrCopyNumber_.size() + names.size());
    for (size_t i = 0; i < names.size(); i++) {
        chromosomesInd_.emplace(names[i], static_cast<int>(chrCopyNumber_.size()));
        chrCopyNumber_.push_back(CNAssignerChr(window, lengths[i], names[i], step));
    }
    fillMyHash(reads, format, orientation, window, step);
}

void GenomeAnalyzer::getCN(const std::string& reads, const std::string& format, const std::string& orientation,
                           const std::string& chrLenFile, float coefficientOfVariation)
{
    std::vector<std::string> names;
    std::vector<int> lengths;
    readGenomeBuildInfoFile(chrLenFile, names, lengths);
    genomeLength_ = static_cast<double>(sum(lengths));
    std::cout << "\t total size of genome :\t" << genomeLength_ << "\n";
    const int64_t n =
        format == "pileup" || format == "alnkit pileup" ? getReadNumberFromPileup(reads) : getLineNumber(reads);
    std::cout << "\t read :\t" << n << "\n";
    std::cout << "\t coefficientOfVariation:\t" << coefficientOfVariation << "\n";
    if (n <= 0) {
        std::cerr << "\nError: can not read reads from " << reads << "\n\nCheck : inputFormat and matesOrientation\n";
        ravlex_exit(-1);
    }
    const double cv = coefficientOfVariation;
    const int window = iround(static_cast<float>((1 / (cv * cv)) / static_cast<double>(n) * genomeLength_));
    std::cout << "\t  window size:\t" << window << "\n";
    for (size_t i = 0; i < names.size(); i++) {
        chromosomesInd_.emplace(names[i], static_cast<int>(chrCopyNumber_.size()));
        chrCopyNumber_.push_back(CNAssignerChr(window, lengths[i], names[i]));
    }
    fillMyHash(reads, format, orientation, window, window);
}

void GenomeAnalyzer::fillMyHash(const std::string& reads, const std::string& format, const std::string& orientation,
                                int window, int step)
{
    std::cout << "..reading " << reads << "\n";
    windowSize_ = window;
    step_ = step;
    int64_t lines = 0;
    int64_t counted = 0;
    const bool gz = ends_with(reads, ".gz");
    // A text pileup is read plain or compressed alike, as the SNP step reads its pileups; other
    // text formats only when compressed.
    const bool pileupText = (format == "pileup" || format == "alnkit pileup") && !ends_with(reads, ".bam");
    if (gz || pileupText) {
        gz_lines in(reads);
        std::string line;
        while (in.next(line)) {
            lines++;
            counted += processRead(format, orientation, line);
        }
        if (in.out_of_memory()) ravlex_out_of_memory(reads.c_str());
        if (in.damaged()) {
            std::cerr << (gz ? "Error: truncated or damaged gzip data in " : "Error: unable to read ") << reads << "\n";
            ravlex_exit(-1);
        }
    } else if (readAsBAM(reads, format)) {
        counted = ReadAndProcessBAM(reads, format, orientation);
        if (counted < 0) ravlex_exit(-1);  // a cut-short file is no complete count
    }
    totalNumberOfPairs_ = counted;
    normalNumberOfPairs_ = counted;
    std::cout << lines << " lines read..\n";
    std::cout << counted << " reads used to compute copy number \n";
    if (counted == 0) {
        say_no_reads(reads);
        ravlex_exit(-1);
    }
}

bool GenomeAnalyzer::readAsBAM(const std::string& reads, const std::string& format)
{
    if (ends_with(reads, ".gz")) return false;
    const bool bam = ends_with(reads, ".bam");
    if ((format == "pileup" || format == "alnkit pileup") && !bam) return false;
    return bam || format == "bam" || format == "BAM";
}

bool GenomeAnalyzer::readsLengthsAgree(const std::string& reads, const std::vector<std::string>& names,
                                       const std::vector<int>& lengths, const std::string& chrLenFile)
{
    struct stat st;
    if (!knet_is_remote(reads.c_str()) && (stat(reads.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return true;
    samfile* in = samopen(reads.c_str(), "rb", nullptr);
    if (!in) return true;
    const bam_header* h = in->header;
    if (!h) {
        // The counting would stop here too, once the other sample is counted; the reader has said why.
        say_no_header(reads);
        say_no_reads(reads);
        samclose(in);
        return false;
    }
    // name without "chr" -> the header's first reference of it
    std::map<std::string, int32_t> references;
    for (int32_t t = 0; t < h->n_targets; t++) references.emplace(chromosome_name(h->target_name[t]), t);
    bool agree = true;
    for (size_t i = 0; agree && i < names.size() && i < lengths.size(); i++) {
        const std::map<std::string, int32_t>::const_iterator it = references.find(names[i]);
        if (it == references.end() || h->target_len[it->second] == static_cast<uint32_t>(lengths[i])) continue;
        std::cerr << "Error: chromosome " << h->target_name[it->second] << " is " << lengths[i] << " bases long in "
                  << chrLenFile << " and " << h->target_len[it->second] << " in the header of " << reads
                  << ": chrLenFile, chrFiles and the reads must be of one reference\n";
        agree = false;
    }
    samclose(in);
    return agree;
}

int64_t GenomeAnalyzer::ReadAndProcessBAM(const std::string& path, const std::string&, const std::string& orientation)
{
    errno = 0;
    samfile* in = samopen(path.c_str(), "rb", nullptr);
    if (!in && errno == ENOMEM) ravlex_out_of_memory(path.c_str());
    if (!in) {
        knet_explain_input(path.c_str());
        std::fprintf(stderr, "[main_samview] fail to open \"%s\" for reading.\n", path.c_str());
        return 0;
    }
    if (!in->header) {
        say_no_header(path);
        samclose(in);
        return 0;
    }
    static const std::string sam("SAM");
    bam1* b = bam_new1();
    if (!b) {
        samclose(in);
        ravlex_out_of_memory(path.c_str());
    }
    kstring text = {0, 0, nullptr};
    std::string line;
    int64_t counted = 0;
    int r;
    while ((r = samread(in, b)) >= 0) {
        text.l = 0;
        if (bam_format1_append(in->header, b, 0, &text) < 0) {
            r = BAM_READ_NO_MEMORY;
            break;
        }
        line.assign(text.s, text.l);
        line.push_back('\n');
        counted += processRead(sam, orientation, line);
    }
    std::free(text.s);
    bam_free1(b);
    samclose(in);
    if (r == BAM_READ_NO_MEMORY) ravlex_out_of_memory(path.c_str());
    if (r < -1) {
        std::fputs("[main_samview] truncated file.\n", stderr);
        return -1;
    }
    return counted;
}

int GenomeAnalyzer::countReadAt(const std::string& chromosome, int pos, int reads)
{
    if (pos < 0) return 0;  // a damaged line: no window to count it in
    const std::map<std::string, int>::const_iterator it = chromosomesInd_.find(chromosome);
    if (it == chromosomesInd_.end() || it->second < 0) return 0;
    for (int k = 0; k < reads; k++) chrCopyNumber_[it->second].mappedPlusOneAtI(pos, step_);
    return reads;
}

int GenomeAnalyzer::processRead(const std::string& format, const std::string& orientation, const std::string& line)
{
    if (line.empty()) return 0;
    const bool single = orientation == "0";
    // The format names are distinct, so testing the SAM rules first (the BAM path's) keeps the
    // meaning of the rule table.
    if ((format == "sam" || format == "SAM") && !single) {
        std::string chr1, chr2, strand1, strand2;
        int pos1 = 0, pos2 = 0;
        if (!getSAMinfo(line, chr1, chr2, strand1, strand2, pos1, pos2)) return 0;
        // Both records of a proper pair pass, so a pair counts twice at its leftmost position.
        if (!((strands_are(strand1, strand2, orientation) && pos2 > pos1) ||
              (strands_are(strand2, strand1, orientation) && pos2 < pos1)))
            return 0;
        return countReadAt(chr1, std::min(pos1, pos2), 1);
    }
    if (format == "sam" || format == "SAM") {
        if (line[0] == '@') return 0;
        std::string_view f[4];
        if (tab_fields(line, f, 4) < 4) return 0;
        const std::string chr = chromosome_name(f[2]);
        if (chr == "*") return 0;
        return countReadAt(chr, int_from_digits(f[3]), 1);
    }
    if ((format == "eland" || format == "Eland") && !single) {
        std::string chr1, chr2, strand1, strand2;
        int pos1 = 0, pos2 = 0, insert = 0;
        if (!getELANDinfo(line, chr1, chr2, strand1, strand2, pos1, pos2, insert)) return 0;
        if (!((strands_are(strand1, strand2, orientation) && insert >= 1) ||
              (strands_are(strand2, strand1, orientation) && insert < 0)))
            return 0;
        return countReadAt(chr1, std::min(pos1, pos2), 1);
    }
    if ((format == "bowtie" || format == "Bowtie") && single) {
        std::string_view f[5];
        if (tab_fields(line, f, 5) < 5) return 0;
        return countReadAt(chromosome_name(f[2]), int_from_digits(f[3]), 1);
    }
    if (format == "pileup" || format == "alnkit pileup") {
        if (line[0] == '#' || line[0] == '@') return 0;
        std::string_view f[5];
        if (tab_fields(line, f, 5) < 5) return 0;
        const int starts = static_cast<int>(std::count(f[4].begin(), f[4].end(), '^'));
        if (starts <= 0) return 0;
        return countReadAt(chromosome_name(f[0]), int_from_digits(f[1]), starts);
    }
    std::cerr << "Format of the input file ( " << format << " )was not recognized..\n";
    ravlex_exit(-1);
}

bool GenomeAnalyzer::processReadWithAlignment(const std::string& format, const std::string& orientation,
                                              const std::string& line1, const std::string& line2)
{
    if (!((format == "bowtie" || format == "Bowtie") && orientation != "0")) return false;
    std::string_view a[5], b[5];
    if (tab_fields(line1, a, 5) < 5 || tab_fields(line2, b, 5) < 5) return false;
    const std::string chr = chromosome_name(a[2]);
    if (chr != chromosome_name(b[2])) return false;
    const std::string strand1 = a[1] == "+" ? "F" : "R";
    const std::string strand2 = b[1] == "+" ? "F" : "R";
    const int pos1 = int_from_digits(a[3]);
    const int pos2 = int_from_digits(b[3]);
    if (!((strands_are(strand1, strand2, orientation) && pos2 > pos1) ||
          (strands_are(strand2, strand1, orientation) && pos2 < pos1)))
        return false;
    return countReadAt(chr, std::min(pos1, pos2), 1) == 1;
}
