/*
 * Turns mpileup's command line into a vector of parameter sets, one per input or model, plus the
 * settings they share. The work goes in two passes over the same arguments: mplp_check_options
 * only parses and refuses values, then mplp_read_options stores them and opens the files they
 * name, so a bad number stops the command before anything is loaded or built. Numeric options take
 * lists, and a list longer than the vector makes it grow; plain switches change set 0 alone. The
 * rest reads a file of input names, prints the sets and prints the usage text.
 */
#include "commands/mpileup_options.h"

#include <getopt.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bam/bedidx.h"
#include "bam/cmdopt.h"
#include "bam/faidx.h"
#include "bam/knetfile.h"
#include "vcall/bcfutils.h"

// ---- parameter sets ----

int mplp_grow_sets(std::vector<mplp_conf>& sets, size_t n)
{
    // Guarantees at least one set even for n = 0, which is what lets the option code use sets[0]
    // and sets.back().
    if (sets.empty()) sets.emplace_back();
    // A new set starts as a copy of the last one, so values given earlier carry over: after -d
    // 100,200 a later -q 1,2,3 adds a third set whose max_depth is 200. The vector never shrinks
    // here. Growing may move the sets, so no reference to one may be held across this call.
    while (sets.size() < n) {
        sets.push_back(sets.back());
        sets.back().baq_buffers = nullptr;  // every set aligns in matrices of its own
    }
    return 0;
}

// Frees what mplp_read_options loaded or copied with strdup. The names kept beside them
// (fasta_name, bed_name and the like) come straight from optarg and are not released here.
mplp_shared::~mplp_shared()
{
    bcf_str2id_thorough_destroy(excluded_rg);
    std::free(region);
    std::free(platforms);
    fai_destroy(fai);
    bed_destroy(bed);
}

const char* mplp_output_name(const mplp_shared& sh, const char* name)
{
    // Swaps "-" for stdout_file when one is set; other names come back unchanged. Nothing is
    // allocated, so the result lives only as long as the argument it came from.
    return sh.stdout_file && std::strcmp(name, "-") == 0 ? sh.stdout_file : name;
}

void mplp_release_sets(std::vector<mplp_conf>& sets)
{
    // The matrices go first, while the sets that hold the pointers to them still exist.
    // mplp_grow_sets gives each added set a null pointer, which keeps two sets from releasing the
    // same matrices here.
    for (mplp_conf& set : sets) destroy_probaln_mat_buffers(set.baq_buffers);
    sets.clear();
}

namespace {

bool is_list_separator(char c) { return c == ' ' || c == ',' || c == '/'; }

// True for a list text without any value: empty, or separators alone.
bool list_is_empty(const char* text)
{
    for (const char* p = text; *p; ++p)
        if (!is_list_separator(*p)) return false;
    return true;
}

// The values of a list option, in order, each read by `convert` (0, or -1 for a value that is
// not a number); none for a list without values. Returns false at the first value that is not a
// number, and for values with a separator before the first or after the last: a value has no
// blanks around it, as in every option.
template <class T, class Convert> bool list_values(const char* text, Convert convert, std::vector<T>* v)
{
    // A list without values is a success that leaves v empty. That lets the callers tell it (-1
    // from set_list_option) from a bad number (-2).
    if (list_is_empty(text)) return true;
    const size_t n = std::strlen(text);
    // The text is not empty at this point, so n is at least 1 and text[n - 1] is in range. " 5"
    // and "5," are refused here, before any conversion.
    if (is_list_separator(text[0]) || is_list_separator(text[n - 1])) return false;
    std::string token;
    for (const char* p = text;; ++p) {
        // The closing NUL counts as a separator, so the last value is converted by the same code
        // as the others, and the loop ends only after that.
        if (*p == 0 || is_list_separator(*p)) {
            // Neighbouring separators leave an empty token, which is skipped: "10,,20" gives 10
            // and 20.
            if (!token.empty()) {
                T x{};
                if (convert(token.c_str(), &x) != 0) return false;
                v->push_back(x);
            }
            token.clear();
            if (*p == 0) break;
        } else {
            token += *p;
        }
    }
    return true;
}

// Spreads the values over the sets in order, the last value filling the sets beyond the list. With
// three sets, "5,6" gives 5, 6, 6; with one set, "10,20,30" first grows the vector to three.
// Returns -1 and changes nothing when v is empty.
template <class T> int set_list_option(T mplp_conf::*field, const std::vector<T>& v, std::vector<mplp_conf>& sets)
{
    if (v.empty()) return -1;
    mplp_grow_sets(sets, v.size());
    // v is not empty here, so v.size() - 1 cannot wrap round to a huge index.
    for (size_t j = 0; j < sets.size(); ++j) sets[j].*field = v[std::min(j, v.size() - 1)];
    return 0;
}

bool int_values(const char* text, bool base0, std::vector<int32_t>* v)
{
    return list_values<int32_t>(text, base0 ? cmdopt_parse_c_int : cmdopt_parse_int, v);
}

bool float_values(const char* text, std::vector<double>* v)
{
    return list_values<double>(text, cmdopt_parse_double, v);
}

}  // namespace

