// Reading what the command line names: the text inputs (manifests, @FILE
// arrays) through kelhost.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kelhost_fixture.h"

namespace {

using namespace kelhosttest;

class KelhostInputsTest : public KelhostRunsTest {
protected:
    // kelhost, stopped by an alarm if it hangs (as it once did on a FIFO).
    Outcome Bounded(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all{KELHOST_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string out = Path(".bounded-out"), err = Path(".bounded-err");
        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(127);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            alarm(60);  // kept across exec: a hanging kelhost is ended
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

    // Exit 2, with every text in the message.
    void ExpectRefused(const std::vector<std::string>& args, const std::vector<std::string>& texts) const
    {
        const Outcome o = Bounded(args);
        EXPECT_EQ(o.status, 2) << o.out << o.err;
        for (const std::string& text : texts) EXPECT_NE(o.err.find(text), std::string::npos) << o.err;
    }
    void ExpectRefused(const std::vector<std::string>& args, const std::string& text) const
    {
        ExpectRefused(args, std::vector<std::string>{text});
    }
};

TEST_F(KelhostInputsTest, FifosAreRefusedWithoutWaiting)
{
    WriteTimePoints();
    for (const char* name : {"pipe.csv", "pipe.txt"}) ASSERT_EQ(mkfifo(Path(name).c_str(), 0600), 0);
    const std::string fifo = "is not a regular file (a FIFO)";
    ExpectRefused({"run", "TimePointArr", "--sset", "pipe.csv"}, "--sset pipe.csv: " + fifo);
    ExpectRefused({"run", "ArrayCombine", "--array", "@pipe.txt"}, "--array @pipe.txt: " + fifo);
}

TEST_F(KelhostInputsTest, ByteOrderMarksAreSkippedAndNulBytesRefused)
{
    WriteTimePoints();
    const json plain = Run({"TimePointArr", "--sset", "m.csv"});
    WriteText("bom.csv", "\xEF\xBB\xBF" + ReadFile(Path("m.csv")).substr(std::string("# image,time\n\n").size()));
    EXPECT_EQ(Run({"TimePointArr", "--sset", "bom.csv"})["results"], plain["results"]);

    WriteText("bom.txt", "\xEF\xBB\xBF" "1,2\n3");
    EXPECT_EQ(Run({"ArrayCombine", "--array", "@bom.txt"})["results"][0]["value"], json::parse("[[1, 2, 3]]"));

    WriteText("nul.csv", std::string("s0.mha\0.junk,095940\n", 20));
    ExpectRefused({"run", "TimePointArr", "--sset", "nul.csv"}, "nul.csv:1: holds a NUL byte");
}

TEST_F(KelhostInputsTest, NumbersBeyondTheirTypeAreOutOfRange)
{
    WriteTimePoints();
    WriteText("big.txt", "1\n1e39\n");
    ExpectRefused({"run", "ArrayCombine", "--array", "1,1e39"}, "--array 1,1e39: \"1e39\" is out of range");
    ExpectRefused({"run", "ArrayCombine", "--array", "@big.txt"}, "--array @big.txt: \"1e39\" is out of range");
    ExpectRefused({"run", "TimePointArr", "--sset", "m.csv", "--answer", "Interval=1e400"},
                  "--answer Interval=1e400: \"1e400\" is out of range");
    ExpectRefused({"run", "ArrayCombine", "--array", "1,x"}, "\"x\" is not a number");
}

TEST_F(KelhostInputsTest, LongNamesAreShortenedInMessages)
{
    // An argument may be at most 128 KiB.
    const std::string longName = std::string(100000, 'a') + ".nii";
    const std::vector<std::vector<std::string>> commands = {
        {"run", "TDCalculator", "--sset", longName, "--cube", "x.nii"},
        {"run", "ArrayCombine", "--array", "@" + longName},
        {"run", "ArrayCombine", "--array", "1," + std::string(100000, '7') + "x"},
    };
    for (const auto& args : commands) {
        const Outcome o = Bounded(args);
        EXPECT_EQ(o.status, 2) << o.err.substr(0, 500);
        EXPECT_LT(o.err.size(), 2000u) << o.err.substr(0, 500);
        EXPECT_NE(o.err.find(" bytes)"), std::string::npos) << o.err.substr(0, 500);
    }
}

}  // namespace
