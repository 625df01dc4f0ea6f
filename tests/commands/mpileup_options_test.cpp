// The mpileup command's parameter sets and input lists, in process.
#include "commands/mpileup_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testutil/scratch_dir.h"

namespace {

std::vector<int> field(const std::vector<mplp_conf>& sets, int32_t mplp_conf::*f)
{
    std::vector<int> v;
    for (const mplp_conf& c : sets) v.push_back(c.*f);
    return v;
}

TEST(MpileupSets, ListsGrowTheArrayWithCopiesOfTheLastSet)
{
    mplp_shared shared;
    shared.region = strdup("chr1");  // freed once, by its owner
    std::vector<mplp_conf> sets(3);
    for (mplp_conf& c : sets) c.shared = &shared;
    sets[2].openQ = 77;  // grown sets start as copies of the last one
    ASSERT_EQ(set_int_option(&mplp_conf::min_mq, "1/2 3,,4 5", sets), 0);
    EXPECT_EQ(field(sets, &mplp_conf::min_mq), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(field(sets, &mplp_conf::openQ), (std::vector<int>{40, 40, 77, 77, 77}));
    ASSERT_EQ(set_float_option(&mplp_conf::min_frac, "0.5", sets), 0);
    for (const mplp_conf& c : sets) EXPECT_EQ(c.min_frac, 0.5);

    // Flag lists read any C base; other integers are decimal, signed.
    ASSERT_EQ(set_int_option(&mplp_conf::rflag_filter, "0x10/010/12", sets, true), 0);
    EXPECT_EQ(field(sets, &mplp_conf::rflag_filter), (std::vector<int>{16, 8, 12, 12, 12}));
    ASSERT_EQ(set_int_option(&mplp_conf::min_baseQ, "-1,+7,010", sets), 0);
    EXPECT_EQ(field(sets, &mplp_conf::min_baseQ), (std::vector<int>{-1, 7, 10, 10, 10}));
    ASSERT_EQ(set_float_option(&mplp_conf::min_frac, "0.25/1e-3", sets), 0);
    EXPECT_EQ(sets[0].min_frac, 0.25);
    EXPECT_EQ(sets[4].min_frac, 0.001);

    // A value that is not a number refuses the whole list: nothing changes.
    EXPECT_EQ(set_int_option(&mplp_conf::min_baseQ, "20,12abc", sets), -2);
    EXPECT_EQ(set_int_option(&mplp_conf::min_baseQ, "0x10", sets), -2);
    EXPECT_EQ(set_int_option(&mplp_conf::rflag_filter, "0x", sets, true), -2);
    EXPECT_EQ(set_float_option(&mplp_conf::min_frac, "0.1,nan", sets), -2);
    EXPECT_EQ(field(sets, &mplp_conf::min_baseQ), (std::vector<int>{-1, 7, 10, 10, 10}));
    EXPECT_EQ(sets[0].min_frac, 0.25);

    // No value: refused, nothing changes.
    EXPECT_EQ(set_int_option(&mplp_conf::min_mq, " ,/ ", sets), -1);
    EXPECT_EQ(set_float_option(&mplp_conf::min_frac, "", sets), -1);
    EXPECT_EQ(field(sets, &mplp_conf::min_mq), (std::vector<int>{1, 2, 3, 4, 5}));

    // Long lists are not cut.
    std::string many;
    for (int i = 0; i < 9000; ++i) many += (i ? "," : "") + std::to_string(i);
    ASSERT_EQ(set_int_option(&mplp_conf::capQ_thres, many.c_str(), sets), 0);
    ASSERT_EQ(sets.size(), 9000u);
    EXPECT_EQ(sets[8999].capQ_thres, 8999);
    EXPECT_EQ(sets[8999].min_mq, 5);
    for (const mplp_conf& c : sets) EXPECT_EQ(c.shared, &shared);  // one owner, however many sets
    mplp_release_sets(sets);
    EXPECT_TRUE(sets.empty());
}

TEST(MpileupSets, ReadFileList)
{
    scratch_dir dir;
    const std::string a = dir.file("a.bam");
    std::string b = dir.path();
    for (int i = 0; i < 7; ++i) {
        b += "/" + std::string(200, (char)('c' + i));
        ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
    }
    b += "/b.bam";
    write_file(a, "");
    write_file(b, "");
    const std::string list = dir.file("list");
    // Trailing blanks go, leading ones stay; a name longer than 1023 characters is one name.
    write_file(list, a + " \t\n\n   \n" + b + "\n\n");
    int n = -1;
    char** names = reinterpret_cast<char**>(1);
    ASSERT_EQ(read_file_list(list.c_str(), &n, &names), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::string(names[0]), a);
    EXPECT_EQ(std::string(names[1]), b);
    for (int i = 0; i < n; ++i) std::free(names[i]);
    std::free(names);

    write_file(list, a + "\n " + a + "\n");
    EXPECT_EQ(read_file_list(list.c_str(), &n, &names), 1);  // " a.bam" does not exist
    EXPECT_EQ(n, 0);
    EXPECT_EQ(names, nullptr);
}

}  // namespace
