// The sort-order field of the header text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bam/bam_sort.h"

TEST(ChangeSO, SetsTheSortOrderOfTheHDLine)
{
    struct so_case {
        const char* before;  // nullptr: a header without text
        const char* value;
        const char* after;
    };
    const so_case cases[] = {
        {nullptr, "coordinate", "@HD\tVN:1.4\tSO:coordinate\n"},
        {"@SQ\tSN:c\tLN:5\n", "coordinate", "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:c\tLN:5\n"},
        {"@HD\tVN:1.0\tSO:unsorted\n@SQ\tSN:c\tLN:5\n", "coordinate", "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:c\tLN:5\n"},
        {"@HD\tVN:1.0\tSO:coordinate\tGO:none\n", "queryname", "@HD\tVN:1.0\tSO:queryname\tGO:none\n"},
        {"@HD\tVN:1.0\n@CO\tSO:x\n", "queryname", "@HD\tVN:1.0\tSO:queryname\n@CO\tSO:x\n"},
        {"@HD\tVN:1.0\r\n", "coordinate", "@HD\tVN:1.0\tSO:coordinate\r\n"},
        {"@HD\tVN:1.0\tSO:un\r\n", "coordinate", "@HD\tVN:1.0\tSO:coordinate\r\n"},
        // An old value that is only the start of the new one is still replaced.
        {"@HD\tVN:1.0\tSO:coord\n", "coordinate", "@HD\tVN:1.0\tSO:coordinate\n"},
        {"@HD\tVN:1.0\tSO:coordinates\n", "coordinate", "@HD\tVN:1.0\tSO:coordinate\n"},
        // An @HD line that ends the text without a line break.
        {"@HD\tVN:1.0", "coordinate", "@HD\tVN:1.0\tSO:coordinate"},
        {"@HD\tVN:1.0\tSO:unsorted", "queryname", "@HD\tVN:1.0\tSO:queryname"},
        {"@HD\tVN:1.0\tSO:queryname\n", "queryname", "@HD\tVN:1.0\tSO:queryname\n"},
        // A grouping the new order breaks goes; one it keeps, or none, stays.
        {"@HD\tVN:1.4\tSO:unsorted\tGO:query\n", "coordinate", "@HD\tVN:1.4\tSO:coordinate\n"},
        {"@HD\tVN:1.4\tGO:query\tSO:unsorted\r\n", "coordinate", "@HD\tVN:1.4\tSO:coordinate\r\n"},
        {"@HD\tVN:1.4\tSO:unsorted\tGO:query\n", "queryname", "@HD\tVN:1.4\tSO:queryname\tGO:query\n"},
        {"@HD\tVN:1.4\tGO:reference\n", "queryname", "@HD\tVN:1.4\tSO:queryname\n"},
        {"@HD\tVN:1.4\tGO:reference\n", "coordinate", "@HD\tVN:1.4\tGO:reference\tSO:coordinate\n"},
        {"@HD\tVN:1.4\tGO:queryx\n", "coordinate", "@HD\tVN:1.4\tGO:queryx\tSO:coordinate\n"},
        {"@HD\tVN:1.0\n@CO\tGO:query\n", "coordinate", "@HD\tVN:1.0\tSO:coordinate\n@CO\tGO:query\n"},
        // A sub-sort of another order goes; one of the order written, or none, stays.
        {"@HD\tVN:1.4\tSO:queryname\tSS:queryname:natural\n", "coordinate", "@HD\tVN:1.4\tSO:coordinate\n"},
        {"@HD\tVN:1.4\tSO:queryname\tSS:queryname:natural\n", "queryname",
         "@HD\tVN:1.4\tSO:queryname\tSS:queryname:natural\n"},
        {"@HD\tVN:1.4\tSS:coordinate:queryname\tSO:unsorted\r\n", "coordinate",
         "@HD\tVN:1.4\tSS:coordinate:queryname\tSO:coordinate\r\n"},
        {"@HD\tVN:1.4\tSS:coordinatex\n", "coordinate", "@HD\tVN:1.4\tSO:coordinate\n"},
        {"@HD\tVN:1.4\tSS:coordinate\n", "coordinate", "@HD\tVN:1.4\tSS:coordinate\tSO:coordinate\n"},
        {"@HD\tVN:1.4\tSS:\n", "queryname", "@HD\tVN:1.4\tSO:queryname\n"},
        {"@HD\tVN:1.4\tSO:queryname\tGO:query\tSS:queryname:natural\n", "coordinate", "@HD\tVN:1.4\tSO:coordinate\n"},
        {"@HD\tVN:1.0\n@CO\tSS:queryname:x\n", "coordinate", "@HD\tVN:1.0\tSO:coordinate\n@CO\tSS:queryname:x\n"},
        {"@HDX", "coordinate", "@HDX\tSO:coordinate"},
        {"@HD", "coordinate", "@HD\tVN:1.4\tSO:coordinate\n@HD"},
    };
    for (const so_case& c : cases) {
        bam_header* h = bam_header_init();
        if (c.before) {
            h->text = strdup(c.before);
            h->l_text = (uint32_t)std::strlen(c.before);
        }
        ASSERT_EQ(change_SO(h, c.value), 0);
        EXPECT_EQ(std::string(h->text, h->l_text), c.after) << (c.before ? c.before : "(none)");
        EXPECT_EQ(std::strlen(h->text), h->l_text);
        bam_header_destroy(h);
    }
    // A BAM text padded with NULs: the field goes before them, where readers still see it.
    bam_header* h = bam_header_init();
    const std::string padded("@HD\tVN:1.0\0\0", 12);
    ASSERT_EQ(bam_header_replace_text(h, padded.data(), padded.size()), 0);
    ASSERT_EQ(change_SO(h, "coordinate"), 0);
    EXPECT_EQ(std::string(h->text, h->l_text), std::string("@HD\tVN:1.0\tSO:coordinate\0\0", 26));
    bam_header_destroy(h);
}
