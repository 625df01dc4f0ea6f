/*
 * Picks a tool by the word in argv[1] and hands the rest of the command line to it. The words sit
 * in one constant table, searched from the top, and the status of the tool found becomes the
 * status of the whole call. Without a word the usage is printed. A word kept only for its removal
 * message, or one not in the table, gives a line on standard error and status 1.
 */
#include "seqbox.h"

#include <cstdio>
#include <cstring>

#include "bam/bam_cat.h"
#include "bam/bam_index.h"
#include "bam/bam_md.h"
#include "bam/bam_merge.h"
#include "bam/bam_reheader.h"
#include "bam/bam_sort.h"
#include "bam/faidx.h"
#include "commands/bam2depth.h"
#include "commands/bam_mate.h"
#include "commands/bam_plcmd.h"
#include "commands/bam_rmdup.h"
#include "commands/bam_stat.h"
#include "commands/bam_tview_main.h"
#include "commands/bamshuf.h"
#include "commands/bedcov.h"
#include "commands/cut_target.h"
#include "commands/padding.h"
#include "commands/phase.h"
#include "commands/sam_view.h"
#include "corvane_version.h"

namespace {

using command_func = int (*)(int, char**);

// Two words may share a function: calmd and fillmd both reach bam_fillmd, pad2unpad and depad both
// reach main_pad2unpad.
struct command_entry {
    const char* word;
    command_func func;  // null: the command was removed and only its message remains
};

// Compared in this order; the first match wins.
const command_entry command_table[] = {
    {"view", main_samview},      {"import", main_import},    {"merge", bam_merge},           {"sort", bam_sort},
    {"index", bam_index},        {"idxstats", bam_idxstats}, {"faidx", faidx_main},          {"fixmate", bam_mating},
    {"rmdup", bam_rmdup},        {"flagstat", bam_flagstat}, {"calmd", bam_fillmd},          {"fillmd", bam_fillmd},
    {"reheader", main_reheader}, {"cat", main_cat},          {"targetcut", main_cut_target}, {"phase", main_phase},
    {"depth", main_depth},       {"bam2fq", main_bam2fq},    {"pad2unpad", main_pad2unpad},  {"depad", main_pad2unpad},
    {"bedcov", main_bedcov},     {"mpileup", bam_mpileup},   {"bamshuf", main_bamshuf},      {"pileup", nullptr},
    {"tview", bam_tview_main},
};

// The list is written by hand, apart from command_table, so a new command needs a line in both.
// The words import, fillmd, bam2fq, pad2unpad, depad and pileup are accepted or answered below but
// not listed here. The 1 it returns serves the caller as exit status.
int usage()
{
    std::fputs("\n", stderr);
    std::fputs("Program: alnkit (Tools for alignments in the SAM format)\n", stderr);
    std::fprintf(stderr, "Version: %s\n\n", CORVANE_VERSION);
    std::fputs("Usage:   alnkit <command> [options]\n\n", stderr);
    std::fputs("Command: view        SAM<->BAM conversion\n", stderr);
    std::fputs("         sort        sort alignment file\n", stderr);
    std::fputs("         mpileup     multi-way pileup\n", stderr);
    std::fputs("         depth       compute the depth\n", stderr);
    std::fputs("         faidx       index/extract FASTA\n", stderr);
    std::fputs("         tview       text alignment viewer\n", stderr);
    std::fputs("         index       index alignment\n", stderr);
    std::fputs("         idxstats    BAM index stats (r595 or later)\n", stderr);
    std::fputs("         fixmate     fix mate information\n", stderr);
    std::fputs("         flagstat    simple stats\n", stderr);
    std::fputs("         calmd       recalculate MD/NM tags and '=' bases\n", stderr);
    std::fputs("         merge       merge sorted alignments\n", stderr);
    std::fputs("         rmdup       remove PCR duplicates\n", stderr);
    std::fputs("         reheader    replace BAM header\n", stderr);
    std::fputs("         cat         concatenate BAMs\n", stderr);
    std::fputs("         bedcov      read depth per BED region\n", stderr);
    std::fputs("         targetcut   cut fosmid regions (for fosmid pool only)\n", stderr);
    std::fputs("         phase       phase heterozygotes\n", stderr);
    std::fputs("         bamshuf     shuffle and group alignments by name\n", stderr);
    std::fputs("\n", stderr);
    return 1;
}

}  // namespace

int main_alnkit(int argc, char* argv[])
{
    // Keeps argv[1] from being read when there is no word, an argc of 0 included.
    if (argc <= 1) return usage();
    for (const command_entry& e : command_table) {
        // The whole word must match, case included: "Sort" or "sor" falls through to the
        // unrecognized message.
        if (std::strcmp(argv[1], e.word) != 0) continue;
        // Must come before the call below, which would otherwise jump through a null pointer for
        // pileup.
        if (e.func == nullptr) {
            std::fprintf(stderr, "[main] The `%s' command has been removed. Please use `mpileup' instead.\n", e.word);
            return 1;
        }
        // For "alnkit sort -n in.bam" argc is 4, and bam_sort gets 3 with "sort" as its argument
        // 0.
        return e.func(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "[main] unrecognized command '%s'\n", argv[1]);
    return 1;
}