int set_int_option(int32_t mplp_conf::*field, const char* text, std::vector<mplp_conf>& sets, bool base0)
{
    std::vector<int32_t> v;
    // The whole text is parsed into v before any set is touched, so a bad value late in the list
    // leaves the sets as they were.
    if (!int_values(text, base0, &v)) return -2;
    return set_list_option(field, v, sets);
}

int set_float_option(double mplp_conf::*field, const char* text, std::vector<mplp_conf>& sets)
{
    std::vector<double> v;
    if (!float_values(text, &v)) return -2;
    return set_list_option(field, v, sets);
}

namespace {

// One field of every set: "%8s\t<value>\t(common)\n" when all sets agree, else "%14s" and
// "\t<value>" per set; `value` is the field's printf conversion.
template <class T>
void print_conf_member(const std::vector<mplp_conf>& sets, T mplp_conf::*field, const char* name, const char* value,
                       FILE* fp)
{
    // Needs at least one set, since sets[0] is read below. A single set always counts as common: a
    // min_mq of 13 prints as "  min_mq", a tab, 13, a tab and "(common)". Two sets with 10 and 20
    // print the name padded to 14 columns, then each value after a tab.
    bool common = true;
    for (const mplp_conf& c : sets) common = common && c.*field == sets[0].*field;
    if (common) {
        std::fprintf(fp, "%8s\t", name);
        // The conversion arrives as a run-time string, so the compiler cannot check it against T.
        // The two wrappers below keep the pairs right: "%d" with int32_t, "%lf" with double.
        std::fprintf(fp, value, sets[0].*field);
        std::fputs("\t(common)\n", fp);
        return;
    }
    std::fprintf(fp, "%14s", name);
    for (const mplp_conf& c : sets) {
        std::fputc('\t', fp);
        std::fprintf(fp, value, c.*field);
    }
    std::fputc('\n', fp);
}

}  // namespace

void print_mplp_int_conf_member(const std::vector<mplp_conf>& sets, int32_t mplp_conf::*field, const char* name,
                                FILE* fp)
{
    print_conf_member(sets, field, name, "%d", fp);
}

void print_mplp_float_conf_member(const std::vector<mplp_conf>& sets, double mplp_conf::*field, const char* name,
                                  FILE* fp)
{
    print_conf_member(sets, field, name, "%lf", fp);
}

