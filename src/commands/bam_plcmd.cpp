#include "commands/bam_plcmd.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/knetfile.h"
#include "commands/mpileup_bcf.h"
#include "commands/mpileup_input.h"
#include "commands/mpileup_options.h"
#include "commands/mpileup_text.h"

namespace {

// The sets and the part they share, released when the command ends (the sets first).
struct sets_holder {
    mplp_shared shared;
    std::vector<mplp_conf> sets;
    sets_holder() : sets(3)
    {
        for (mplp_conf& c : sets) c.shared = &shared;
    }
    ~sets_holder() { mplp_release_sets(sets); }
};

}  // namespace

int bam_mpileup(int argc, char* argv[])
{
    static const char* const who = "bam_mpileup";
    sets_holder holder;
    std::vector<mplp_conf>& sets = holder.sets;
    while (argc > 1 && argv[argc - 1][0] == 0) --argc;
    // getopt reorders argv; --verbose prints the command line as it was given.
    const std::vector<std::string> given(argv, argv + argc);
    // Some options act as they are read (-f may write the reference's index), so every option is
    // checked first: an unknown one or one missing its argument stops the command before anything.
    if (mplp_check_options(argc, argv, who) != 0) return 1;
    mpileup_args args;
    if (mplp_read_options(argc, argv, sets, &holder.shared, &args, who) != 0) return 1;
    mplp_conf& c0 = sets[0];
    if ((c0.flag & MPLP_MULTI_MODEL) && !(c0.flag & MPLP_REALN)) {
        std::fputs("both multimodels and -B specified, will generate all models anyway.\n", stderr);
        c0.flag |= MPLP_REALN;
    }
    if (args.anomalous) c0.flag &= ~MPLP_NO_ORPHAN;
    for (size_t i = 1; i < sets.size(); ++i) {
        sets[i].flag = c0.flag;
        sets[i].fmt_flag = c0.fmt_flag;
    }
    if (argc == 1) return mplp_usage(c0);
    if (args.verbose) {
        for (const std::string& a : given) {
            if (a.find(' ') != std::string::npos)
                std::fprintf(stderr, "\"%s\" ", a.c_str());
            else
                std::fprintf(stderr, "%s ", a.c_str());
        }
        std::fputc('\n', stderr);
        print_mplp_conf(sets, stderr);
    }
    bam_no_B = 1;

    int n = argc - optind;
    char** names = argv + optind;
    char** listed = nullptr;
    if (args.file_list) {
        if (read_file_list(args.file_list, &n, &listed) != 0) return 1;
        names = listed;
    }
    int ret = 1;
    // The text mode writes standard output, and so does the BCF mode unless its outputs are files
    // (it checks those names itself).
    const char* out = args.out_file ? args.out_file : (c0.flag & MPLP_BCF) ? nullptr : "-";
    const mplp_files_read reads(n, names, holder.shared);
    const bool refused = out && reads.refuse(who, out);
    if (!refused && args.out_file && !std::freopen(args.out_file, "wb", stdout)) {
        knet_explain_write(args.out_file, errno);
        std::fprintf(stderr, "[%s] fail to open %s for writing.\n", who, args.out_file);
    } else if (!refused) {
        holder.shared.stdout_file = args.out_file;
        // Memory that runs out where no result says so (a container that cannot grow, the error
        // model's tables) ends the run here: its outputs are closed as the stack unwinds, and
        // none of them looks complete.
        try {
            ret = (c0.flag & MPLP_BCF) ? mpileup(sets, n, names) : mpileup2(sets, n, names);
        } catch (const std::bad_alloc&) {
            mplp_say_no_memory((c0.flag & MPLP_BCF) ? "mpileup" : "mpileup2");
            ret = 1;
        }
    }
    for (int i = 0; listed && i < n; ++i) std::free(listed[i]);
    std::free(listed);
    return ret;
}
