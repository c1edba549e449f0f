// End-to-end: the kelhost program run as a process on files the test writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelHost.h"
#include "kelTestHost.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class KelhostCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kelhost-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Path(const std::string& name) const { return dir + "/" + name; }
    void WriteText(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }

    // Six 2x2x1 series s0.mha.. with the worked example's times, listed in m.csv.
    void WriteTimePoints() const
    {
        const char* times[] = {"095940", "100000", "100000", "100000", "100010", "100030.5"};
        std::string manifest = "# image,time\n\n";
        for (int i = 0; i < 6; ++i) {
            const std::string image = "s" + std::to_string(i) + ".mha";
            kelWriteImage(kelTestImage({2, 2, 1}, {static_cast<short>(i)}), Path(image));
            manifest += image + "," + times[i] + "\n";
        }
        WriteText("m.csv", manifest);
    }

    // Runs kelhost in the test's folder; stdin is empty.
    Outcome Kelhost(const std::vector<std::string>& args) const
    {
        std::vector<char*> argv{const_cast<char*>(KELHOST_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string out = Path(".stdout"), err = Path(".stderr");
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(127);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
        fs::remove(out);
        fs::remove(err);
        return outcome;
    }

    static json Json(const Outcome& o)
    {
        json j = json::parse(o.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << o.out << o.err;
        return j;
    }

    std::string dir;
};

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

TEST_F(KelhostCliTest, PlainTextListsResultsAndWarnsOfUnaskedAnswers)
{
    WriteTimePoints();
    const Outcome o = Kelhost({"run", "TimePointArr", "--sset", "m.csv", "--answer", "Nope=1"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("Ret (DARR): 0 0 3 6 10 30\n"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("no prompt asked for Nope"), std::string::npos) << o.err;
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

}  // namespace