void print_mplp_conf(const std::vector<mplp_conf>& sets, FILE* fp)
{
    // The order of this table is the order of the printed lines. It holds pointers to int32_t
    // members only, which is why min_frac, a double, is printed separately after the loop.
    static const struct {
        int32_t mplp_conf::*field;
        const char* name;
    } ints[] = {
        {&mplp_conf::max_mq, "max_mq"},
        {&mplp_conf::min_mq, "min_mq"},
        {&mplp_conf::flag, "flag"},
        {&mplp_conf::min_baseQ, "min_baseQ"},
        {&mplp_conf::capQ_thres, "capQ_thres"},
        {&mplp_conf::max_depth, "max_depth"},
        {&mplp_conf::max_indel_depth, "max_indel_depth"},
        {&mplp_conf::fmt_flag, "fmt_flag"},
        {&mplp_conf::rflag_require, "rflag_require"},
        {&mplp_conf::rflag_filter, "rflag_filter"},
        {&mplp_conf::openQ, "openQ"},
        {&mplp_conf::extQ, "extQ"},
        {&mplp_conf::tandemQ, "tandemQ"},
        {&mplp_conf::min_support, "min_support"},
        {&mplp_conf::n_errmod_bases, "n_errmod_bases"},
    };
    std::fputs("Parameters:\n", fp);
    for (const auto& m : ints) print_mplp_int_conf_member(sets, m.field, m.name, fp);
    print_mplp_float_conf_member(sets, &mplp_conf::min_frac, "min_frac", fp);
}

// ---- input lists ----

int read_file_list(const char* path, int* n, char*** names)
{
    *n = 0;
    *names = nullptr;
    // Both outputs were reset above, so each failing return leaves the caller with a count of 0
    // and a null array.
    FILE* fp = std::fopen(path, "r");
    if (!fp) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::vector<char*> list;
    // Releases the names gathered so far and closes the stream, but not the getline buffer, which
    // callers free first. It must not be used once fp has been closed.
    auto fail = [&]() {
        for (char* s : list) std::free(s);
        std::fclose(fp);
        return 1;
    };
    // Whole lines, however long: a cut line would name a file that may not be the one meant.
    char* line = nullptr;
    // A null line with a capacity of 0 makes getline allocate the buffer. It is then reused and
    // enlarged from line to line, so one free after the loop is enough.
    size_t cap = 0;
    ssize_t len;
    // getline returns -1 at the end of the file and on a read error alike; the ferror test after
    // the loop tells them apart.
    while ((len = getline(&line, &cap, fp)) >= 0) {
        while (len > 0 && std::isspace((unsigned char)line[len - 1])) --len;
        // Trailing white space, including the line end and a carriage return, has been dropped by
        // now, so blank lines are skipped. Leading blanks stay part of the name.
        if (len == 0) continue;
        line[len] = 0;
        struct stat st;
        // One name that cannot be found rejects the whole list, rather than running on fewer
        // inputs than were asked for.
        if (stat(line, &st) != 0) {
            // Decides whether the line may be echoed. If a binary file was given in place of a
            // list, its bytes would garble the terminal, so the message then names only the list
            // file.
            bool printable = true;
            for (ssize_t i = 0; i < len; ++i) printable = printable && std::isprint((unsigned char)line[i]);
            if (!printable)
                std::fprintf(stderr, "Does the file \"%s\" really contain a list of files and do all exist?\n", path);
            else
                std::fprintf(stderr, "The file list \"%s\" appears broken, could not locate: %s\n", path, line);
            std::free(line);
            return fail();
        }
        // The next getline overwrites the buffer, so each name needs a copy of its own.
        char* copy = strdup(line);
        if (!copy) {
            std::free(line);
            return fail();
        }
        list.push_back(copy);
    }
    std::free(line);
    if (std::ferror(fp)) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
        return fail();
    }
    std::fclose(fp);
    // A file with nothing but blank lines is an error, so a successful return always has at least
    // one name.
    if (list.empty()) {
        std::fprintf(stderr, "No files read from %s\n", path);
        return 1;
    }
    // The caller receives a malloc'd array of separately allocated strings and has to free both. A
    // shortage here is cleaned up by hand because fp is already closed and fail would close it
    // again.
    auto* arr = static_cast<char**>(std::malloc(sizeof(char*) * list.size()));
    if (!arr) {
        for (char* s : list) std::free(s);
        return 1;
    }
    std::copy(list.begin(), list.end(), arr);
    *n = (int)list.size();
    *names = arr;
    return 0;
}
// ---- the command line ----

