// End-to-end: the kelhost program run as a process on files the test writes.
#include "kelhost_fixture.h"

namespace {

using namespace kelhosttest;

// Sets or unsets environment variables for the processes the test starts,
// and puts them back.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> changes)
    {
        // The old value is stored before the change and as a copy, because the pointer from getenv
        // may not survive setenv. A null value in the list means unset.
        for (const auto& [name, value] : changes) {
            const char* old = std::getenv(name);
            // The flag tells a variable that was unset from one that was empty, so the destructor
            // can bring back either.
            saved.push_back({name, old != nullptr, old ? old : ""});
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        for (const Saved& s : saved) {
            if (s.was) setenv(s.name.c_str(), s.value.c_str(), 1);
            else unsetenv(s.name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    struct Saved {
        std::string name;
        bool was;
        std::string value;
    };
    std::vector<Saved> saved;
};

// The worked example of the GFR calculators, five series of one voxel.
std::vector<std::string> GFRExample(std::vector<std::string> answers)
{
    std::vector<std::string> args = {"run", "GFRCalculator", "--sset", "five.csv", "--array", "10,110,90,70,60",
                                     "--array", "100,600,875,1075,1250", "--answer", "Time=0,3,6,9,12"};
    for (const std::string& a : answers) args.insert(args.end(), {"--answer", a});
    return args;
}

TEST_F(KelhostCliTest, ListsEveryAlgorithmWithCategoryAndPlugin)
{
    const Outcome o = Kelhost({"list", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json list = Json(o)["algorithms"];
    ASSERT_EQ(list.size(), 22u) << o.out;
    std::map<std::string, std::pair<std::string, std::string>> byName;
    for (const json& a : list) byName[a["name"]] = {a["category"], a["plugin"]};
    EXPECT_EQ(byName["DrawSpecialCurve"], std::make_pair(std::string("Kidney"), std::string("Renomod")));
    EXPECT_EQ(byName["CircleGen"], std::make_pair(std::string("Statistics"), std::string("Densimod")));
    EXPECT_EQ(byName["TimePointArr"].first, "Kidney");
    EXPECT_EQ(byName["TDCalculator"].second, "Densimod");

    const Outcome text = Kelhost({"list"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("GFRCalculator"), std::string::npos);

    fs::create_directory(Path("none"));
    // A folder without plug-ins is no error: the list is empty and the status 0. The option
    // --plugins stands before the subcommand.
    const Outcome empty = Kelhost({"--plugins", Path("none"), "list", "--json"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_TRUE(Json(empty)["algorithms"].empty());
}

TEST_F(KelhostCliTest, TimePointArrFollowsTheAnswers)
{
    WriteTimePoints();
    struct Case {
        std::vector<std::string> answers;
        std::string printed;  // the "value" exactly as printed
    };
    const Case cases[] = {
        {{"PingSaoNum=1"}, "[0,0,3,6,10,30]"},
        {{"PingSaoNum=1", "--answer", "Interval=2.5"}, "[0,0,2.5,5,11,31]"},
        {{"Time=1,2,3,4,5,6.25"}, "[1,2,3,4,5,6.25]"},
        {{"Time=0.1"}, "[0.1]"},  // a list answer may change the length
    };
    for (const Case& c : cases) {
        // The list ends in --answer, so a case's first string is its value; a case with a second
        // answer brings its own --answer.
        std::vector<std::string> args{"run", "TimePointArr", "--sset", "m.csv", "--json", "--answer"};
        args.insert(args.end(), c.answers.begin(), c.answers.end());
        const Outcome o = Kelhost(args);
        SCOPED_TRACE(c.printed);
        ASSERT_EQ(o.status, 0) << o.err;
        const json j = Json(o);
        EXPECT_EQ(j["algorithm"], "TimePointArr");
        EXPECT_EQ(j["ok"], true);
        ASSERT_EQ(j["results"].size(), 1u);
        EXPECT_EQ(j["results"][0]["name"], "Ret");
        EXPECT_EQ(j["results"][0]["type"], "DARR");
        // The text is searched, not the parsed number, to pin the digits: 0.1 kept as a 32-bit
        // float and widened would print as 0.10000000149011612.
        EXPECT_NE(o.out.find("\"value\":" + c.printed), std::string::npos) << o.out;
        // One prompt holds both PingSaoNum and Interval, the other holds Time.
        ASSERT_EQ(j["prompts"].size(), 2u);
        EXPECT_EQ(j["prompts"][0]["format"], "PingSaoNum:%d\nInterval:%f");
        EXPECT_TRUE(j["errors"].empty());
    }
}

TEST_F(KelhostCliTest, InteractiveAsksForWhatIsNotAnswered)
{
    WriteTimePoints();
    // PingSaoNum: first a word (asked again), then 0; Interval keeps its
    // default; the list is replaced.
    const Outcome o = Kelhost({"run", "TimePointArr", "--sset", "m.csv", "--interactive", "--json"},
                              "zero\n0\n\n9,8,7\n");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(Json(o)["results"][0]["value"], json::parse("[9, 8, 7]"));
    EXPECT_EQ(Json(o)["prompts"][0]["values"], json::parse("[0, 3]"));
    // The questions go to standard error with the default in brackets, which keeps standard output
    // a single JSON document.
    EXPECT_NE(o.err.find("PingSaoNum [1]"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Interval [3]"), std::string::npos) << o.err;

    // Answers given on the command line are not asked; at the end of the
    // input the remaining fields keep their defaults.
    const Outcome given = Kelhost(
        {"run", "TimePointArr", "--sset", "m.csv", "--interactive", "--answer", "PingSaoNum=1", "--json"}, "");
    ASSERT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(given.err.find("PingSaoNum ["), std::string::npos) << given.err;
    EXPECT_EQ(Json(given)["results"][0]["value"], json::parse("[0, 0, 3, 6, 10, 30]"));
}

TEST_F(KelhostCliTest, PlainTextListsResultsAndThePromptsAsUsed)
{
    WriteTimePoints();
    const Outcome o = Kelhost({"run", "TimePointArr", "--sset", "m.csv", "--answer", "PingSaoNum=1"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("Ret (DARR): 0 0 3 6 10 30\n"), std::string::npos) << o.out;
    // The three lines have to follow each other in this order. The default of Time is the list
    // worked out from the values of the prompt before it.
    EXPECT_NE(o.err.find("prompt: TimePointArr: PingSaoNum = 1 (answered)\n"
                         "prompt: TimePointArr: Interval = 3 (default)\n"
                         "prompt: TimePointArr: Time = 0, 0, 3, 6, 10, 30 (default)\n"),
              std::string::npos)
        << o.err;
}

TEST_F(KelhostCliTest, NegativePingSaoNumPostsAnErrorAndGivesNoResult)
{
    WriteTimePoints();
    const Outcome o = Kelhost({"run", "TimePointArr", "--sset", "m.csv", "--answer", "PingSaoNum=-1", "--json"});
    // Status 1 means that the algorithm ran and posted an error; what kelhost itself refuses gives
    // 2.
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("error: TimePointArr: "), std::string::npos) << o.err;
    const json j = Json(o);
    EXPECT_EQ(j["ok"], false);
    EXPECT_TRUE(j["results"].empty());
    EXPECT_EQ(j["errors"].size(), 1u);
}

TEST_F(KelhostCliTest, KeepsTheInputOrderAcrossOptions)
{
    WriteTimePoints();
    // Line break, comma with blank and tab all separate values, so the file is the single list 3,
    // 4, 5, 6.
    WriteText("values.txt", "3\n4, 5\t6\n");
    const Outcome o = Kelhost({"run", "ArrayCombine", "--array", "1,-2.5", "--array", "@values.txt", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(Json(o)["results"][0]["value"], json::parse("[[1,-2.5],[3,4,5,6]]"));

    const Outcome refused = Kelhost({"run", "TimePointArr", "--array", "1", "--sset", "m.csv", "--cube", "s0.mha"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("(DARR, SSET, CUBE)"), std::string::npos) << refused.err;
}

TEST_F(KelhostCliTest, RefusesBadCommandLinesAndInputsBeforeRunning)
{
    WriteTimePoints();
    // Each list breaks one rule: the second image is missing, the second row has no time column,
    // the time is empty, the time is written with colons.
    WriteText("gone.csv", "s0.mha,095940\ngone.mha,100000\n");
    WriteText("notime.csv", "s0.mha,095940\ns1.mha\n");
    WriteText("emptytime.csv", "s0.mha,\n");
    WriteText("colons.csv", "s0.mha,10:00:00\n");
    struct Case {
        std::vector<std::string> args;
        std::string word;  // the message on stderr names this
    };
    // The last case puts the output folder below m.csv, which is a file, so no folder can be made
    // there.
    const Case cases[] = {
        {{"run", "TimePointArr", "--sset", "gone.csv"}, "gone.mha"},
        {{"run", "TimePointArr", "--sset", "notime.csv"}, "notime.csv:2: no time"},
        {{"run", "TimePointArr", "--sset", "emptytime.csv"}, "no time"},
        {{"run", "TimePointArr", "--sset", "colons.csv"}, "10:00:00"},
        {{"run", "TimePointArr", "--sset", "nothere.csv"}, "nothere.csv"},
        {{"run", "NoSuchAlgorithm", "--sset", "m.csv"}, "NoSuchAlgorithm"},
        {{"run", "TimePointArr", "--cube", "s0.mha"}, "TimePointArr does not accept the inputs given (CUBE)"},
        {{"run", "TimePointArr", "--cube", "nothere.mha"}, "nothere.mha"},
        {{"run", "TimePointArr", "--sset", "m.csv", "--answer", "PingSaoNum=x"}, "PingSaoNum=x"},
        {{"run", "TimePointArr", "--sset", "m.csv", "--answer", "PingSaoNum=1.5"}, "whole number"},
        {{"run", "TimePointArr", "--sset", "m.csv", "--answer", "Interval=1,2"}, "Interval=1,2"},
        {{"run", "TimePointArr", "--sset", "m.csv", "--bogus"}, "--bogus"},
        {{"run", "ArrayCombine", "--array", "1,x"}, "\"x\""},
        {{"run", "ArrayCombine", "--array", "1,,2"}, "empty value"},
        {{"run", "CircleGen", "--out", "m.csv/sub"}, "--out"},
    };
    for (const Case& c : cases) {
        const Outcome o = Kelhost(c.args);
        SCOPED_TRACE(c.word);
        EXPECT_EQ(o.status, 2) << o.out << o.err;
        EXPECT_NE(o.err.find(c.word), std::string::npos) << o.err;
        // Without --json a refusal leaves standard output empty, so a script reading it gets no
        // partial result.
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(KelhostRunsTest, GFRWorkedExamples)
{
    WriteSeries("five.csv", {{0}, {0}, {0}, {0}, {0}}, {1, 1, 1});
    struct Case {
        std::string algorithm;
        std::vector<std::string> answers;
        std::vector<float> expected;  // GFR, then Vol for the two-point solution
    };
    // Any two of the samples 1 to 4 give Ki 1.25 and Vol 3.125, so GFR is (1 - 0.325) * 1.25 /
    // 1000 * 60 = 0.050625 whichever of them are taken. Voxels of 0.5 * 0.5 * 2 = 0.5 halve both
    // results. T2 = 99 and T2 = -1 lie outside the samples 0 to 4 and are accepted here.
    const Case cases[] = {
        {"GFRCalculator", {"T1=1", "T2=4"}, {0.050625f, 3.125f}},
        {"RegGFRCalculator", {"T1=1", "T2=4"}, {0.050625f}},
        {"RegGFRCalculator", {"T1=0", "T2=4"}, {0.050625f}},
        {"GFRCalculator", {"T1=1", "T2=4", "PixelSize=0.5,0.5,2"}, {0.0253125f, 1.5625f}},
        {"GFRCalculator", {"T1=1", "T2=99"}, {0.050625f, 3.125f}},
        {"RegGFRCalculator", {"T1=1", "T2=-1"}, {0.050625f}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {c.algorithm, "--sset", "five.csv", "--array", "10,110,90,70,60", "--array",
                                         "100,600,875,1075,1250", "--answer", "Time=0,3,6,9,12"};
        for (const std::string& answer : c.answers) args.insert(args.end(), {"--answer", answer});
        const json r = Run(args);
        SCOPED_TRACE(c.algorithm + " " + c.answers[0] + " " + c.answers[1]);
        ASSERT_EQ(r["results"].size(), c.expected.size()) << r;
        EXPECT_EQ(r["results"][0]["name"], "GFR");
        // Compared without tolerance, so a change in the order or precision of the arithmetic can
        // fail this test.
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(F(r["results"][i]["value"]), c.expected[i]);
        if (c.expected.size() == 2) {
            EXPECT_EQ(r["results"][1]["name"], "Vol");
        }
    }
}

TEST_F(KelhostRunsTest, TimeStepsAreCutToWholeSeconds)
{
    // With the times 0, 3.9, 6.5, 9.2, 12 the integral of the shifted A is
    // 0, 150, 330, 470, 580; B shifted = 2 I + A makes Ki 2 and Vol 1 exactly.
    WriteSeries("five.csv", {{0}, {0}, {0}, {0}, {0}}, {1, 1, 1});
    // The steps between the times are cut, not the times: 3.9, 2.6, 2.7 and 2.8 become 3, 2, 2 and
    // 2. With A = 0, 100, 80, 60, 50 the integral is 3 * 50 = 150, then 2 * 90 more for 330.
    // Cutting the times to 0, 3, 6, 9, 12 would give 420 there instead.
    const json r = Run({"GFRCalculator", "--sset", "five.csv", "--array", "10,110,90,70,60", "--array",
                        "100,500,840,1100,1310", "--answer", "Time=0,3.9,6.5,9.2,12.0", "--answer", "T1=2",
                        "--answer", "T2=4"});
    ASSERT_EQ(r["results"].size(), 2u) << r;
    // 0.325 is widened from a float, as a double literal of 0.325 differs in its last digits and
    // the comparison is exact. The value is about 0.081.
    EXPECT_EQ(F(r["results"][0]["value"]), static_cast<float>((1.0 - static_cast<double>(0.325f)) * 2.0 / 1000.0 * 60.0));
    EXPECT_EQ(F(r["results"][1]["value"]), 1.0f);
}

TEST_F(KelhostRunsTest, PatlakPoints)
{
    WriteSeries("three.csv", {{0}, {0}, {0}}, {1, 1, 1});
    const json r = Run({"DrawSpecialCurve", "--sset", "three.csv", "--array", "10,20,30", "--array", "5,8,12",
                        "--answer", "Time=0,3,6"});
    ASSERT_EQ(r["results"].size(), 1u) << r;
    EXPECT_EQ(r["results"][0]["name"], "Spe");
    // The first row is the integral of the first array over its value, the second row the second
    // array over the first. The integral is 0, 45, 120, so 45 / 20 = 2.25 and 120 / 30 = 4; then 5
    // / 10 = 0.5 and 8 / 20 = 0.4. No first value is subtracted here, unlike in the GFR example.
    EXPECT_EQ(r["results"][0]["value"], json::parse("[[0, 2.25, 4], [0.5, 0.4, 0.4]]"));
}

TEST_F(KelhostRunsTest, CurvesAndTheGFRCurveFromMasks)
{
    // Voxel 0 is the cortex (mean 1, then 3); the whole kidney sums to 20000, then 50000.
    WriteSeries("two.csv", {{1, 10000, 9999}, {3, 25000, 24997}}, {3, 1, 1});
    kelWriteImage(kelTestImage({3, 1, 1}, {1, 1, 1}), Path("kidney.nii.gz"));
    kelWriteImage(kelTestImage({3, 1, 1}, {1, 0, 0}), Path("cortex.nii.gz"));

    struct Case {
        const char* algorithm;
        const char* mask;
        std::vector<float> expected;
    };
    // TDCalculator sums the masked voxels, AvgTDCalculator takes their mean and MaxTDCalculator
    // the largest. The sum 50000 is beyond a 16-bit voxel's 32767, so it has to be added up in a
    // wider type. The cortex mask keeps voxel 0 alone, hence 1 and 3.
    const Case cases[] = {
        {"TDCalculator", "kidney.nii.gz", {20000, 50000}},
        {"AvgTDCalculator", "kidney.nii.gz", {20000.0f / 3, 50000.0f / 3}},
        {"MaxTDCalculator", "kidney.nii.gz", {10000, 25000}},
        {"AvgTDCalculator", "cortex.nii.gz", {1, 3}},
    };
    for (const Case& c : cases) {
        const json r = Run({c.algorithm, "--sset", "two.csv", "--cube", c.mask});
        ASSERT_EQ(r["results"].size(), 1u) << r;
        EXPECT_EQ(r["results"][0]["name"], "TDC");
        EXPECT_EQ(r["results"][0]["value"].get<std::vector<float>>(), c.expected) << c.algorithm << " " << c.mask;
    }

    const json plot = Run({"GFRPlot", "--sset", "two.csv", "--cube", "kidney.nii.gz", "--cube", "cortex.nii.gz",
                           "--answer", "Time=0,10"});
    ASSERT_EQ(plot["results"].size(), 1u) << plot;
    EXPECT_EQ(plot["results"][0]["name"], "GARR");
    const std::vector<float> garr = plot["results"][0]["value"].get<std::vector<float>>();
    ASSERT_EQ(garr.size(), 2u);
    EXPECT_EQ(garr[0], 0.0f);
    EXPECT_NEAR(garr[1], 102.7178, 1e-4);

    // A kidney mask of another size lets no series through: the curves no longer pair with the times.
    kelWriteImage(kelTestImage({2, 1, 1}, {1}), Path("small.nii.gz"));
    // The last argument is the exit status expected, here 1 for an error posted by the algorithm.
    // The mask has two voxels where the series has three.
    const json failed = Run({"GFRPlot", "--sset", "two.csv", "--cube", "small.nii.gz", "--cube", "cortex.nii.gz"}, 1);
    EXPECT_EQ(failed["results"].size(), 0u);
    EXPECT_EQ(failed["errors"], json::parse(R"([{"algorithm": "GFRPlot", "text": "TDCError"}])"));
}

TEST_F(KelhostRunsTest, StackingAndTheCircle)
{
    const json rows = Run({"ArrayCombine", "--array", "1,2,3", "--array", "4,5"});
    EXPECT_EQ(rows["results"][0]["value"], json::parse("[[1, 2, 3], [4, 5]]"));
    const json circle = Run({"CircleGen"});
    const json& cir = circle["results"][0]["value"];
    ASSERT_EQ(cir.size(), 2u);
    ASSERT_EQ(cir[0].size(), 90u);
    // The 90 points lie 360 / 90 = 4 degrees apart on a circle of radius 20, sine in the first row
    // and cosine in the second: 20 times the sine of 4 degrees is about 1.395. Point 45 is at 180
    // degrees, where the sine row holds a tiny rest and not 0: 20 * sin(3.1415926) is about
    // 1.0718e-06.
    EXPECT_EQ(F(cir[0][1]), 1.3951294f);
    EXPECT_EQ(F(cir[1][1]), 19.951281f);
    EXPECT_EQ(F(cir[0][45]), 1.0717959e-06f);
    EXPECT_EQ(F(cir[1][45]), -20.0f);
}

// ---- bad input, as a new user gives it ----

TEST_F(KelhostCliTest, RunsWhateverTheDisplay)
{
    WriteTimePoints();
    // Null unsets a variable. With no platform chosen by the caller, list and run have to work
    // even where DISPLAY names a screen that may not exist.
    ScopedEnv env{{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}};
    const Outcome list = Kelhost({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    const Outcome run = Kelhost({"run", "TimePointArr", "--sset", "m.csv"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Ret (DARR): 0 0 3 6 10 30"), std::string::npos) << run.out;

    // A platform the user chose that cannot start is a clear refusal, not an abort.
    ScopedEnv chosen{{"QT_QPA_PLATFORM", "xcb"}};
    const Outcome refused = Kelhost({"run", "CircleGen", "--json"});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("QT_QPA_PLATFORM=xcb: Qt cannot start it"), std::string::npos) << refused.err;
    EXPECT_EQ(Json(refused)["status"], 2);
}

TEST_F(KelhostCliTest, AFailureWithJsonIsOneJsonDocument)
{
    WriteTimePoints();
    struct Case {
        std::vector<std::string> args;
        std::string word;  // in the text of the error
        json algorithm;    // the document's "algorithm", where it has one
    };
    // nullptr and json() are both JSON null, so a run without a name has a null algorithm. The
    // value is compared below where the document holds results.
    const Case cases[] = {
        {{"run", "TimePointArr", "--sset", "m.csv", "--bogus", "--json"}, "--bogus", "TimePointArr"},
        {{"run", "--json"}, "NAME", nullptr},
        {{"run", "NoSuchAlgorithm", "--json"}, "NoSuchAlgorithm", "NoSuchAlgorithm"},
        {{"run", "TimePointArr", "--sset", "nothere.csv", "--json"}, "nothere.csv", "TimePointArr"},
        {{"run", "TimePointArr", "--cube", "s0.mha", "--json"}, "does not accept", "TimePointArr"},
        {{"run", "TimePointArr", "--sset", "m.csv", "--answer", "PingSaoNum=1.5", "--json"}, "whole number",
         "TimePointArr"},
        {{"run", "ArrayCombine", "--array", "1,,2", "--json"}, "empty value", "ArrayCombine"},
        {{"--plugins", "nofolder", "list", "--json"}, "nofolder", json()},
        {{"list", "--json", "--markdown"}, "--markdown", json()},
        {{"--json"}, "subcommand", json()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const Outcome o = Kelhost(c.args);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(c.word), std::string::npos) << o.err;
        // Exceptions are turned off, so output that is no JSON gives a discarded value and a
        // readable failure. The whole text has to be one document; anything after it would fail
        // too.
        const json j = json::parse(o.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "stdout: " << o.out;
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["status"], 2);
        ASSERT_FALSE(j["errors"].empty());
        // kelhost's own refusal comes last and names no algorithm; errors the algorithm posted
        // stand before it. The check above keeps back() off an empty array.
        const json& last = j["errors"].back();
        EXPECT_TRUE(last["algorithm"].is_null()) << last;
        EXPECT_NE(last["text"].get<std::string>().find(c.word), std::string::npos) << last;
        if (j.contains("results")) {
            EXPECT_EQ(j["algorithm"], c.algorithm);
            EXPECT_TRUE(j["results"].empty());
        }
        if (c.args[0] == "--plugins") {
            EXPECT_TRUE(j["algorithms"].empty());
        }
    }
    // What the input check posted stands beside kelhost's refusal.
    WriteText("a.txt", "1");
    const json refused =
        Json(Kelhost({"run", "GFRCalculator", "--sset", "m.csv", "--array", "@a.txt", "--json"}));
    ASSERT_EQ(refused["errors"].size(), 2u) << refused;
    EXPECT_EQ(refused["errors"][0],
              json::parse(R"({"algorithm": "GFRCalculator", "text": "Inputs should be <SSET> <DARR> <DARR>"})"));
}

TEST_F(KelhostCliTest, WarningsReachTheJson)
{
    fs::create_directory(Path("plugins"));
    // A text file with the library suffix: loading fails, yet the list goes on with status 0 and
    // one warning.
    WriteText("plugins/broken.so", "not a library");
    const Outcome o = Kelhost({"--plugins", Path("plugins"), "list", "--json"});
    EXPECT_EQ(o.status, 0) << o.err;
    const json j = Json(o);
    ASSERT_EQ(j["warnings"].size(), 1u) << o.out;
    EXPECT_NE(j["warnings"][0].get<std::string>().find("plug-in not loaded: "), std::string::npos);
    EXPECT_NE(j["warnings"][0].get<std::string>().find("broken.so"), std::string::npos);
    EXPECT_NE(o.err.find("broken.so"), std::string::npos) << o.err;

    // An algorithm kelhost knows nothing of cannot have its answers checked
    // before the run: one that no prompt asked is a warning after it.
    const json probe = Json(Kelhost({"--plugins", KEL_PROBE_DIR, "run", "Probe", "--answer", "Levl=3", "--json"}));
    EXPECT_EQ(probe["ok"], true);
    EXPECT_EQ(probe["warnings"], json::parse(R"(["--answer Levl=3: no prompt asked for Levl"])"));
}

TEST_F(KelhostCliTest, AnAnswerNoPromptAsksIsRefusedBeforeTheRun)
{
    WriteTimePoints();
    const Outcome o = Kelhost({"run", "TimePointArr", "--sset", "m.csv", "--answer", "pingsaonum=3"});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("--answer pingsaonum=3: no prompt of TimePointArr asks for pingsaonum (labels are "
                         "case-sensitive: PingSaoNum); it asks for PingSaoNum, Interval, Time"),
              std::string::npos)
        << o.err;
    // A run reports its prompts on standard error, so no such line means that no prompt was
    // reached.
    EXPECT_EQ(o.err.find("prompt:"), std::string::npos) << "the run went on: " << o.err;

    const Outcome none = Kelhost({"run", "CircleGen", "--answer", "Radius=1"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("CircleGen asks no prompt"), std::string::npos) << none.err;
    const Outcome smooth = Kelhost({"run", "CurveDiff", "--array", "1,2", "--answer", "Radius=1"});
    EXPECT_EQ(smooth.status, 2) << smooth.err;

    // The prompts of a nested run are the algorithm's too.
    WriteText("five.csv", "s0.mha,100000\ns1.mha,100003\ns2.mha,100006\ns3.mha,100009\ns4.mha,100012\n");
    // PingSaoNum and Interval are asked by TimePointArr, which GFRCalculator runs for its times.
    // They are accepted although the prompts of GFRCalculator itself do not hold them.
    const Outcome nested = Kelhost(GFRExample({"T1=1", "T2=4", "PingSaoNum=0", "Interval=2"}));
    EXPECT_EQ(nested.status, 0) << nested.err;
}

TEST_F(KelhostCliTest, AnAnswerMustFitItsFieldAsAFiniteValue)
{
    WriteTimePoints();
    WriteText("five.csv", "s0.mha,100000\ns1.mha,100003\ns2.mha,100006\ns3.mha,100009\ns4.mha,100012\n");
    struct Case {
        std::string answer;
        std::string why;  // empty: accepted
    };
    // 1e300 fits a double but not a 32-bit float, whose largest value is about 3.4028e38; the
    // range is checked against the field's type. The whole-number limits are tried on the last
    // value that fits and the first that does not, such as 2147483647 and 2147483648.
    const Case cases[] = {
        {"HCT=1e300", "HCT: 1e+300 is out of range (a 32-bit float"},
        {"HCT=-3.5e38", "HCT: -3.5e+38 is out of range"},
        {"T1=99999999999", "T1: 99999999999 is out of range (a whole number from -2147483648 to 2147483647)"},
        {"T2=2147483648", "T2: 2147483648 is out of range"},
        {"T2=-2147483649", "T2: -2147483649 is out of range"},
        {"Time=0,3,6,9,1e39", "Time: 1e+39 is out of range"},
        {"PixelSize=1,1", "PixelSize takes 3 numbers"},
        {"T1=1.5", "T1 takes a whole number"},
        // The largest float and the extremes of a whole number fit.
        {"HCT=3.4028235e38", ""},
        {"T2=-2147483648", ""},
        {"T2=2147483647", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        std::vector<std::string> answers{"T1=1", "T2=4"};
        // For T1 and T2 this is a second answer to the same label; a bad one is refused although a
        // good one stands before it.
        answers.push_back(c.answer);
        const Outcome o = Kelhost(GFRExample(answers));
        if (c.why.empty()) {
            EXPECT_EQ(o.status, 0) << o.err;
            continue;
        }
        EXPECT_EQ(o.status, 2) << o.out << o.err;
        EXPECT_NE(o.err.find("--answer " + c.answer + ": " + c.why), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("prompt:"), std::string::npos) << "the run went on: " << o.err;
    }

    // Without facts the answer is checked when its prompt asks, and the run ends there.
    const Outcome probe = Kelhost({"--plugins", KEL_PROBE_DIR, "run", "Probe", "--answer", "Level=99999999999",
                                   "--json"});
    // Status 2 even though the run had begun: the refusal is kelhost's, not an error the algorithm
    // posted.
    EXPECT_EQ(probe.status, 2) << probe.err;
    ASSERT_EQ(Json(probe)["errors"].size(), 1u) << probe.out;
    EXPECT_EQ(Json(probe)["errors"][0]["text"],
              "--answer Level=99999999999: Level: 99999999999 is out of range (a whole number from -2147483648 to "
              "2147483647)");
}

TEST_F(KelhostCliTest, ThePromptsAsUsedStandBesideTheErrors)
{
    WriteTimePoints();
    WriteText("five.csv", "s0.mha,100000\ns1.mha,100003\ns2.mha,100006\ns3.mha,100009\ns4.mha,100012\n");
    // T1 is left at its default of 6, which is no index of five samples, so the run fails after
    // its prompts.
    const Outcome o = Kelhost(GFRExample({"T2=4"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("prompt: TimePointArr: Time = 0, 3, 6, 9, 12 (answered)\n"), std::string::npos) << o.err;
    // The prompts are shown in the order asked, and the error follows them. Time was answered in
    // the nested TimePointArr, so GFRCalculator's own prompts do not hold it.
    EXPECT_NE(o.err.find("prompt: GFRCalculator: PixelSize = 1, 1, 1 (default)\n"
                         "prompt: GFRCalculator: TimeInterval = 3 (default)\n"
                         "prompt: GFRCalculator: T1 = 6 (default)\n"
                         "prompt: GFRCalculator: T2 = 4 (answered)\n"
                         "prompt: GFRCalculator: HCT = 0.325 (default)\n"
                         "error: GFRCalculator: T1 must be a sample index from 0 to 4\n"),
              std::string::npos)
        << o.err;
}

TEST_F(KelhostCliTest, TheJsonNamesWhoPostedShowedAndAsked)
{
    WriteTimePoints();
    kelWriteImage(kelTestImage({2, 2, 1}, {1}), Path("mask.mha"));
    // The count of -1 stops the nested TimePointArr, and GFRPlot then fails for lack of times, so
    // two errors are posted, the inner one first.
    const json j = Json(Kelhost({"run", "GFRPlot", "--sset", "m.csv", "--cube", "mask.mha", "--cube", "mask.mha",
                                 "--answer", "PingSaoNum=-1", "--json"}));
    EXPECT_EQ(j["errors"], json::parse(R"([{"algorithm": "TimePointArr", "text": "PingSaoNum must be 0 or more"},
        {"algorithm": "GFRPlot", "text": "no time points for the series set"}])"));
    ASSERT_EQ(j["prompts"].size(), 1u);
    // The outer values run through all fields in order, while fields gives each label its own part
    // and says whether it was answered.
    EXPECT_EQ(j["prompts"][0], json::parse(R"({"algorithm": "TimePointArr", "format": "PingSaoNum:%d\nInterval:%f",
        "values": [-1, 3], "fields": [{"label": "PingSaoNum", "values": [-1], "answered": true},
                                      {"label": "Interval", "values": [3], "answered": false}]})"));

    // A message box and a cube, from a plug-in that shows one and pushes one.
    const json probe = Json(Kelhost({"--plugins", KEL_PROBE_DIR, "run", "Probe", "--answer", "Level=-1", "--json"}));
    EXPECT_EQ(probe["messages"], json::parse(R"([{"algorithm": "Probe", "title": "Probe", "text": "Probe shown"}])"));
    EXPECT_EQ(probe["errors"], json::parse(R"([{"algorithm": "Probe", "text": "Level must not be negative"}])"));
    EXPECT_EQ(probe["prompts"][0]["algorithm"], "Probe");
    const json shape = Json(Kelhost({"--plugins", KEL_PROBE_DIR, "run", "Probe", "--out", "out", "--json"}));
    ASSERT_EQ(shape["results"].size(), 2u) << shape;
    // The rows are those of a quarter turn about the third axis. The matrix is not symmetric, so a
    // mix-up of rows and columns would show as [[0, 1, 0], [-1, 0, 0], [0, 0, 1]].
    EXPECT_EQ(shape["results"][1]["direction"], json::parse("[[0, -1, 0], [1, 0, 0], [0, 0, 1]]"));
    const Outcome text = Kelhost({"--plugins", KEL_PROBE_DIR, "run", "Probe", "--out", "out"});
    EXPECT_NE(text.out.find("direction 0 -1 0 1 0 0 0 0 1\n"), std::string::npos) << text.out;
}

TEST_F(KelhostCliTest, EveryCommandsHelpTellsTheRunOptions)
{
    for (const char* command : {"list", "describe", "run"}) {
        const Outcome o = Kelhost({command, "--help"});
        EXPECT_EQ(o.status, 0) << command;
        // A single list for the three commands, so the help of list and describe has to name the
        // run options too.
        for (const char* option : {"--sset FILE", "--cube FILE", "--array VALUES", "--answer LABEL=V", "--out DIR",
                                   "--interactive", "Exit status"})
            EXPECT_NE(o.out.find(option), std::string::npos) << command << " " << option << "\n" << o.out;
    }
    // With --json the help text is itself a value in the document, so standard output can still be
    // parsed.
    const json help = Json(Kelhost({"run", "--help", "--json"}));
    EXPECT_EQ(help["ok"], true);
    EXPECT_NE(help["help"].get<std::string>().find("--sset"), std::string::npos);
}

}  // namespace
