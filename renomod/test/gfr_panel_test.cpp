/*
 * Checks the panel that both GFR algorithms create: its starting values, the write-back of edited
 * text, the separation of two panels and its Qt meta-object. The tests build it through MakePanel,
 * set the text of line edits found by object name, trigger the read and then compare the panel's
 * public fields. The last test runs an algorithm and shows that its prompt does not take over what
 * the panel holds.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMetaMethod>
#include <QTabWidget>

#include <memory>
#include <string>

#include "algorithms.h"
#include "gfr_panel.h"
#include "kelTestHost.h"

namespace {

// The caller owns the result, since the panel is created without a parent. A frame of another
// class fails the expectation, is deleted here and comes back as null, so callers assert on the
// pointer before using it.
std::unique_ptr<GFRPanel> MakePanel(kelAlgorithm& algorithm)
{
    // Qt aborts when a widget is constructed before the application object exists.
    kelEnsureApplication();
    QFrame* frame = algorithm.CreatePanel(nullptr);
    auto* panel = qobject_cast<GFRPanel*>(frame);
    EXPECT_NE(panel, nullptr);
    if (panel == nullptr) delete frame;
    return std::unique_ptr<GFRPanel>(panel);
}

// The label is the child's object name; findChild gives null when no line edit carries it.
QLineEdit* Line(GFRPanel& panel, const char* label) { return panel.findChild<QLineEdit*>(label); }

}  // namespace

class GFRPanelTest : public kelHostTest {};

TEST_F(GFRPanelTest, ANewPanelShowsItsValuesOnThePageArgument)
{
    GFRCalculator two;
    RegGFRCalculator reg;
    for (kelAlgorithm* algorithm : {static_cast<kelAlgorithm*>(&two), static_cast<kelAlgorithm*>(&reg)}) {
        std::unique_ptr<GFRPanel> panel = MakePanel(*algorithm);
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->algorithm(), algorithm);
        EXPECT_EQ(panel->hct, 0.35f);
        EXPECT_EQ(panel->T1, 6);
        EXPECT_EQ(panel->T2, 15);
        ASSERT_EQ(panel->pages()->count(), 1);
        EXPECT_EQ(panel->pages()->tabText(0), QString("Argument"));
        EXPECT_EQ(panel->pages()->widget(0), panel->edit);
        ASSERT_NE(Line(*panel, "hct"), nullptr);
        EXPECT_EQ(Line(*panel, "hct")->text(), QString("0.35"));
        EXPECT_EQ(Line(*panel, "T1")->text(), QString("6"));
        EXPECT_EQ(Line(*panel, "T2")->text(), QString("15"));
    }
}

TEST_F(GFRPanelTest, EditedTextIsWrittenBackWhenFocusLeaves)
{
    GFRCalculator alg;
    std::unique_ptr<GFRPanel> panel = MakePanel(alg);
    ASSERT_NE(panel, nullptr);
    Line(*panel, "hct")->setText("0.4");
    Line(*panel, "T1")->setText("2");
    Line(*panel, "T2")->setText("9");
    EXPECT_EQ(panel->T1, 6);  // nothing is read before the signal
    emit panel->s_focusout();
    EXPECT_EQ(panel->hct, 0.4f);
    EXPECT_EQ(panel->T1, 2);
    EXPECT_EQ(panel->T2, 9);

    // Text that does not parse keeps the value.
    Line(*panel, "T2")->setText("x");
    emit panel->s_focusout();
    EXPECT_EQ(panel->T2, 9);
}

TEST_F(GFRPanelTest, TwoPanelsKeepSeparateValues)
{
    GFRCalculator alg;
    std::unique_ptr<GFRPanel> first = MakePanel(alg), second = MakePanel(alg);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first.get(), second.get());
    Line(*first, "T1")->setText("3");
    emit first->s_focusout();
    // Both panels read their text, the second one last: with shared storage its "6" would
    // overwrite the 3 of the first.
    emit second->s_focusout();
    EXPECT_EQ(first->T1, 3);
    EXPECT_EQ(second->T1, 6);
}

TEST_F(GFRPanelTest, TheMetaObject)
{
    GFRCalculator alg;
    std::unique_ptr<GFRPanel> panel = MakePanel(alg);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->qt_metacast("GFRPanel"), panel.get());
    EXPECT_EQ(panel->qt_metacast("kelAlgorithmPanel"), static_cast<kelAlgorithmPanel*>(panel.get()));
    EXPECT_EQ(panel->qt_metacast(nullptr), nullptr);
    const QMetaObject* meta = panel->metaObject();
    EXPECT_STREQ(meta->className(), "GFRPanel");
    EXPECT_EQ(meta->superClass(), &kelAlgorithmPanel::staticMetaObject);
    // methodOffset() skips the inherited methods, so this counts those GFRPanel declares itself.
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 1);
    EXPECT_EQ(meta->method(meta->methodOffset()).methodSignature(), QByteArray("Update()"));
    // Invoking the slot by name goes through qt_metacall.
    Line(*panel, "T2")->setText("7");
    // Panel and caller live in one thread, so the call is direct and T2 is already set on the next
    // line.
    EXPECT_TRUE(QMetaObject::invokeMethod(panel.get(), "Update"));
    EXPECT_EQ(panel->T2, 7);
}

TEST_F(GFRPanelTest, TheRunsDoNotReadThePanel)
{
    GFRCalculator alg;
    std::unique_ptr<GFRPanel> panel = MakePanel(alg);
    ASSERT_NE(panel, nullptr);
    Line(*panel, "hct")->setText("0.5");
    Line(*panel, "T1")->setText("1");
    Line(*panel, "T2")->setText("4");
    emit panel->s_focusout();
    ASSERT_EQ(panel->T1, 1);

    std::vector<kelVariable> outputs;
    Start(&alg, {kelTestSeriesSet({kelTestImage({1, 1, 1}, {0})}, {"100000"}), kelMakeArray({1}), kelMakeArray({1})},
          outputs);
    ASSERT_EQ(Prompts().size(), 3u);
    const kelPrompt& p = Prompts()[2];
    // The prompt offers 6, 15 and 0.325, not the panel's 1, 4 and 0.5. The last figure is a float
    // widened to double, so it needs the f suffix to compare equal.
    EXPECT_EQ(p.fields[2].values, std::vector<double>{6});
    EXPECT_EQ(p.fields[3].values, std::vector<double>{15});
    EXPECT_EQ(p.fields[4].values, std::vector<double>{0.325f});
}