namespace {

// Adds every white-space separated word of `path` (words longer than 1023 characters count as
// several) to the dictionary. False when the file cannot be opened.
bool read_excluded_rg(const char* path, str2id_dict* dict)
{
    FILE* fp = std::fopen(path, "r");
    if (!fp) return false;
    std::string w;
    // Ends the current word: adds it unless it is empty or already in the dictionary, then clears
    // w. The key is a heap copy because w is reused for the next word.
    auto add = [&]() {
        if (w.empty()) return;
        if (bcf_str2id(dict, w.c_str()) < 0) {
            char* key = strdup(w.c_str());
            if (key) bcf_str2id_add(dict, key);
        }
        w.clear();
    };
    // An int, not a char, so that EOF stays distinct from the byte 0xFF and isspace receives a
    // value in its valid range.
    int c;
    while ((c = std::getc(fp)) != EOF) {
        if (std::isspace(c)) {
            add();
        } else {
            w += (char)c;
            // A run of 1500 characters is stored as two words, of 1023 and 477. A word of exactly
            // 1023 is added here, and the blank after it then finds w empty and adds nothing.
            if (w.size() == 1023) add();
        }
    }
    // Adds a last word that has no white space after it.
    add();
    std::fclose(fp);
    return true;
}

// Codes for options without a short letter. They run from 1 to 9, below the code of any character
// in short_options ('1' is 49), and avoid 0 and -1, which getopt_long uses for its own results.
enum { OPT_RF = 1, OPT_FF, OPT_I16, OPT_NERRB, OPT_BYCHR, OPT_PERB, OPT_ALLBCFS, OPT_MULTIMODEL, OPT_VERBOSE };

// The third column is null throughout, so getopt_long returns the code in the fourth. As --bychr
// has an optional argument, its value must be attached with "="; a separate word after it is left
// as an operand. The row of nulls ends the table.
const struct option long_options[] = {
    {"rf", required_argument, nullptr, OPT_RF},
    {"ff", required_argument, nullptr, OPT_FF},
    {"I16", no_argument, nullptr, OPT_I16},
    {"nerrb", required_argument, nullptr, OPT_NERRB},
    {"bychr", optional_argument, nullptr, OPT_BYCHR},
    {"perb", no_argument, nullptr, OPT_PERB},
    {"allbcfs", required_argument, nullptr, OPT_ALLBCFS},
    {"multimodel", required_argument, nullptr, OPT_MULTIMODEL},
    {"verbose", no_argument, nullptr, OPT_VERBOSE},
    {nullptr, 0, nullptr, 0},
};

// An option that sets bits of set 0's flags (copied into every set once all are read).
struct flag_option {
    int c;
    int32_t mplp_conf::*field;
    int32_t bits;
};

// These bits are only ever switched on. An option that clears bits, like -B, needs its own case in
// mplp_read_options. One row may set several bits: -u alone also selects BCF output, without -g.
const flag_option flag_options[] = {
    {'a', &mplp_conf::flag, MPLP_NO_ORPHAN | MPLP_REALN},
    {'D', &mplp_conf::fmt_flag, MPLP_FMT_DP},
    {'E', &mplp_conf::flag, MPLP_EXT_BAQ},
    {'g', &mplp_conf::flag, MPLP_BCF},
    {'I', &mplp_conf::flag, MPLP_NO_INDEL},
    {'O', &mplp_conf::flag, MPLP_PRINT_POS},
    {'p', &mplp_conf::flag, MPLP_PER_SAMPLE},
    {'R', &mplp_conf::flag, MPLP_IGNORE_RG},
    {'S', &mplp_conf::fmt_flag, MPLP_FMT_SP},
    {'s', &mplp_conf::flag, MPLP_PRINT_MAPQ},
    {'T', &mplp_conf::flag, MPLP_THREADS},
    {'u', &mplp_conf::flag, MPLP_BCF | MPLP_NO_COMP},
    {'V', &mplp_conf::fmt_flag, MPLP_FMT_DV},
    {'6', &mplp_conf::flag, MPLP_ILLUMINA13},
    {OPT_I16, &mplp_conf::fmt_flag, MPLP_FMT_I16},
    {OPT_PERB, &mplp_conf::fmt_flag, MPLP_FMT_PERB},
};

// An option that takes numbers: a list of them into a field of the sets, or (-1, -2) one
// integer that nothing reads.
struct numeric_option {
    // For list kinds exactly one of the two field pointers is set, and set_numeric_option picks
    // the type by whether float_field is null. Kind '1' has neither.
    int c;  // as getopt_long returns it
    const char* name;
    char kind;  // 'i' decimal integers, 'f' C notation (flag masks), 'd' floats, '1' one integer
    int32_t mplp_conf::*int_field;
    double mplp_conf::*float_field;
};

// Each option here must also be declared as taking an argument in short_options or long_options,
// because its optarg is parsed without a null check.
const numeric_option numeric_options[] = {
    {'C', "-C", 'i', &mplp_conf::capQ_thres, nullptr},
    {'d', "-d", 'i', &mplp_conf::max_depth, nullptr},
    {'L', "-L", 'i', &mplp_conf::max_indel_depth, nullptr},
    {'e', "-e", 'i', &mplp_conf::extQ, nullptr},
    {'F', "-F", 'd', nullptr, &mplp_conf::min_frac},
    {'h', "-h", 'i', &mplp_conf::tandemQ, nullptr},
    {'M', "-M", 'i', &mplp_conf::max_mq, nullptr},
    {'m', "-m", 'i', &mplp_conf::min_support, nullptr},
    {'o', "-o", 'i', &mplp_conf::openQ, nullptr},
    {'Q', "-Q", 'i', &mplp_conf::min_baseQ, nullptr},
    {'q', "-q", 'i', &mplp_conf::min_mq, nullptr},
    {OPT_NERRB, "--nerrb", 'i', &mplp_conf::n_errmod_bases, nullptr},
    {OPT_RF, "--rf", 'f', &mplp_conf::rflag_require, nullptr},
    {OPT_FF, "--ff", 'f', &mplp_conf::rflag_filter, nullptr},
    {'1', "-1", '1', nullptr, nullptr},
    {'2', "-2", '1', nullptr, nullptr},
};

const numeric_option* find_numeric_option(int c)
{
    for (const numeric_option& o : numeric_options)
        if (o.c == c) return &o;
    return nullptr;
}

// The name of the numeric option c (as getopt_long returns it) when its value holds a value
// that is not a number of the option's kind; null for a good value or another option. A list
// without values is left to set_numeric_option's message.
const char* mplp_number_refused(int c, const char* value)
{
    const numeric_option* o = find_numeric_option(c);
    // Leaves before value is looked at: for an option without an argument, optarg is null.
    if (!o) return nullptr;
    // The parsed numbers are thrown away; only whether parsing succeeded counts. Storing them is
    // left to the second pass, which parses the text again.
    std::vector<int32_t> ints;
    std::vector<double> floats;
    int one;
    const bool ok = o->kind == 'd'   ? float_values(value, &floats)
                    : o->kind == '1' ? cmdopt_parse_int(value, &one) == 0
                                     : int_values(value, o->kind == 'f', &ints);
    return ok ? nullptr : o->name;
}

// Writes the values of a list option into the sets: 0, or 1 after the message.
int set_numeric_option(const numeric_option& o, const char* value, std::vector<mplp_conf>& sets, const char* who)
{
    // The value of -1 or -2 was checked in the first pass; there is no field to store it in.
    if (o.kind == '1') return 0;
    const int ret = o.float_field ? set_float_option(o.float_field, value, sets)
                                  : set_int_option(o.int_field, value, sets, o.kind == 'f');
    if (ret == -2) {  // not reached: the first pass has refused such values
        cmdopt_refuse(who, o.name, value);
        return 1;
    }
    if (ret < 0) {  // not reached either
        std::fprintf(stderr, "[%s] option %s needs at least one value\n", who, o.name);
        return 1;
    }
    return 0;
}

// A colon after a letter means that it takes a value, so "P:po:" declares -P and -o with one and
// -p without. Letters have to agree with the two tables above and with the switch in
// mplp_read_options.
const char* const short_options = "Agf:r:l:M:q:Q:uaRC:BDSd:L:b:P:po:e:h:Im:F:EG:6OsZ:V1:2:T";

}  // namespace

