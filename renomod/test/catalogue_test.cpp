/*
 * Checks what the plug-in offers through its two exported C functions: the number of algorithms
 * and the object made for each index. A table pairs every index with a name and the one input list
 * it takes, and the tests walk that table to compare names, input checks, descriptions and icons.
 * Most objects come from a helper that makes one on first use and keeps it, while the tests of
 * range and of object identity call the export directly.
 */
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>

#include <memory>

#include "algorithms.h"
#include "kelPlugin.h"
#include "kelTestHost.h"

extern "C" int GetAlgorithmNum();
extern "C" kelAlgorithm* GetAlgorithmByIndex(int);

namespace {

// The plug-in's objects, made once: the host keeps them for good.
kelAlgorithm* Algorithm(int index)
{
    static auto* made = new std::vector<kelAlgorithm*>(17, nullptr);
    // A reference into the table, so the assignment below stores the new object. The index is not
    // range-checked here: callers must stay within 0 to 16.
    kelAlgorithm*& slot = (*made)[static_cast<size_t>(index)];
    if (slot == nullptr) slot = GetAlgorithmByIndex(index);
    return slot;
}

struct Entry {
    int index;
    const char* name;
    const char* accepts;  // the one input list it takes
};

// In accepts, S is a series set, A a data array and C a cube, in input order: "SAA" is what the
// GFR calculators' error text spells as <SSET> <DARR> <DARR>.
const Entry kCatalogue[] = {
    {0, "GFRCalculator", "SAA"},  {1, "RegGFRCalculator", "SAA"}, {2, "TimePointArr", "S"},
    {3, "DrawSpecialCurve", "SAA"}, {4, "CurveSmooth", "A"},        {5, "CurveDiff", "A"},
    {6, "YAxisDensityCurve", "CC"}, {7, "PeakImage", "S"},          {8, "HalfPeakImage", "S"},
    {9, "DiffImage", "S"},          {10, "SumImage", "S"},          {11, "PeakMulTimeImage", "S"},
    {12, "KMeansImage", "SC"},      {13, "GFRPlot", "SCC"},         {14, "VarPlot", "S"},
    {15, "MaskHistogram", "CC"},    {16, "OtsuMultiSeg", "CC"},
};

}  // namespace

class CatalogueTest : public kelHostTest {};

TEST_F(CatalogueTest, SeventeenAlgorithmsWithNamesAndCategory)
{
    EXPECT_EQ(GetAlgorithmNum(), 17);
    // Asked twice because a count that grew with each call would pass the first time.
    EXPECT_EQ(GetAlgorithmNum(), 17);
    EXPECT_EQ(GetAlgorithmByIndex(17), nullptr);
    EXPECT_EQ(GetAlgorithmByIndex(-1), nullptr);
    for (const Entry& e : kCatalogue) {
        kelAlgorithm* a = Algorithm(e.index);
        ASSERT_NE(a, nullptr) << e.index;
        EXPECT_STREQ(a->GetName(), e.name);
        EXPECT_STREQ(a->GetCategory(), "Kidney") << e.name;
        EXPECT_EQ(a->GetAuthor(), "") << e.name;
        EXPECT_EQ(a->GetHint(), "") << e.name;
    }
    // Bypasses Algorithm(), so each call makes its own object, which the test then frees. The
    // unchecked cast relies on index 3 being a DrawSpecial.
    std::unique_ptr<DrawSpecial> one(static_cast<DrawSpecial*>(GetAlgorithmByIndex(3)));
    std::unique_ptr<DrawSpecial> two(static_cast<DrawSpecial*>(GetAlgorithmByIndex(3)));
    EXPECT_NE(one.get(), two.get());
    EXPECT_STREQ(two->GetName(), "DrawSpecialCurve");
}

TEST_F(CatalogueTest, EachCheckTakesExactlyItsInputList)
{
    // Contains every accepted list together with near misses that are shorter, longer or
    // reordered: SA, SAAA and ASA stand beside SAA.
    const std::vector<std::string> lists = {"",    "S",   "A",   "C",   "SA",   "SC",  "CS",  "CC",  "AA",
                                            "SAA", "SAC", "ASA", "SCC", "SCA",  "SAAA", "SS", "AC",  "SCCC",
                                            "M",   "N",   "CCC", "SAN", "SAAS", "CCA"};
    for (const Entry& e : kCatalogue) {
        for (const std::string& list : lists) {
            kelHost::Errors().clear();
            std::vector<kelVariable> inputs = kelTestInputs(list);
            const bool expected = list == e.accepts;
            EXPECT_EQ(Algorithm(e.index)->CheckInput(inputs), expected) << e.name << " on " << list;
            // Only the GFR calculators say why.
            const bool posts = !expected && (e.index == 0 || e.index == 1);
            // Fatal on a mismatch, because the text check below reads entry 0. The count belongs
            // to this one check since the errors were cleared just before it.
            ASSERT_EQ(kelHost::Errors().size(), posts ? 1u : 0u) << e.name << " on " << list;
            if (posts) {
                EXPECT_EQ(kelHost::Errors()[0].text, "Inputs should be <SSET> <DARR> <DARR>");
            }
        }
    }
}

TEST_F(CatalogueTest, DescriptionsAndTheUnusedTypeTest)
{
    EXPECT_EQ(Algorithm(13)->GetDescription(),
              "You should choose a <b>sst</b> for all series, a <b>cube</b> for whole kidney and a <b>cube</b> for "
              "cortex.");
    const std::string histogram =
        "You should put the images you want to calculate historgram for on the left and mask on the right";
    EXPECT_EQ(Algorithm(15)->GetDescription(), histogram);
    EXPECT_EQ(Algorithm(16)->GetDescription(), histogram);
    for (const Entry& e : kCatalogue)
        if (e.index != 13 && e.index != 15 && e.index != 16) {
            EXPECT_EQ(Algorithm(e.index)->GetDescription(), "");
        }

    auto* y = static_cast<YAxisDensityCurve*>(Algorithm(6));
    // The second argument decides here: 99 in first place does no harm, and 3 in first place does
    // not help.
    EXPECT_TRUE(y->IsCubeType(99, 3));
    EXPECT_FALSE(y->IsCubeType(3, 4));
}

TEST_F(CatalogueTest, IconsAreNewObjectsOfTheirSize)
{
    kelEnsureApplication();
    for (int index : {0, 1}) {
        // The caller owns the icon it gets, so both are held and freed here, and they must be
        // distinct objects.
        std::unique_ptr<QIcon> icon(Algorithm(index)->GetIcon());
        ASSERT_NE(icon, nullptr);
        std::unique_ptr<QIcon> again(Algorithm(index)->GetIcon());
        EXPECT_NE(icon.get(), again.get());
        EXPECT_EQ(icon->availableSizes(), QList<QSize>{QSize(256, 256)});
    }
    std::unique_ptr<QIcon> time(Algorithm(2)->GetIcon());
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->availableSizes(), QList<QSize>{QSize(128, 128)});
    // An image that failed to load reports no alpha channel, so these lines also fail when the
    // resource is absent.
    EXPECT_TRUE(QImage(":/ICON/GFR").hasAlphaChannel());
    EXPECT_TRUE(QImage(":/ICON/TimePoint").hasAlphaChannel());
    for (const Entry& e : kCatalogue)
        if (e.index > 2) {
            EXPECT_EQ(Algorithm(e.index)->GetIcon(), nullptr) << e.name;
        }
}
