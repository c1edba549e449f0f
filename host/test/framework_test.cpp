/*
 * Exercises the host framework from handles up to files on disk. Handle tests follow reference
 * counts and object deaths through a destructor that counts; runner tests script an algorithm's
 * pops and pushes, run it and then look at outputs, errors and the stack that is left. Prompt
 * tests give answers or a handler before the scanf call that uses them, and panel tests need the
 * application object before the first widget. File tests work in temporary folders, and the
 * staging ones end by comparing the folder's names with what a commit may leave. The registry is
 * shared by the whole process, so its tests clear it themselves.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabWidget>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "kelHost.h"
#include "kelPanel.h"
#include "kelTestHost.h"
#include "kelUtil.h"

namespace {

// Adds one to an outside counter on destruction, so a test can tell a lost object (0), a single
// release (1) and a double one (2). The counter must outlive the probe, which is why tests declare
// it before the handles.
struct Probe {
    explicit Probe(int* d) : deaths(d) {}
    ~Probe() { ++*deaths; }
    int* deaths;
};

// Out of line, so that the compiler does not take the watcher's release for a
// free of the count block the caller still uses.
[[gnu::noinline]] void WatchBriefly(kelKeeper<Probe>& keeper)
{
    // The weak count is 1 only while this local lives; it drops back to 0 on return, which the
    // caller checks after the call.
    kelWatcher<Probe> w(keeper);
    EXPECT_EQ(keeper.counts->weak, 1u);
}

}  // namespace

// ---- handles ----

TEST(kelHandleTest, DefaultKeeperOwnsOnlyACountBlock)
{
    // Reading counts on a fresh keeper is valid because a keeper without an object still has a
    // block, in which it counts itself: strong 1, weak 0.
    kelKeeper<Probe> k;
    EXPECT_EQ(k.cell, nullptr);
    EXPECT_EQ(k.counts->strong, 1u);
    EXPECT_EQ(k.counts->weak, 0u);
}

// The strong count goes 1, 2, 1 as the copy comes and goes, and the probe dies only when the outer
// scope ends. A watcher that comes and goes in between must change neither the strong count nor
// the object.
TEST(kelHandleTest, CopiesCountAndTheLastKeeperDestroys)
{
    int deaths = 0;
    {
        auto a = kelKeeper<Probe>::Hold(new Probe(&deaths));
        EXPECT_EQ(a.counts->strong, 1u);
        {
            // A copy shares both pointers, the object and the count block. With a block of its
            // own, each keeper would believe itself the last and the probe would be destroyed
            // twice.
            kelKeeper<Probe> b(a);
            EXPECT_EQ(a.counts->strong, 2u);
            EXPECT_EQ(b.cell, a.cell);
            EXPECT_EQ(b.counts, a.counts);
        }
        EXPECT_EQ(a.counts->strong, 1u);
        EXPECT_EQ(deaths, 0);
        WatchBriefly(a);
        EXPECT_EQ(a.counts->strong, 1u);
        EXPECT_EQ(a.counts->weak, 0u);
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

TEST(kelHandleTest, WatcherOutlivesTheObjectButKeepsTheCountBlock)
{
    int deaths = 0;
    // The keeper is on the heap so that the test can end its life with delete while the watcher, a
    // local, stays in scope.
    auto* keeper = new kelKeeper<Probe>(kelKeeper<Probe>::Hold(new Probe(&deaths)));
    kelWatcher<Probe> watcher(*keeper);
    EXPECT_TRUE(watcher.Alive());
    delete keeper;
    EXPECT_EQ(deaths, 1);
    EXPECT_FALSE(watcher.Alive());
    // The block can still be read here because the watcher's weak count of 1 holds it, though the
    // strong count has reached 0 and the object is gone.
    EXPECT_EQ(watcher.counts->strong, 0u);
    EXPECT_EQ(watcher.counts->weak, 1u);
    EXPECT_EQ(watcher.Get(), nullptr);
    // The watcher frees the count block when it goes (LeakSanitizer checks it).
}

TEST(kelHandleTest, AssignmentMovesAKeeperToAnotherObject)
{
    int deathsA = 0, deathsB = 0;
    auto a = kelKeeper<Probe>::Hold(new Probe(&deathsA));
    auto b = kelKeeper<Probe>::Hold(new Probe(&deathsB));
    // Assignment gives up the old object and joins the new one: the first block's strong count
    // falls from 1 to 0, which destroys its probe, and the second's rises from 1 to 2.
    a = b;
    EXPECT_EQ(deathsA, 1);  // a was the only keeper of its object
    EXPECT_EQ(deathsB, 0);
    EXPECT_EQ(a.cell, b.cell);
    EXPECT_EQ(b.counts->strong, 2u);

    a = a;  // guarded: nothing changes
    // Both keepers already share one block, so the release and the new hold must cancel out: the
    // count is 2 before and 2 after, and the probe survives.
    a = b;
    EXPECT_EQ(b.counts->strong, 2u);
    EXPECT_EQ(deathsB, 0);
}

TEST(kelHandleTest, AssignmentAwayKeepsAWatchedCountBlock)
{
    int deaths = 0;
    auto a = kelKeeper<Probe>::Hold(new Probe(&deaths));
    // The watcher is what keeps the first count block in being once the only keeper moves away;
    // without it the two reads through w.counts below would touch freed memory.
    kelWatcher<Probe> w(a);
    kelKeeper<Probe> empty;
    a = empty;
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(w.counts->strong, 0u);
    EXPECT_EQ(w.counts->weak, 1u);
    EXPECT_EQ(a.counts, empty.counts);
    // Assigning from an empty keeper shares its count block like any other: empty started at 1 and
    // a joins it, which makes 2, although neither holds an object.
    EXPECT_EQ(empty.counts->strong, 2u);
}

TEST(kelWatcherTest, LockGivesAnEmptyKeeperOnceTheObjectIsGone)
{
    auto* keeper = new kelKeeper<int>(kelKeeper<int>::Hold(new int(5)));
    kelWatcher<int> watcher(*keeper);
    {
        // A locked keeper counts as an owner, so the strong count is 2 and the int would outlive
        // the deletion of the first keeper for as long as this scope lasts.
        kelKeeper<int> locked = watcher.Lock();
        EXPECT_EQ(*locked.Get(), 5);
        EXPECT_EQ(keeper->counts->strong, 2u);
    }
    delete keeper;
    // Locking after the object's death must not raise the old block's strong count from 0, or the
    // watcher would take the dead object for a live one. The empty keeper therefore comes with a
    // separate block.
    kelKeeper<int> none = watcher.Lock();
    EXPECT_EQ(none.Get(), nullptr);
    EXPECT_NE(none.counts, watcher.counts);  // a count block of its own
    EXPECT_EQ(watcher.counts->strong, 0u);
}

// Copies of a variable refer to one payload: a value appended through v is read back through copy,
// and repeated calls of GetData give the same pointer.
TEST(kelVariableTest, PayloadIsSharedByCopiesAndTyped)
{
    kelVariable v = kelVariable::New(kelType::DARR, "a");
    EXPECT_TRUE(v.IsValid());
    EXPECT_EQ(v.GetType(), 14);
    EXPECT_EQ(v.GetName(), "a");
    kelVariable copy = v;
    kelArray* p = v.GetData<kelArray>(0);
    EXPECT_EQ(p, copy.GetData<kelArray>(0));
    EXPECT_EQ(p, v.GetData<kelArray>(0));
    (*p)().push_back(2.5f);
    EXPECT_EQ((*copy.GetData<kelArray>(0))[0], 2.5f);

    // TryData answers null for a payload of another type and for a variable that has no type at
    // all, so callers can probe without knowing what they hold.
    EXPECT_EQ(v.TryData<kelMatrix>(), nullptr);
    EXPECT_EQ(kelVariable().TryData<kelArray>(), nullptr);
    EXPECT_FALSE(kelVariable().IsValid());
    // A type code outside the known set gives an invalid variable, not an exception: 10 is
    // refused, while the five codes below are accepted.
    EXPECT_FALSE(kelVariable::New(10, "x").IsValid());
    for (int code : {3, 4, 11, 14, 15}) EXPECT_TRUE(kelVariable::New(code, "x").IsValid()) << code;
}

// Algorithms may hold the reference addrow returns while they add more rows. Storage that moved
// its rows when it grew would leave first and second dangling after the thousand additions, and
// the values written through them would not show up in m.
TEST(kelMatrixTest, RowsStayValidWhileRowsAreAdded)
{
    kelMatrix m;
    kelArray& first = m.addrow();
    kelArray& second = m.addrow();
    for (int i = 0; i < 1000; ++i) m.addrow();
    first().push_back(1.0f);
    second().push_back(2.0f);
    EXPECT_EQ(m.rowcount(), 1002);
    EXPECT_EQ(m[0][0], 1.0f);
    EXPECT_EQ(m[1][0], 2.0f);
    kelMatrix n;
    // The argument is the number of rows to add, not their length: two rows result, and each is
    // empty.
    n.addrow(2);
    EXPECT_EQ(n.rowcount(), 2);
    EXPECT_EQ(n[1].size(), 0);
}

// ---- stack and runner ----

namespace {

// A scripted algorithm: records what it pops and pushes what it is told.
class Scripted : public kelAlgorithm {
public:
    // Refuses on demand through accept, and otherwise insists on the exact number of inputs, so a
    // test that passes other than two must also set expected.
    bool CheckInput(std::vector<kelVariable>& inputs) override { return accept && inputs.size() == expected; }
    const char* GetName() override { return "Scripted"; }
    void Run() override
    {
        // All pops come before the first push, so what is popped is what the runner and the test
        // had put on the stack, not the script's own pushes.
        for (int i = 0; i < pops; ++i) popped.push_back(GetStack()->Pop());
        for (const std::string& n : pushes) GetStack()->Push(kelMakeArray({1.0f}, n));
        // Thrown after the pushes, so a failing run has already left its results on the stack.
        if (fail) throw std::runtime_error("boom");
    }
    bool accept = true;
    size_t expected = 2;
    // Matches the two inputs by default. A larger number digs into the entries below the inputs,
    // and 0 leaves the inputs where they are.
    int pops = 2;
    std::vector<std::string> pushes{"x", "y"};
    bool fail = false;
    std::vector<kelVariable> popped;
};

// Each call makes a new object, so settings changed by one test do not reach another. The pointers
// stay reachable through the static vector, which is itself never deleted, so the objects do not
// count as leaks.
Scripted& NewScripted()
{
    static auto* keep = new std::vector<Scripted*>;  // algorithm objects live for the program
    keep->push_back(new Scripted);
    return *keep->back();
}

}  // namespace

class RunnerTest : public kelHostTest {};

// For in0 to be popped first it must lie on top, so the run starts from below, in1, in0. It ends
// with below, x, y; the two pushed entries come out in push order and the stack is back to below
// alone.
TEST_F(RunnerTest, InputsArePlacedSoTheFirstPopIsInputZero)
{
    Scripted& alg = NewScripted();
    Stack().Push(kelMakeArray({}, "below"));
    std::vector<kelVariable> outputs;
    ASSERT_TRUE(Start(&alg, {kelMakeArray({}, "in0"), kelMakeArray({}, "in1")}, outputs));
    ASSERT_EQ(alg.popped.size(), 2u);
    EXPECT_EQ(alg.popped[0].GetName(), "in0");
    EXPECT_EQ(alg.popped[1].GetName(), "in1");
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].GetName(), "x");
    EXPECT_EQ(outputs[1].GetName(), "y");
    ASSERT_EQ(Stack().GetSize(), 1);
    EXPECT_EQ(Stack().entries[0].GetName(), "below");
}

TEST_F(RunnerTest, StackIsRestoredWhenTheRunConsumesEntriesBelowItsInputs)
{
    Scripted& alg = NewScripted();
    // Four pops take in0, in1, b and a, so the run empties the stack and then pushes one entry.
    // The final size, 1, is less than the 2 entries there before the inputs were placed, so
    // comparing sizes alone would find no output and would lose a and b.
    alg.pops = 4;
    alg.pushes = {"only"};
    Stack().Push(kelMakeArray({}, "a"));
    Stack().Push(kelMakeArray({}, "b"));
    std::vector<kelVariable> outputs;
    ASSERT_TRUE(Start(&alg, {kelMakeArray({}, "in0"), kelMakeArray({}, "in1")}, outputs));
    EXPECT_EQ(alg.popped[3].GetName(), "a");
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].GetName(), "only");
    ASSERT_EQ(Stack().GetSize(), 2);
    EXPECT_EQ(Stack().entries[1].GetName(), "b");
}

// With nothing popped or pushed, both inputs are still on the stack after the run. They must be
// told apart from results: Start reports failure, gives no outputs and removes them.
TEST_F(RunnerTest, InputsLeftUnpoppedAreNotOutputs)
{
    Scripted& alg = NewScripted();
    alg.pops = 0;
    alg.pushes = {};
    std::vector<kelVariable> outputs;
    EXPECT_FALSE(Start(&alg, {kelMakeArray({}, "in0"), kelMakeArray({}, "in1")}, outputs));
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(Stack().GetSize(), 0);
}

// An empty popped list proves that Run was not entered, since the script pops two entries first. A
// null algorithm is refused in the same way, with false and not a crash.
TEST_F(RunnerTest, RefusedInputsDoNotRun)
{
    Scripted& alg = NewScripted();
    alg.accept = false;
    std::vector<kelVariable> outputs;
    EXPECT_FALSE(Start(&alg, {kelMakeArray({}), kelMakeArray({})}, outputs));
    EXPECT_TRUE(alg.popped.empty());
    EXPECT_FALSE(kelAlgorithmRunner::GetInstance()->Start(nullptr, outputs, outputs));
}

// The exception must not leave Start. Its text and the algorithm's name go into one error, and the
// entries pushed before the throw still count as outputs, which is why the result is true.
TEST_F(RunnerTest, AThrownExceptionBecomesAPostedError)
{
    Scripted& alg = NewScripted();
    alg.fail = true;
    std::vector<kelVariable> outputs;
    EXPECT_TRUE(Start(&alg, {kelMakeArray({}), kelMakeArray({})}, outputs));  // it pushed before it threw
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].algorithm, "Scripted");
    EXPECT_EQ(Errors()[0].text, "boom");
    EXPECT_EQ(Stack().GetSize(), 0);
}

TEST_F(RunnerTest, PopOnAnEmptyStackIsNotValidAndTopCopies)
{
    EXPECT_FALSE(Stack().Pop().IsValid());
    Stack().Push(kelMakeArray({}, "a"));
    Stack().Push(kelMakeArray({}, "b"));
    std::vector<kelVariable> top;
    // Top lists from the newest entry down, b before a, and leaves both on the stack, unlike Pop.
    Stack().Top(top, 2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].GetName(), "b");
    EXPECT_EQ(top[1].GetName(), "a");
    EXPECT_EQ(Stack().GetSize(), 2);
}

TEST(kelAlgorithmManagerTest, UnknownNamesGiveNullAndFirstNameWins)
{
    kelHostRegistry* m = &kelHostRegistry::Shared();
    EXPECT_EQ(m->GetAlgorithmByName("NoSuchAlgorithm"), nullptr);
    Scripted& first = NewScripted();
    Scripted& second = NewScripted();
    EXPECT_TRUE(m->Register(&first, "test"));
    // Both objects report the name Scripted. The second is turned away with false and the lookup
    // still gives the first, so the order of registration decides.
    EXPECT_FALSE(m->Register(&second, "test"));
    EXPECT_EQ(m->GetAlgorithmByName("Scripted"), &first);
    std::string why;
    EXPECT_FALSE(m->LoadPlugin("/nonexistent/Plugin.so", &why));
    EXPECT_NE(why.find("/nonexistent/Plugin.so"), std::string::npos);
    // Takes the test's algorithm out of the shared registry, so that it cannot turn up in later
    // tests.
    m->Clear();
    EXPECT_EQ(m->GetAlgorithmByName("Scripted"), nullptr);
}

TEST(kelAlgorithmManagerTest, LoadsThePluginFolder)
{
    kelHostRegistry* m = &kelHostRegistry::Shared();
    // Starts from an empty registry, so the count below covers the folder's algorithms and nothing
    // left by another test.
    m->Clear();
    EXPECT_TRUE(m->LoadFolder(KEL_PLUGIN_DIR).empty());
    // An exact count: adding an algorithm to the plugin folder or taking one away means changing
    // this number too.
    EXPECT_EQ(m->Algorithms().size(), 22u);
    ASSERT_NE(m->GetAlgorithmByName("TDCalculator"), nullptr);
    EXPECT_STREQ(m->GetAlgorithmByName("DrawSpecialCurve")->GetCategory(), "Kidney");
    m->Clear();
}

// ---- prompts ----

TEST(kelPromptFormatTest, ParsesTheFormatsInUse)
{
    struct Case {
        const char* format;
        std::vector<std::pair<std::string, std::string>> fields;  // label, kinds
    };
    // A comma joins values under one label, so %f,%f,%f gives the kinds fff; a semicolon, a
    // newline or both together start a new field with its own label.
    const Case cases[] = {
        {"Radius:%d", {{"Radius", "d"}}},
        {"PingSaoNum:%d\nInterval:%f", {{"PingSaoNum", "d"}, {"Interval", "f"}}},
        {"PixelSize:%f,%f,%f\nTimeInterval:%f\nT1:%d;T2:%d\nHCT:%f",
         {{"PixelSize", "fff"}, {"TimeInterval", "f"}, {"T1", "d"}, {"T2", "d"}, {"HCT", "f"}}},
        {"hct:%f;\nT1:%d;T2:%d", {{"hct", "f"}, {"T1", "d"}, {"T2", "d"}}},
    };
    for (const Case& c : cases) {
        const auto fields = kelParseFormat(c.format);
        ASSERT_EQ(fields.size(), c.fields.size()) << c.format;
        for (size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i].label, c.fields[i].first) << c.format;
            EXPECT_EQ(std::string(fields[i].kinds.begin(), fields[i].kinds.end()), c.fields[i].second) << c.format;
        }
    }
}

// Covers a missing label, a missing or unknown kind, a missing colon, stray commas and a space in
// place of a separator. A label with nothing after its colon is refused here, although the list
// prompt takes that form.
TEST(kelPromptFormatTest, RejectsWhatItCannotRead)
{
    for (const char* bad : {"", "Radius", "Radius:", "Radius:%s", ":%d", "Radius %d", "A:%d,", "A:%d B:%d", "A:%d,,%d",
                            "%d"})
        EXPECT_THROW(kelParseFormat(bad), kelFormatError) << bad;
}

class PromptTest : public kelHostTest {};

TEST_F(PromptTest, AnswersReplaceDefaultsAndTheRestStay)
{
    // Answers are matched by label, not by order: T2 is given first though it comes after
    // PixelSize in the format. Labels without an answer keep what their variables held.
    Answer("T2", {9});
    Answer("PixelSize", {0.5, 0.25, 2});
    float px = 1, py = 1, pz = 1, interval = 3, hct = 0.325f;
    int t1 = 6, t2 = 15;
    kelUtil::scanf("PixelSize:%f,%f,%f\nTimeInterval:%f\nT1:%d;T2:%d\nHCT:%f", &px, &py, &pz, &interval, &t1, &t2,
                   &hct);
    EXPECT_EQ(px, 0.5f);
    EXPECT_EQ(py, 0.25f);
    EXPECT_EQ(pz, 2.0f);
    EXPECT_EQ(interval, 3.0f);
    EXPECT_EQ(t1, 6);
    EXPECT_EQ(t2, 9);
    EXPECT_EQ(hct, 0.325f);
    // The whole format makes one prompt with several fields, and the recorded prompt holds the
    // values as answered.
    ASSERT_EQ(Prompts().size(), 1u);
    EXPECT_EQ(Prompts()[0].fields[0].values, (std::vector<double>{0.5, 0.25, 2}));
}

TEST_F(PromptTest, AFractionalAnswerLeavesAnIntAsItWas)
{
    // 2.5 is no int, so the answer is dropped and not cut down to 2; the variable keeps its 3.
    Answer("Radius", {2.5});
    int radius = 3;
    kelUtil::scanf("Radius:%d", &radius);
    EXPECT_EQ(radius, 3);
}

TEST_F(PromptTest, AValueMissingOrBeyondTheParameterLeavesTheDefault)
{
    // A handler may give back fewer values than asked, or values no float holds.
    kelHost::SetPromptHandler([](kelPrompt& prompt) {
        // The fields follow the format: PixelSize keeps one of its three values, HCT gets a number
        // far above the largest float (about 3.4e38), K gets a NaN and T1 gets nothing. Each
        // variable must come back unchanged, with no read past the end of a short list.
        prompt.fields[0].values.resize(1);
        prompt.fields[1].values = {1e300};
        prompt.fields[2].values = {std::nan("")};
        prompt.fields[3].values.clear();
    });
    float px = 1, py = 2, pz = 3, hct = 0.325f, k = 4;
    int t1 = 6;
    kelUtil::scanf("PixelSize:%f,%f,%f;HCT:%f;K:%f;T1:%d", &px, &py, &pz, &hct, &k, &t1);
    EXPECT_EQ(px, 1.0f);
    EXPECT_EQ(py, 2.0f);
    EXPECT_EQ(pz, 3.0f);
    EXPECT_EQ(hct, 0.325f);
    EXPECT_EQ(k, 4.0f);
    EXPECT_EQ(t1, 6);
}

TEST_F(PromptTest, TheListPromptEditsInPlace)
{
    std::vector<float> values{1, 2, 3};
    // Without an answer the vector stays as it is. With one it is replaced as a whole, so three
    // values can become two; the length is not fixed by the default.
    kelUtil::scanf("Time:", values);
    EXPECT_EQ(values, (std::vector<float>{1, 2, 3}));
    Answer("Time", {4, 5});
    kelUtil::scanf("Time:", values);
    EXPECT_EQ(values, (std::vector<float>{4, 5}));
    ASSERT_EQ(Prompts().size(), 2u);
    EXPECT_TRUE(Prompts()[1].fields[0].list);
}

TEST_F(PromptTest, AFormatItCannotReadIsReported)
{
    int v = 0;
    EXPECT_THROW(kelUtil::scanf("Radius:%x", &v), kelFormatError);
}

// ---- panel base and format edit ----

class PanelTest : public kelHostTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, and Qt needs its application object before any widget
        // is constructed, so it is made here and not in the tests.
        kelHostTest::SetUp();
        kelEnsureApplication();
    }
};

TEST_F(PanelTest, FormatEditWritesBackWhatParses)
{
    kelAlgorithmPanel panel(nullptr, nullptr);
    // The edit has the panel as its Qt parent and is deleted with it, so the test must not delete
    // it.
    auto* edit = new kelFormatEdit(&panel);
    float hct = 0.35f;
    int t1 = 6, t2 = 15;
    // The edit is given the addresses of these variables and writes to them later, in Update, so
    // they must still exist at that call.
    edit->scanf("hct:%f;\nT1:%d;T2:%d", &hct, &t1, &t2);
    panel.addPanel("Argument", edit);
    EXPECT_EQ(panel.pages()->tabText(0), "Argument");

    // Each line edit carries its field's label as its object name; a changed label in the format
    // breaks these lookups.
    auto* hctLine = edit->findChild<QLineEdit*>("hct");
    auto* t1Line = edit->findChild<QLineEdit*>("T1");
    auto* t2Line = edit->findChild<QLineEdit*>("T2");
    ASSERT_TRUE(hctLine && t1Line && t2Line);
    // The nearest float to 0.35 is about 0.34999999, yet the short form is shown, so an untouched
    // field does not fill with stray digits.
    EXPECT_EQ(hctLine->text(), "0.35");
    EXPECT_EQ(t2Line->text(), "15");

    hctLine->setText("0.4");
    t1Line->setText("seven");  // does not parse: stays 6
    t2Line->setText("12");
    // Fields are taken one by one: the text that does not parse leaves t1 at 6 but does not stop
    // T2, which comes after it, from becoming 12.
    edit->Update();
    EXPECT_EQ(hct, 0.4f);
    EXPECT_EQ(t1, 6);
    EXPECT_EQ(t2, 12);
}

TEST_F(PanelTest, HidingThePanelEmitsFocusOut)
{
    kelAlgorithmPanel panel(nullptr, nullptr);
    int emitted = 0;
    QObject::connect(&panel, &kelAlgorithmPanel::s_focusout, [&] { ++emitted; });
    panel.show();
    panel.hide();
    // Checks for at least one signal, not exactly one, so code connected to it should not count on
    // a single call for each hide.
    EXPECT_GE(emitted, 1);
}

TEST_F(PanelTest, MessageBoxesAreRecordedAndAccepted)
{
    // A message box normally waits in a modal loop for a click, which would hang the run; here the
    // call returns and its title and text can be read afterwards.
    QMessageBox::information(nullptr, "Title", "Registration Done");
    ASSERT_EQ(kelHost::Messages().size(), 1u);
    EXPECT_EQ(kelHost::Messages()[0].title, "Title");
    EXPECT_EQ(kelHost::Messages()[0].text, "Registration Done");
}

// ---- series store ----

TEST(kelSeriesStoreTest, AFileIsReadOnDemandAndReleasedWithItsLastKeeper)
{
    // A writable array, because mkdtemp puts the folder's real name over the X characters.
    char folder[] = "/tmp/kelseriesXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/frame.nii.gz";
    kelWriteImage(kelTestImage({2, 2, 1}, {1, 2, 3, 4}), file);

    kelSeriesManager* store = kelSeriesManager::GetInstance();
    auto series = kelHost::MakeSeries(file, kelTime("100000"));
    EXPECT_EQ(series->info->time.hour, 10u);
    // The read counter is shared by the process and may not start at 0, so the checks use
    // differences from this value.
    const int before = kelHost::ReadsDone();
    {
        kelKeeper<kelCube> a = store->GetCube(kelWatcher<kelSeries>(series));
        ASSERT_TRUE(a->obj);
        EXPECT_EQ(a->obj->GetBufferPointer()[3], 4);
        // While a is held, a second request shares its image and the counter stays at one read.
        // Once both are gone the next request reads the file again, which makes two.
        kelKeeper<kelCube> b = store->GetCube(kelWatcher<kelSeries>(series));
        EXPECT_EQ(a->obj, b->obj);  // still held: not read again
        EXPECT_EQ(kelHost::ReadsDone(), before + 1);
    }
    kelKeeper<kelCube> c = store->GetCube(kelWatcher<kelSeries>(series));
    EXPECT_EQ(kelHost::ReadsDone(), before + 2);  // released, so read anew

    std::remove(file.c_str());
    // The held cube has to go before the next request: as long as a keeper lives, the store would
    // hand out the image in memory and not notice that the file is gone.
    c = kelKeeper<kelCube>();
    kelKeeper<kelCube> gone = store->GetCube(kelWatcher<kelSeries>(series));
    EXPECT_FALSE(gone->obj);  // the file went away: a cube without an image
    std::filesystem::remove_all(folder);
}

TEST(kelSeriesStoreTest, ImageChecksNameTheFileAndTheReason)
{
    std::string why;
    EXPECT_FALSE(kelCheckImage("/nonexistent/a.nii", &why));
    EXPECT_NE(why.find("/nonexistent/a.nii"), std::string::npos);
    char path[] = "/tmp/kelnotimageXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Five bytes are too few for any image header. The check reports this as false, while the read
    // throws.
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);
    EXPECT_FALSE(kelCheckImage(path, &why));
    EXPECT_THROW(kelReadImage(path), std::runtime_error);
    std::remove(path);
}

// ---- writing images ----

class kelImageStagingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kelstagingXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Every name in the folder, hidden ones too, but the lock file that commits leave.
    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
        names.erase(kelImageStaging::kLockName);
        return names;
    }
    static std::vector<short> Voxels(const kelImage::Pointer& image)
    {
        const short* p = image->GetBufferPointer();
        return std::vector<short>(p, p + image->GetBufferedRegion().GetNumberOfPixels());
    }
    // Voxels that compress poorly, different for every seed.
    static std::vector<short> Varied(size_t n, uint32_t seed)
    {
        std::vector<short> v(n);
        for (short& x : v) {
            // Unsigned arithmetic wraps at 32 bits, which is well defined, and the upper half is
            // used because the low bits of such a generator repeat quickly. The same seed gives
            // the same voxels, so a parent can rebuild what a child wrote.
            seed = seed * 1103515245u + 12345u;
            x = static_cast<short>(seed >> 16);
        }
        return v;
    }

    std::string dir;
};

TEST_F(kelImageStagingTest, ConcurrentWritersNeverLeaveACorruptOrTemporaryFile)
{
    const std::vector<int> size{64, 64, 16};
    const size_t n = 64 * 64 * 16;
    const std::string file = dir + "/cube.nii.gz";
    for (int trial = 0; trial < 3; ++trial) {
        std::vector<pid_t> writers;
        for (uint32_t k = 0; k < 8; ++k) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                try {
                    kelWriteImage(kelTestImage(size, Varied(n, k)), file);
                } catch (...) {
                    // The child leaves by _exit on both paths, so it neither returns into the test
                    // loop to fork writers of its own nor runs the parent's exit handlers.
                    _exit(1);
                }
                _exit(0);
            }
            writers.push_back(pid);
        }
        for (pid_t pid : writers) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(Names(), std::set<std::string>{"cube.nii.gz"});
        const std::vector<short> read = Voxels(kelReadImage(file));
        bool whole = false;
        // Which writer comes last is left open, so the file may equal any of the eight images, but
        // it must equal one of them entirely; a mix of two would match none.
        for (uint32_t k = 0; k < 8; ++k) whole = whole || read == Varied(n, k);
        EXPECT_TRUE(whole) << "trial " << trial << ": the file is none of the images written";
    }
}

TEST_F(kelImageStagingTest, APlantedLinkIsNeverWrittenThrough)
{
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "keep";
    // Where temporaries were once written, and the final name itself.
    for (const char* name : {".tmp-cube.nii.gz", ".kelhost-cube.nii.gz", "cube.nii.gz"})
        ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + name).c_str()), 0);
    kelWriteImage(kelTestImage({2, 2, 1}, {1, 2, 3, 4}), dir + "/cube.nii.gz");

    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep");
    struct stat st;
    // lstat looks at the name itself. stat would follow a link to the victim, also a regular file,
    // and the check would pass wrongly.
    ASSERT_EQ(lstat((dir + "/cube.nii.gz").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));  // the link at the final name is replaced, not followed
    EXPECT_EQ(Voxels(kelReadImage(dir + "/cube.nii.gz")), (std::vector<short>{1, 2, 3, 4}));
}

TEST_F(kelImageStagingTest, ImagesAreWrittenAllOrNothing)
{
    const kelImage::Pointer image = kelTestImage({2, 1, 1}, {5, 6});
    {
        // The second cannot be written: the first is not left behind.
        kelImageStaging staging(dir);
        // Staging alone puts nothing at the final name. The scope ends without a commit, after one
        // unknown format and one null image have been refused, and the folder must then be empty.
        staging.Stage(image, "a.nii.gz");
        EXPECT_THROW(staging.Stage(image, "b.unknown-format"), std::runtime_error);
        EXPECT_THROW(staging.Stage(nullptr, "c.nii.gz"), std::runtime_error);
    }
    EXPECT_EQ(Names(), std::set<std::string>{});

    // The second cannot be put in place: the first is taken back.
    std::filesystem::create_directory(dir + "/b.nii.gz");
    {
        kelImageStaging staging(dir);
        // The file a can be put in place, but a file cannot be renamed over the folder standing at
        // b. The commit has to undo a, so only that folder remains.
        staging.Stage(image, "a.nii.gz");
        staging.Stage(image, "b.nii.gz");
        try {
            staging.Commit();
            ADD_FAILURE() << "the commit went through";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(dir + "/b.nii.gz"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(Names(), std::set<std::string>{"b.nii.gz"});

    // All together, with formats that write a data file beside the header.
    std::filesystem::remove(dir + "/b.nii.gz");
    {
        kelImageStaging staging(dir);
        staging.Stage(image, "a.nii.gz");
        staging.Stage(image, "b.mhd");
        staging.Stage(image, "c.hdr");
        EXPECT_EQ(Names().size(), 1u);  // only the private folder, until the commit
        staging.Commit();
    }
    // Three staged images make five files: .mhd brings its .raw and .hdr its .img, and the commit
    // must move these too, or the headers would point at nothing.
    EXPECT_EQ(Names(), (std::set<std::string>{"a.nii.gz", "b.mhd", "b.raw", "c.hdr", "c.img"}));
    for (const char* name : {"a.nii.gz", "b.mhd", "c.hdr"})
        EXPECT_EQ(Voxels(kelReadImage(dir + "/" + name)), (std::vector<short>{5, 6})) << name;
}

namespace {

// Fails the rename that would put c.nii.gz in place.
int FailingOnC(const char* from, const char* to)
{
    const std::string target(to);
    // The length is tested first because size() - 9 would wrap round for a shorter path and
    // compare would throw.
    if (target.size() >= 9 && target.compare(target.size() - 9, 9, "/c.nii.gz") == 0) {
        // Sets errno as a failing rename does, since the commit's message quotes its text.
        errno = EIO;
        return -1;
    }
    return std::rename(from, to);
}

}  // namespace

TEST_F(kelImageStagingTest, AFailedCommitPutsBackEveryFileItReplaced)
{
    const kelImage::Pointer old = kelTestImage({2, 1, 1}, {1, 2}), fresh = kelTestImage({2, 1, 1}, {7, 8});
    for (const char* name : {"a.nii.gz", "c.nii.gz"}) kelWriteImage(old, dir + "/" + name);
    const std::string other = dir + "/other.nii.gz";
    kelWriteImage(old, other);
    // The link gives the commit two ways to go wrong: writing through it would change
    // other.nii.gz, and restoring a copy would leave a regular file where a link had been.
    ASSERT_EQ(symlink("other.nii.gz", (dir + "/b.nii.gz").c_str()), 0);  // a link there is put back as a link
    auto bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The files a, c and other hold the same image, so a's bytes stand for all three. This relies
    // on the writer giving equal bytes for equal images.
    const std::string before = bytes(dir + "/a.nii.gz");

    // The replacement is static and so applies to every staging object, not just this one; it is
    // taken out again after the try block, whichever way that ends.
    kelImageStaging::SetRenameForTests(FailingOnC);
    try {
        kelImageStaging staging(dir);
        for (const char* name : {"a.nii.gz", "b.nii.gz", "c.nii.gz", "d.nii.gz"}) staging.Stage(fresh, name);
        staging.Commit();
        ADD_FAILURE() << "the commit went through";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), dir + "/c.nii.gz: cannot be put in place (" + std::strerror(EIO) + ")");
    }
    kelImageStaging::SetRenameForTests(nullptr);

    // No d.nii.gz may appear, though it was staged, nor any temporary or set-aside copy of the
    // replaced files.
    EXPECT_EQ(Names(), (std::set<std::string>{"a.nii.gz", "b.nii.gz", "c.nii.gz", "other.nii.gz"}));
    for (const char* name : {"a.nii.gz", "c.nii.gz", "other.nii.gz"}) EXPECT_EQ(bytes(dir + "/" + name), before) << name;
    struct stat st;
    ASSERT_EQ(lstat((dir + "/b.nii.gz").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}
