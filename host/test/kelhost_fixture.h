// Fixtures of the end-to-end tests: kelhost run as a process in a folder of
// the test's own, on files the test writes.
#pragma once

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

namespace kelhosttest {

namespace fs = std::filesystem;
using nlohmann::json;


struct Outcome {
    int status;
    std::string out;
    std::string err;
};

inline std::string ReadFile(const std::string& path)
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

    // Runs kelhost in the test's folder with the given standard input.
    Outcome Kelhost(const std::vector<std::string>& args, const std::string& input = "") const
    {
        WriteText(".stdin", input);
        std::vector<char*> argv{const_cast<char*>(KELHOST_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string out = Path(".stdout"), err = Path(".stderr");
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open(Path(".stdin").c_str(), O_RDONLY);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(127);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            alarm(120);  // kept across exec: a hanging kelhost (once, on a FIFO) is ended, not waited for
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

// ---- the runs' worked examples, end to end ----

// A result's float as the run pushed it: the JSON number reads back as that float.
inline float F(const json& v) { return static_cast<float>(v.get<double>()); }

class KelhostRunsTest : public KelhostCliTest {
protected:
    // Series of images written to files, listed in NAME with times 10:00:00, 10:00:01, ... (up to 60)
    void WriteSeries(const std::string& manifest, const std::vector<std::vector<short>>& frames,
                     const std::vector<int>& size) const
    {
        std::string text;
        for (size_t i = 0; i < frames.size(); ++i) {
            const std::string image = manifest + std::to_string(i) + ".nii.gz";
            kelWriteImage(kelTestImage(size, frames[i]), Path(image));
            text += image + ",1000" + (i < 10 ? "0" : "") + std::to_string(i) + "\n";
        }
        WriteText(manifest, text);
    }

    json Run(const std::vector<std::string>& args, int status = 0) const
    {
        std::vector<std::string> all{"run"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("--json");
        const Outcome o = Kelhost(all);
        EXPECT_EQ(o.status, status) << o.out << o.err;
        return Json(o);
    }
};

}  // namespace kelhosttest
