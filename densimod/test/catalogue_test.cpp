/*
 * Checks the plug-in's two entry points and what the algorithms they hand out report about
 * themselves and accept as input. The checks share one object per index, made on first use; the
 * test for distinct objects makes its own. The order of the indices 0 to 4 is fixed here, so
 * reordering the switch in the plug-in fails these tests.
 */
#include <gtest/gtest.h>

#include <memory>

#include "algorithms.h"
#include "kelTestHost.h"

// algorithms.h does not declare the entry points, so their signatures are repeated here and must
// be kept in step with the definitions.
extern "C" int GetAlgorithmNum();
extern "C" kelAlgorithm* GetAlgorithmByIndex(int);

namespace {

kelAlgorithm* Algorithm(int index)
{
    // The vector is never freed, so the objects last until the program ends. The index must lie in
    // 0 to 4.
    static auto* made = new std::vector<kelAlgorithm*>(5, nullptr);
    kelAlgorithm*& slot = (*made)[static_cast<size_t>(index)];
    if (slot == nullptr) slot = GetAlgorithmByIndex(index);
    return slot;
}

}  // namespace

TEST(DensimodCatalogueTest, FiveAlgorithmsWithNamesAndCategories)
{
    EXPECT_EQ(GetAlgorithmNum(), 5);
    EXPECT_EQ(GetAlgorithmByIndex(5), nullptr);
    EXPECT_EQ(GetAlgorithmByIndex(-1), nullptr);
    const char* names[] = {"TDCalculator", "AvgTDCalculator", "MaxTDCalculator", "ArrayCombine", "CircleGen"};
    const char* categories[] = {"Kidney", "Kidney", "Kidney", "Statistics", "Statistics"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(Algorithm(i)->GetName(), names[i]);
        EXPECT_STREQ(Algorithm(i)->GetCategory(), categories[i]);
        EXPECT_EQ(Algorithm(i)->GetDescription(), "");
        EXPECT_EQ(Algorithm(i)->GetIcon(), nullptr);
        EXPECT_EQ(Algorithm(i)->CreatePanel(nullptr), nullptr);
    }
    // Two calls for one index must give two objects. Each is deleted through the type it was made
    // as.
    std::unique_ptr<TDCalculator> a(static_cast<TDCalculator*>(GetAlgorithmByIndex(0)));
    std::unique_ptr<TDCalculator> b(static_cast<TDCalculator*>(GetAlgorithmByIndex(0)));
    EXPECT_NE(a.get(), b.get());
    EXPECT_STREQ(b->GetName(), "TDCalculator");
}

TEST(DensimodCatalogueTest, InputChecksNeverPost)
{
    struct Case {
        const char* list;
        bool curves, combine, circle;
    };
    // Each letter makes one input: S a series set, C a cube, A an array. The empty list is the one
    // that both ArrayCombine and CircleGen accept.
    const Case cases[] = {
        {"SC", true, false, false},  {"CS", false, false, false}, {"SA", false, false, false},
        {"S", false, false, false},  {"SCC", false, false, false}, {"", false, true, true},
        {"AAA", false, true, false}, {"AM", false, false, false}, {"A", false, true, false},
        {"M", false, false, false},
    };
    kelHost::Errors().clear();
    for (const Case& c : cases) {
        for (int i = 0; i < 3; ++i) {
            std::vector<kelVariable> in = kelTestInputs(c.list);
            EXPECT_EQ(Algorithm(i)->CheckInput(in), c.curves) << i << " " << c.list;
        }
        std::vector<kelVariable> in = kelTestInputs(c.list);
        EXPECT_EQ(Algorithm(3)->CheckInput(in), c.combine) << c.list;
        EXPECT_EQ(Algorithm(4)->CheckInput(in), c.circle) << c.list;
    }
    EXPECT_TRUE(kelHost::Errors().empty());
}
