// Fixtures of the end-to-end tests: kelhost run as a process in a folder of
// the test's own, on files the test writes.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// How the child that runs kelhost is set up.
struct Child {
    std::string input;  // its standard input
    enum Output { File, DevFull, Closed } out = File;
    rlim_t fileLimit = RLIM_INFINITY;  // larger writes fail with EFBIG
    uid_t uid = 0;                     // 0: as the test runs (another: with group nogroup)
    std::string cwd;                   // empty: the test's folder
};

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

    // Starts kelhost; standard error goes to .stderr-PID, standard output to
    // .stdout-PID unless `child` says otherwise.
    pid_t Start(const std::vector<std::string>& args, const Child& child = {}) const
    {
        std::vector<char*> argv{const_cast<char*>(KELHOST_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string input = child.input.empty() ? "/dev/null" : Path(".stdin-" + std::to_string(inputs++));
        if (!child.input.empty()) WriteText(fs::path(input).filename().string(), child.input);
        const pid_t pid = fork();
        if (pid != 0) return pid;
        const std::string self = std::to_string(getpid());
        const int in = open(input.c_str(), O_RDONLY);
        const int e = open(Path(".stderr-" + self).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int o = -1;
        if (child.out == Child::File) o = open(Path(".stdout-" + self).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (child.out == Child::DevFull) o = open("/dev/full", O_WRONLY);
        if (in < 0 || e < 0 || (child.out != Child::Closed && o < 0)) _exit(127);
        fchmod(e, 0666);  // writable by another user the child may become
        if (o >= 0) fchmod(o, 0666);
        dup2(in, 0);
        dup2(e, 2);
        if (o >= 0) dup2(o, 1);
        else close(1);
        signal(SIGINT, SIG_DFL);  // a background job's shell may have left them ignored
        signal(SIGTERM, SIG_DFL);
        if (child.fileLimit != RLIM_INFINITY) {
            signal(SIGXFSZ, SIG_IGN);  // kept across exec: a write past the limit fails with EFBIG
            const rlimit limit{child.fileLimit, child.fileLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        if (child.uid != 0 && (setgid(65534) != 0 || setuid(child.uid) != 0)) _exit(127);
        if (chdir((child.cwd.empty() ? dir : child.cwd).c_str()) != 0) _exit(127);
        alarm(120);  // kept across exec: a hanging kelhost (once, on a FIFO) is ended, not waited for
        execv(argv[0], argv.data());
        _exit(127);
    }

    // Waits for it: the exit status (-1 when a signal ended it, `signal` says which) and what it printed.
    Outcome Wait(pid_t pid, int* signal = nullptr) const
    {
        int status = 0;
        waitpid(pid, &status, 0);
        if (signal) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        const std::string self = std::to_string(pid);
        Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(Path(".stdout-" + self)),
                  ReadFile(Path(".stderr-" + self))};
        fs::remove(Path(".stdout-" + self));
        fs::remove(Path(".stderr-" + self));
        return o;
    }

    // Runs kelhost in the test's folder with the given standard input.
    Outcome Kelhost(const std::vector<std::string>& args, const std::string& input = "") const
    {
        Child child;
        child.input = input;
        return Wait(Start(args, child));
    }

    static json Json(const Outcome& o)
    {
        json j = json::parse(o.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << o.out << o.err;
        return j;
    }

    std::string dir;

private:
    mutable int inputs = 0;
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
