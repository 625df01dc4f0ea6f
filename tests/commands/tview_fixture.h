#ifndef CORVANE_TESTS_COMMANDS_TVIEW_FIXTURE_H
#define CORVANE_TESTS_COMMANDS_TVIEW_FIXTURE_H

// Small indexed BAM files with their FASTA for the viewer tests, and the viewer's grid read back
// as text rows and attributes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bam/bam_index.h"
#include "bam/faidx.h"
#include "commands/bam_tview.h"
#include "commands/bam_tview_html.h"
#include "testutil/bam_fixture.h"
#include "testutil/scratch_dir.h"

// chr1 of the standard fixture; positions below are 0-based.
inline const std::string kTviewChr1 = "AACCGGTTACGTACGTTTGGCCAAGGTTCCAGTCAGTCAG";

// chr2: 1500 bases of a fixed pattern with no period below 60.
inline std::string tview_chr2()
{
    std::string s;
    uint32_t x = 7;
    for (int i = 0; i < 1500; ++i) {
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}

// One SAM record line; quality 'I' (40) for every base unless given.
inline std::string tview_read(const std::string& name, int flag, const std::string& ref, int pos0, int mapq,
                              const std::string& cigar, const std::string& seq, const std::string& qual = "",
                              const std::string& tags = "")
{
    std::string line = name + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos0 + 1) + "\t" +
                       std::to_string(mapq) + "\t" + cigar + "\t*\t0\t0\t" + seq + "\t" +
                       (qual.empty() ? std::string(seq.size(), 'I') : qual);
    if (!tags.empty()) line += "\t" + tags;
    return line + "\n";
}

struct tview_files {
    std::string bam, fa;
};

// Writes `sam` as an indexed BAM and `fasta` (when not empty) as an indexed FASTA in `dir`.
inline tview_files write_tview_files(const scratch_dir& dir, const std::string& sam, const std::string& fasta,
                                     const std::function<void(long, bam1*)>& edit = {})
{
    tview_files f{dir.file("reads.bam"), fasta.empty() ? std::string() : dir.file("ref.fa")};
    write_bam(f.bam, sam, edit);
    EXPECT_EQ(bam_index_build(f.bam.c_str()), 0);
    if (!fasta.empty()) {
        write_file(f.fa, fasta);
        EXPECT_EQ(fai_build(f.fa.c_str()), 0);
    }
    return f;
}

// The standard fixture: on chr1 three reads sharing a planted T at position 3 (reference C), a
// read with a 4-base deletion after position 12 and one with a 3-base insertion after position
// 17; on chr2 one read of each read group and one without a read group, at position 999.
inline tview_files write_standard_tview_files(const scratch_dir& dir)
{
    const std::string& r = kTviewChr1;
    const std::string chr2 = tview_chr2();
    std::string sam =
        "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:40\n@SQ\tSN:chr2\tLN:1500\n"
        "@RG\tID:g1\tSM:alpha\n@RG\tID:g2\tSM:beta\n@RG\tID:g3\tSM:beta\n";
    sam += tview_read("f1", 0, "chr1", 0, 60, "8M", "AACTGGTT");
    sam += tview_read("f2", 0, "chr1", 1, 60, "8M", "ACTGGTTA");
    sam += tview_read("r1", 16, "chr1", 2, 60, "10M", "CTGGTTACGT");
    sam += tview_read("d1", 0, "chr1", 10, 60, "3M4D5M", r.substr(10, 3) + r.substr(17, 5));
    sam += tview_read("i1", 0, "chr1", 14, 60, "4M3I4M", r.substr(14, 4) + "AAA" + r.substr(18, 4));
    sam += tview_read("a1", 0, "chr2", 999, 60, "6M", chr2.substr(999, 6), "", "RG:Z:g1");
    sam += tview_read("b1", 0, "chr2", 999, 60, "6M", chr2.substr(999, 6), "", "RG:Z:g2");
    sam += tview_read("n1", 0, "chr2", 999, 60, "6M", chr2.substr(999, 6));
    sam += tview_read("b3", 16, "chr2", 1001, 60, "6M", chr2.substr(1001, 6), "", "RG:Z:g3");
    return write_tview_files(dir, sam, ">chr1\n" + r + "\n>chr2\n" + chr2 + "\n");
}

// Every drawn row of the grid, trailing blanks removed.
inline std::vector<std::string> grid_rows(const tview* tv)
{
    const html_tview* st = reinterpret_cast<const html_tview*>(tv);
    std::vector<std::string> rows;
    for (int y = 0; y < st->n_grid_rows; ++y) {
        std::string s;
        for (int x = 0; x < tv->cols; ++x) s += (char)(*st->grid)[(size_t)y * tv->cols + x].ch;
        s.erase(s.find_last_not_of(' ') + 1);
        rows.push_back(s);
    }
    return rows;
}

inline int grid_attrs(const tview* tv, int y, int x)
{
    const html_tview* st = reinterpret_cast<const html_tview*>(tv);
    if (y >= st->n_grid_rows || x >= tv->cols) return -1;
    return (*st->grid)[(size_t)y * tv->cols + x].attrs;
}

// A text-front-end state over `f` drawing `cols` columns; release with tv->destroy(tv).
inline tview* open_grid_view(const tview_files& f, int cols, const char* samples = nullptr)
{
    tview* tv = text_tv_init(f.bam.c_str(), f.fa.empty() ? nullptr : f.fa.c_str(), samples);
    tv->cols = cols;
    return tv;
}

#endif
