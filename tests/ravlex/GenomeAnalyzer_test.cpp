#include "ravlex/GenomeAnalyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds an analyzer the way the counting run does: profiles in file order, the first entry of
// a name winning in the map.
class Analyzer : public GenomeAnalyzer {
public:
    explicit Analyzer(const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            chromosomesInd_.emplace(name, static_cast<int>(chrCopyNumber_.size()));
            chrCopyNumber_.push_back(CNAssignerChr(100, 1000, name));
        }
    }
    std::vector<std::string> profileNames() const
    {
        std::vector<std::string> names;
        for (const CNAssignerChr& chr : chrCopyNumber_) names.push_back(chr.getChromosome());
        return names;
    }
    // The map in its iteration order, each entry checked against the profile it points at.
    std::vector<std::string> mapOrder() const
    {
        std::vector<std::string> names;
        for (const auto& entry : chromosomesInd_) {
            EXPECT_EQ(chrCopyNumber_.at(entry.second).getChromosome(), entry.first);
            names.push_back(entry.first);
        }
        return names;
    }
    const std::string& sex() const { return sex_; }
    int step() const { return step_; }
};

std::vector<std::string> human()
{
    std::vector<std::string> names;
    for (int i = 1; i <= 22; i++) names.push_back(std::to_string(i));
    names.insert(names.end(), {"X", "Y", "M"});
    return names;
}

}  // namespace

TEST(GenomeAnalyzer, StartsEmptyAndMapsNamesInByteOrder)
{
    GenomeAnalyzer empty;
    EXPECT_EQ(empty.getWindowSize(), 0);
    EXPECT_EQ(empty.getTotalNumberOfPairs(), 0);
    EXPECT_FALSE(empty.ifHasBAF());
    empty.setBAFtrue();
    EXPECT_TRUE(empty.ifHasBAF());
    EXPECT_EQ(empty.findIndex("1"), -1);

    Analyzer a({"1", "2", "10"});
    EXPECT_EQ(a.mapOrder(), (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_EQ(a.findIndex("10"), 2);
    EXPECT_EQ(a.findIndex("chr10"), -1);
    EXPECT_EQ(a.step(), -1);
    a.setStep(500);
    EXPECT_EQ(a.step(), 500);
}

TEST(GenomeAnalyzer, SexXXDropsTheYProfileAndItsOwnEntry)
{
    const struct {
        std::vector<std::string> names;
        const char* sex;
        std::vector<std::string> kept;
        const char* out;
    } cases[] = {
        {human(), "XY", human(), ""},
        {{"1", "2", "X"}, "XX", {"1", "2", "X"}, ""},
        {{"1", "Y", "X", "M"}, "xx", {"1", "Y", "X", "M"}, ""},  // only the exact text counts
        {{"1", "Y", "X", "M"}, "XX", {"1", "X", "M"}, "..Will not consider chrY..\n..dropping  chrY \n"},
        // The first name with a Y goes, and the map loses that name, not "Y".
        {{"1", "Yq", "Y", "2"}, "XX", {"1", "Y", "2"}, "..Will not consider chrY..\n..dropping  chrY \n"},
        {{"Y", "Y", "1"}, "XX", {"Y", "1"}, "..Will not consider chrY..\n..dropping  chrY \n"},
    };
    for (const auto& c : cases) {
        Analyzer a(c.names);
        testing::internal::CaptureStdout();
        a.setSex(c.sex);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.sex;
        EXPECT_EQ(a.sex(), c.sex);
        EXPECT_EQ(a.profileNames(), c.kept);
        a.mapOrder();  // every entry still addresses its own profile
    }

    Analyzer a(human());
    testing::internal::CaptureStdout();
    a.setSex("XX");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.profileNames().size(), 24u);
    EXPECT_EQ(a.findIndex("M"), 23);
    EXPECT_EQ(a.findIndex("X"), 22);
    EXPECT_EQ(a.findIndex("Y"), -1);
}
