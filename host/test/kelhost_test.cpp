// End-to-end: the kelhost program run as a process on files the test writes.
#include "kelhost_fixture.h"

namespace {

using namespace kelhosttest;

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
        EXPECT_NE(o.out.find("\"value\":" + c.printed), std::string::npos) << o.out;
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
    WriteText("gone.csv", "s0.mha,095940\ngone.mha,100000\n");
    WriteText("notime.csv", "s0.mha,095940\ns1.mha\n");
    WriteText("emptytime.csv", "s0.mha,\n");
    WriteText("colons.csv", "s0.mha,10:00:00\n");
    struct Case {
        std::vector<std::string> args;
        std::string word;  // the message on stderr names this
    };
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
    const json r = Run({"GFRCalculator", "--sset", "five.csv", "--array", "10,110,90,70,60", "--array",
                        "100,500,840,1100,1310", "--answer", "Time=0,3.9,6.5,9.2,12.0", "--answer", "T1=2",
                        "--answer", "T2=4"});
    ASSERT_EQ(r["results"].size(), 2u) << r;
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
    EXPECT_EQ(F(cir[0][1]), 1.3951294f);
    EXPECT_EQ(F(cir[1][1]), 19.951281f);
    EXPECT_EQ(F(cir[0][45]), 1.0717959e-06f);
    EXPECT_EQ(F(cir[1][45]), -20.0f);
}

}  // namespace
