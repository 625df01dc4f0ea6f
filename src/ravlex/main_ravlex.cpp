#include "ravlex/main_ravlex.h"

#include <cstdio>
#include <cstring>

double minMappabilityPerWindow = 0.85;
bool uniqueMatch = false;

static void usage()
{
    std::fputs("Usage:\n\n", stdout);
    std::fputs("\t Ostrel  -conf <config file>\n\n\te.g. CNConfig.txt\n", stdout);
}

int main_ravlex(int argc, char* argv[])
{
    if (argc <= 2) {
        std::fputs("\n\t Need  CNConfig.properties file\n\n", stderr);
        usage();
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "-conf") != 0 && std::strcmp(argv[1], "--conf") != 0) {
        usage();
        return 0;
    }
    // The analysis pipeline is not in this build yet.
    std::fputs("[ravlex] the analysis is not available in this build\n", stderr);
    return -1;
}