int mplp_check_options(int argc, char* argv[], const char* who)
{
    optind = 0;  // a full getopt reset, so that one process may run several commands
    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) >= 0) {
        // getopt_long returns '?' for an unknown option and for a missing value. The usage text is
        // built from a default-constructed set, so it shows the defaults and not values given on
        // this command line. mplp_usage returns 1, which becomes the result here.
        if (c == '?') return mplp_usage(mplp_conf());  // after getopt's line
        if (const char* name = mplp_number_refused(c, optarg)) {
            cmdopt_refuse(who, name, optarg);
            return 1;
        }
        // Every value is checked before -f can build an index or any file is opened.
        const numeric_option* o = find_numeric_option(c);
        // Catches values such as "," or an empty string, which mplp_number_refused lets through
        // because list_values accepts a list without values.
        if (o && o->kind != '1' && list_is_empty(optarg)) {
            std::fprintf(stderr, "[%s] option %s needs at least one value\n", who, o->name);
            return 1;
        }
    }
    return 0;
}

// The second pass, to be run after mplp_check_options has accepted the same arguments. sets must
// already hold one set, since switches write to sets[0]. Several results keep pointers into argv,
// which must therefore outlive them. Returns 1 after a message when -f or -l cannot be loaded.
int mplp_read_options(int argc, char* argv[], std::vector<mplp_conf>& sets, mplp_shared* shared, mpileup_args* args,
                      const char* who)
{
    mplp_shared& sh = *shared;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) >= 0) {
        // Numeric options come first and finish with continue, so the reference to sets[0] below
        // is never held while the vector grows.
        if (const numeric_option* o = find_numeric_option(c)) {
            if (set_numeric_option(*o, optarg, sets, who) != 0) return 1;
            continue;
        }
        // Taken anew for each option, because an earlier list may have moved the sets in memory.
        mplp_conf& c0 = sets[0];
        const flag_option* f = std::find_if(std::begin(flag_options), std::end(flag_options),
                                            [c](const flag_option& o) { return o.c == c; });
        if (f != std::end(flag_options)) {
            c0.*(f->field) |= f->bits;
            continue;
        }
        switch (c) {
        case 'A': args->anomalous = true; break;
        // Undoes the realignment bit of an earlier -a but keeps its MPLP_NO_ORPHAN; an -a that
        // comes later sets the bit again. The order on the command line therefore matters.
        case 'B': c0.flag &= ~MPLP_REALN; break;
        case 'b': args->file_list = sh.list_name = optarg; break;
        case 'f':
            // A repeated -f replaces the earlier index. The new result is stored even when it is
            // null, so the shared destructor does not meet the freed pointer again.
            fai_destroy(sh.fai);
            sh.fai = fai_load(optarg);
            if (!sh.fai) {
                std::fprintf(stderr, "(%s) Error, terminating.\n", who);
                return 1;
            }
            sh.fasta_name = optarg;
            break;
        case 'G':
            sh.excluded_rg_name = optarg;
            bcf_str2id_thorough_destroy(sh.excluded_rg);
            // Created before the file is read, so when the file cannot be opened the run goes on
            // with an empty dictionary instead of none.
            sh.excluded_rg = bcf_str2id_init();
            if (!read_excluded_rg(optarg, sh.excluded_rg)) {
                knet_explain_input(optarg);
                std::fprintf(stderr, "(%s) Fail to open file %s. Continue anyway.\n", who, optarg);
            }
            break;
        case 'l':
            sh.bed_name = optarg;
            bed_destroy(sh.bed);
            sh.bed = bed_read(optarg);
            // Unlike -G, a list that cannot be read ends the command: going on would drop the
            // restriction to positions that was asked for.
            if (!sh.bed) {
                knet_explain_input(optarg);
                std::fprintf(stderr, "[%s] fail to read the position list %s\n", who, optarg);
                return 1;
            }
            break;
        case 'P':
            std::free(sh.platforms);
            // Copied, as the region below is, because the shared part releases both with free,
            // which must not be applied to argv's text. Freeing the old copy first lets a repeated
            // option replace it.
            sh.platforms = strdup(optarg);
            break;
        case 'r':
            std::free(sh.region);
            sh.region = strdup(optarg);
            break;
        case 'Z': args->out_file = optarg; break;
        case OPT_BYCHR:
            c0.flag |= MPLP_BY_CHR;
            // optarg is null when --bychr comes without a value; the empty string stands in for
            // it.
            sh.out_prefix = optarg ? optarg : "";
            break;
        case OPT_ALLBCFS:
            c0.flag |= MPLP_ALL_BCFS;
            sh.allbcfs_prefix = optarg;
            break;
        case OPT_MULTIMODEL:
            c0.flag |= MPLP_MULTI_MODEL;
            // The same field that --bychr fills, so with both options the later one decides the
            // prefix, while both flag bits stay set.
            sh.out_prefix = optarg;
            break;
        case OPT_VERBOSE: args->verbose = true; break;
        default: break;
        }
    }
    return 0;
}

