#include "main.h"

#include <gtest/gtest.h>

TEST(myReplace, ReplacesEveryOccurrenceWithoutRescanningInsertedText)
{
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expect;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b+c"}, {"aaa", "a", "aa", "aaaaaa"},  // inserted text is not searched again
        {"xyxy", "xy", "", ""},       {"abc", "z", "q", "abc"},     {"abab", "aba", "X", "Xb"},
        {"", "a", "b", ""},           {"abc", "", "q", "abc"},  // an empty pattern changes nothing and returns at once
        {"abc", "", "", "abc"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(myReplace(text, c.from, c.to), -1);
        EXPECT_EQ(text, c.expect) << c.text << " / " << c.from << " -> " << c.to;
    }
}
