#include "vcall/bcfutils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

TEST(str2id, IdentifiersInOrderOfFirstInsertion)
{
    str2id_dict* d = bcf_str2id_init();
    EXPECT_EQ(bcf_str2id(d, "a"), -1);
    struct Step {
        const char* key;
        int id;
    } steps[] = {{"a", 0}, {"b", 1}, {"a", 0}, {"", 2}, {"ab", 3}, {"b", 1}};
    for (const Step& s : steps) EXPECT_EQ(bcf_str2id_add(d, s.key), s.id) << s.key;
    for (const Step& s : steps) EXPECT_EQ(bcf_str2id(d, s.key), s.id) << s.key;
    EXPECT_EQ(bcf_str2id(d, "c"), -1);
    EXPECT_EQ(bcf_str2id(d, nullptr), -1);
    EXPECT_EQ(bcf_str2id_add(d, nullptr), -1);
    bcf_str2id_destroy(d);

    EXPECT_EQ(bcf_str2id(nullptr, "a"), -1);
    EXPECT_EQ(bcf_str2id_add(nullptr, "a"), -1);
    bcf_str2id_destroy(nullptr);
    bcf_str2id_thorough_destroy(nullptr);
}

TEST(str2id, KeepsTheFirstPointerAndThoroughDestroyFreesOnlyStoredKeys)
{
    // As with -G and a file holding "x y x": the second x stays the caller's to free.
    str2id_dict* d = bcf_str2id_init();
    char* words[] = {strdup("x"), strdup("y"), strdup("x")};
    std::vector<char*> rejected;
    for (char* w : words) {
        int before = bcf_str2id(d, w);
        int id = bcf_str2id_add(d, w);
        if (before >= 0) rejected.push_back(w);
        EXPECT_EQ(id, std::string(w) == "x" ? 0 : 1);
    }
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0], words[2]);
    // The stored key is the first text: changing the rejected one changes nothing.
    rejected[0][0] = 'z';
    EXPECT_EQ(bcf_str2id(d, "x"), 0);
    EXPECT_EQ(bcf_str2id(d, "z"), -1);
    std::free(rejected[0]);
    bcf_str2id_thorough_destroy(d);  // frees words[0] and words[1]; the leak checker watches
}