int mplp_usage(const mplp_conf& c)
{
    // The arguments after the text must follow the order of its conversions: nine integers printed
    // with %d and, after extQ, min_frac with %g. A new default in the text needs its argument at
    // the matching place.
    std::fprintf(stderr,
                 "\n"
                 "Usage: alnkit mpileup [options] in1.bam [in2.bam [...]]\n\n"
                 "Input options:\n\n"
                 "       -6           assume the quality is in the Illumina-1.3+ encoding\n"
                 "       -A           count anomalous read pairs\n"
                 "       -B           disable BAQ computation\n"
                 "       -b FILE      list of input BAM filenames, one per line [null]\n"
                 "       -C INT       parameter for adjusting mapQ; 0 to disable [0]\n"
                 "       -d INT       max per-BAM depth to avoid excessive memory usage [%d]\n"
                 "       -E           extended BAQ for higher sensitivity but lower specificity\n"
                 "       -f FILE      faidx indexed reference sequence file [null]\n"
                 "       -G FILE      exclude read groups listed in FILE [null]\n"
                 "       -l FILE      list of positions (chr pos) or regions (BED) [null]\n"
                 "       -M INT       cap mapping quality at INT [%d]\n"
                 "       -r STR       region in which pileup is generated [null]\n"
                 "       -R           ignore RG tags\n"
                 "       -q INT       skip alignments with mapQ smaller than INT [%d]\n"
                 "       -Q INT       skip bases with baseQ/BAQ smaller than INT [%d]\n"
                 "       --rf INT     required flags: skip reads with mask bits unset []\n"
                 "       --ff INT     filter flags: skip reads with mask bits set []\n"
                 "       --I16        outputs the annotations for each bam file []\n"
                 "\nOutput options:\n\n"
                 "       -D           output per-sample DP in BCF (require -g/-u)\n"
                 "       -g           generate BCF output (genotype likelihoods)\n"
                 "       -O           output base positions on reads (disabled by -g/-u)\n"
                 "       -s           output mapping quality (disabled by -g/-u)\n"
                 "       -S           output per-sample strand bias P-value in BCF (require -g/-u)\n"
                 "       -u           generate uncompress BCF output\n"
                 "\nSNP/INDEL genotype likelihoods options (effective with `-g' or `-u'):\n\n"
                 "       -e INT       Phred-scaled gap extension seq error probability [%d]\n"
                 "       -F FLOAT     minimum fraction of gapped reads for candidates [%g]\n"
                 "       -h INT       coefficient for homopolymer errors [%d]\n"
                 "       -I           do not perform indel calling\n"
                 "       -L INT       max per-sample depth for INDEL calling [%d]\n"
                 "       -m INT       minimum gapped reads for indel candidates [%d]\n"
                 "       -o INT       Phred-scaled gap open sequencing error probability [%d]\n"
                 "       -p           apply -m and -F per-sample to increase sensitivity\n"
                 "       -P STR       comma separated list of platforms for indels [all]\n"
                 "\n"
                 "Notes: Assuming diploid individuals.\n\n",
                 c.max_depth, c.max_mq, c.min_mq, c.min_baseQ, c.extQ, c.min_frac, c.tandemQ, c.max_indel_depth,
                 c.min_support, c.openQ);
    // Always 1, so that a caller can print the usage and return failure in one statement.
    return 1;
}
