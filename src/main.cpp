/*
 * Routes the command line to one of two toolkits and supplies an in-place text replacement. With
 * alnkit or ravlex as first word the vector is shifted by one, so that word becomes argument 0 and
 * the command argument 1. Another first word goes to main_alnkit unshifted, which puts the command
 * at argument 1 just the same.
 */
#include "main.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include "ravlex/main_ravlex.h"
#include "seqbox.h"

int myReplace(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty()) return -1;  // an empty pattern matches everywhere and would never end
    std::string::size_type pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Replacing "a" by "aa" in "aba" resumes at 2, finds the second "a" at 3 and ends with
        // "aabaa".
        pos += to.size();
    }
    return -1;
}

#ifndef CORVANE_NO_PROCESS_ENTRY
static void usage()
{
    std::fputs("\n", stderr);
    std::fputs("Program: Corvane\n", stderr);
    std::fputs("Usage:   Corvane   <commands> [options]\n\n", stderr);
    std::fputs("Command: alnkit        alnkit commands e.g. mpileup view etc.\n", stderr);
    std::fputs("         ravlex     copy number snp calculations\n", stderr);
}

int main(int argc, char* argv[])
{
    try {
        if (argc <= 1) {
            usage();
            return 1;
        }
        if (std::strcmp(argv[1], "alnkit") == 0) return main_alnkit(argc - 1, argv + 1);
        if (std::strcmp(argv[1], "ravlex") == 0) return main_ravlex(argc - 1, argv + 1);
        return main_alnkit(argc, argv);
    } catch (...) {
        // An escaped exception means the run did not complete: it must not look like success.
        std::cerr << "Unknown exception..." << std::endl;
        return 1;
    }
}
#endif
