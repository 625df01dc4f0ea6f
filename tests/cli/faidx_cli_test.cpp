// The faidx command run as a process: usage, index building and region output in lines of 60.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "testutil/cli_run.h"
#include "testutil/fasta_fixture.h"

TEST(FaidxCommand, UsageBuildAndExtract)
{
    scratch_dir dir;
    std::mt19937_64 rng(9);
    std::string chr1 = random_bases(rng, 130), chr2 = random_bases(rng, 60);
    std::string fai;
    std::string fa = dir.file("ref.fa");
    write_file(fa, fasta_text({{"chr1", " desc", chr1, 50}, {"chr2", "", chr2, 50}}, "\n", &fai));

    cli_result r = cli_run({"faidx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: faidx <in.fasta> [<reg> [...]]\n");
    EXPECT_EQ(r.out, "");

    r = cli_run({"faidx", fa});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(fa + ".fai"), fai);

    r = cli_run({"alnkit", "faidx", fa, "chr1:1-130", "chrZ", "chr1:5-2", "chr2", "chr1:121-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ">chr1:1-130\n" + chr1.substr(0, 60) + "\n" + chr1.substr(60, 60) + "\n" + chr1.substr(120) +
                         "\n>chrZ\n>chr1:5-2\n>chr2\n" + chr2 + "\n>chr1:121-\n");
    EXPECT_EQ(r.err, "[fai_fetch] Warning - Reference chrZ not found in FASTA file, returning empty sequence\n");
}

TEST(FaidxCommand, FailuresGiveStatusOne)
{
    scratch_dir dir;
    std::string bad = dir.file("bad.fa");
    write_file(bad, ">a\nACGT\nAC\nACGT\n");
    cli_result r = cli_run({"faidx", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[fai_build_core] different line length in sequence 'a'.\n");
    EXPECT_NE(access((bad + ".fai").c_str(), F_OK), 0);

    r = cli_run({"faidx", bad, "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[fai_load] build FASTA index.\n[fai_build_core] different line length in sequence 'a'.\n"
                     "[fai_load] fail to open FASTA index.\n");

    r = cli_run({"faidx", dir.file("missing.fa")});
    EXPECT_EQ(r.status, 1);

    // An index that cannot be written (its name is taken by a folder).
    std::string fa = dir.file("x.fa");
    write_file(fa, ">x\nAC\n");
    ASSERT_EQ(mkdir((fa + ".fai").c_str(), 0755), 0);
    r = cli_run({"faidx", fa});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[fai_build] fail to write FASTA index " + fa + ".fai\n");
}
