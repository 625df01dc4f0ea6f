// Fuzz target for the SNP branch of the copy-number tool: a SNP file and pileup lines of any
// content go through the check a run makes of the SNP file, the SNP reader, the pileup matching,
// the window sweep and a genotype call.
// Frequencies must stay -1 or inside [0, 1], statuses -1, 0 or 0.5, window values -1 or inside
// [0.5, 1], and a call must never give NaN; never a crash or an index outside the lists.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "ravlex/CNAssigner.h"
#include "ravlex/SNPAssigner.h"
#include "ravlex/Wrappers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* quiet = std::freopen("/dev/null", "w", stdout);  // progress lines are noise here
    (void)quiet;
    static std::string snpPath;
    if (snpPath.empty()) {
        char name[] = "/tmp/ravlex-snp-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) std::abort();
        close(fd);
        snpPath = name;
        // Every run of the target is a process of its own: the file goes with it.
        std::atexit([] { unlink(snpPath.c_str()); });
    }
    // The SNP file is everything before the first empty line; the pileup lines follow it.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find("\n\n");
    const std::string_view snpText = input.substr(0, split);
    const std::string_view pileup = split == std::string_view::npos ? std::string_view() : input.substr(split + 2);
    FILE* f = std::fopen(snpPath.c_str(), "wb");
    if (!f) std::abort();
    // An empty view may hold a null pointer, which fwrite must not be given.
    if (!snpText.empty()) std::fwrite(snpText.data(), 1, snpText.size(), f);
    std::fclose(f);

    // The check a run makes first: each chromosome it finds SNPs on has a list of SNPs in the
    // reader, and a refusal is one line.
    std::set<std::string> held;
    std::string error;
    const bool usable = SNPAssigner::checkFile(snpPath, held, error);
    if (!usable && (error.empty() || error.back() != '\n' || error.find('\n') != error.size() - 1)) std::abort();

    SNPAssigner snps(snpPath);
    for (const std::string& name : held) {
        const int k = snps.findIndex(name);
        if (k < 0 || snps.SNP_atChr(k).getSize() == 0) std::abort();
    }
    int index = 0, next = 0, chromosome = -1;
    std::string current = "azeaze";
    for (size_t at = 0; at < pileup.size();) {
        size_t end = pileup.find('\n', at);
        if (end == std::string_view::npos) end = pileup.size();
        snps.processPileUPLine(index, pileup.substr(at, end - at), current, next, 3, chromosome);
        at = end + 1;
    }
    const SNPAssigner::ReferenceMatch match = snps.referenceMatch();
    if (match.agreed < 0 || match.agreed > match.compared) std::abort();

    for (int c = 0; c < snps.getNumberOfChromosomes(); c++) {
        const ChromSNP& list = snps.SNP_atChr(c);
        for (int i = 0; i < list.getSize(); i++) {
            const float v = list.getValueAt(i), s = list.getStatusAt(i);
            if (!(v == -1 || (v >= 0 && v <= 1))) std::abort();
            if (s != -1 && s != 0 && s != 0.5f) std::abort();
            if (i > 0 && list.getPositionAt(i) <= list.getPositionAt(i - 1)) std::abort();
        }
        // Windows of 64 bases every 32 over the first 4096 positions.
        CNAssignerChr profile(64, 4096, list.getChromosome(), 32);
        profile.addBAFinfo(list);
        std::string segment;
        for (int w = 0; w < profile.getLength(); w++) {
            const float b = profile.getBAFat(w);
            if (!(b == -1 || (b >= 0.5f && b <= 1))) std::abort();
            const std::string text = profile.getBAFvaluesAt(w);
            if (!text.empty()) segment += (segment.empty() ? "" : ";") + findSmallestSuffix(segment, text);
        }
        float estimated, fitted, uncertainty;
        std::string genotype;
        const float level = static_cast<float>(size % 9) * 0.5f + 0.3f;  // 0.3 to 4.3
        getBAFinfo(segment, level, estimated, fitted, genotype, uncertainty, (size % 4) * 0.1f);
        if (std::isnan(estimated) || std::isnan(fitted) || std::isnan(uncertainty)) std::abort();
    }
    return 0;
}
