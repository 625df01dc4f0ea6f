// Allele counting from a text pileup: assignValues over 1,000,000 pileup positions, each at a
// known SNP, as a plain file and gzip-compressed. Depths 20-80 with read starts, ends and the
// odd indel, like mpileup output restricted to SNP positions.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench_util.h"
#include "ravlex/SNPAssigner.h"

namespace {

// Split evenly over 20 chromosome names in main, so a count that 20 does not divide would put the
// remainder on a 21st.
const int kPositions = 1000000;

// Wall seconds of f, with the reader's progress lines silenced.
template <class F> double quietSeconds(F f)
{
    return bench_time([&] {
               bench_silence quiet;
               f();
           })
        .wall;
}

}  // namespace

int main()
{
    std::string dirTemplate = bench_path("snp-bench-XXXXXX");
    // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable string; the finished
    // name is copied to dir afterwards.
    if (!mkdtemp(&dirTemplate[0])) return 1;
    const std::string dir = dirTemplate;
    const std::string snpPath = dir + "/snps.txt", plainPath = dir + "/sample.pileup",
                      gzPath = dir + "/sample.pileup.gz";

    // The fixed seed makes every run generate the same pileup.
    std::mt19937 rng(3);
    FILE* snps = std::fopen(snpPath.c_str(), "w");
    FILE* pile = std::fopen(plainPath.c_str(), "w");
    gzFile gz = gzopen(gzPath.c_str(), "wb6");
    if (!snps || !pile || !gz) return 1;
    std::string line, bases, quals;
    const int perChromosome = kPositions / 20;
    for (int i = 0; i < kPositions; i++) {
        // With 50,000 positions per chromosome, i = 49,999 is chr1 at 2,850,943 and i = 50,000
        // starts chr2 at 1000, so positions ascend within each chromosome.
        const int chr = i / perChromosome + 1;
        const int pos = 1000 + (i % perChromosome) * 57;
        std::fprintf(snps, "chr%d\t%d\tA/G\t+\tA\n", chr, pos);
        const int depth = 20 + static_cast<int>(rng() % 61);
        const int fraction = static_cast<int>(rng() % 3);  // homozygous reference, heterozygous, homozygous alternative
        bases.clear();
        for (int r = 0; r < depth; r++) {
            // A read start is ^ plus a mapping quality character before the base, and a read end
            // is $ after it. Neither adds to the depth, so bases can be longer than quals.
            if (rng() % 25 == 0) bases += "^F";
            const unsigned u = rng() % 100;
            // The 2% and 98% cut-offs leave a few mismatching bases at homozygous positions, as
            // sequencing errors would.
            const bool alt = fraction == 1 ? u < 50 : fraction == 2 ? u < 98 : u < 2;
            const bool reverse = rng() % 2;
            bases += alt ? (reverse ? 'g' : 'G') : (reverse ? ',' : '.');
            if (rng() % 25 == 0) bases += '$';
        }
        if (rng() % 200 == 0) bases += "+1A";
        quals.assign(depth, 'I');
        line = "chr" + std::to_string(chr) + "\t" + std::to_string(pos) + "\tA\t" + std::to_string(depth) + "\t" +
               bases + "\t" + quals + "\n";
        // Both files get identical bytes, so the two timings differ only by input format.
        std::fwrite(line.data(), 1, line.size(), pile);
        gzwrite(gz, line.data(), static_cast<unsigned>(line.size()));
    }
    // Closing flushes buffered data, which must reach the disk before the files are read back
    // below.
    std::fclose(snps);
    std::fclose(pile);
    gzclose(gz);

    SNPAssigner* assigner = nullptr;
    const double readSeconds = quietSeconds([&]() { assigner = new SNPAssigner(snpPath); });
    std::printf("%-28s %12s %10s %16s\n", "input", "positions", "seconds", "positions/s");
    std::printf("%-28s %12d %10.3f %16.0f\n", "SNP file", kPositions, readSeconds, kPositions / readSeconds);
    for (const std::string& path : {plainPath, gzPath}) {
        double best = 1e30;
        for (int rep = 0; rep < 3; rep++) {
            // Each repetition fills its own copy, made outside the timed call so that copying is
            // not measured.
            SNPAssigner copy(*assigner);
            best = std::min(best, quietSeconds([&]() { copy.assignValues(path, "pileup", 10); }));
        }
        std::printf("%-28s %12d %10.3f %16.0f\n", path == gzPath ? "assignValues (gzip)" : "assignValues (plain)",
                    kPositions, best, kPositions / best);
    }
    delete assigner;
    // rmdir removes only an empty directory, so the files go first.
    std::remove(snpPath.c_str());
    std::remove(plainPath.c_str());
    std::remove(gzPath.c_str());
    rmdir(dir.c_str());
    return 0;
}
