// kelhost itself, as a user runs it, on the synthetic study written to disk
// by kel_synth_study (.nii frames and .nii.gz frames): the wall time of each
// run and the peak memory of its process. Rates are runs per second.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kelHost.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kelbench;

struct Outcome {
    bool ok = false;
    double seconds = 0.0;
    double peakKiB = 0.0;
};

// Runs a program with its output to /dev/null. The rusage of a process
// started from this one would report this one's size (a spawned child
// starts as a copy of it), so the peak comes from GNU time, whose own child
// starts small.
Outcome Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& peakFile = "")
{
    std::vector<std::string> all;
    if (!peakFile.empty()) all = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
    all.push_back(program[0] == '/' ? program : ExecutableFolder() + "/" + program);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return outcome;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return outcome;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!peakFile.empty()) {
        std::ifstream in(peakFile);
        outcome.ok = outcome.ok && (in >> outcome.peakKiB);
    }
    return outcome;
}

// The study on disk, written once: the same frames as .nii and as .nii.gz,
// and a manifest of the first series alone for the memory of a one-series run.
struct DiskStudy {
    std::string folder, plain, packed;
    bool ok = false;

    DiskStudy()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kel-bench-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) return;
        folder = pattern;
        plain = folder + "/nii";
        packed = folder + "/gz";
        const std::string size = std::to_string(kX) + "," + std::to_string(kY) + "," + std::to_string(kZ);
        for (const std::string& out : {plain, packed}) {
            std::vector<std::string> args{"--size", size, "--series", std::to_string(kSeries), out};
            if (out == packed) args.insert(args.begin(), "--gz");
            if (!Spawn("kel_synth_study", args).ok) return;
        }
        std::ifstream manifest(plain + "/manifest.csv");
        std::string line;
        while (std::getline(manifest, line) && (line.empty() || line[0] == '#')) {
        }
        std::ofstream(plain + "/one.csv") << line << "\n";
        ok = true;
    }
    ~DiskStudy()
    {
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }
};

const DiskStudy& TheDiskStudy()
{
    static DiskStudy study;
    return study;
}

void Kelhost(benchmark::State& state, const std::string& algorithm, bool gz, const std::string& manifest)
{
    const DiskStudy& study = TheDiskStudy();
    if (!study.ok) {
        state.SkipWithError("kel_synth_study could not write the study");
        return;
    }
    const std::string& folder = gz ? study.packed : study.plain;
    std::vector<std::string> args{"run", algorithm, "--sset", folder + "/" + manifest};
    if (algorithm == "TDCalculator") args.insert(args.end(), {"--cube", folder + "/kidney.nii"});
    else args.insert(args.end(), {"--out", study.folder + "/maps"});
    double peak = 0.0;
    for (auto _ : state) {
        const Outcome o = Spawn("kelhost", args, study.folder + "/peak.txt");
        if (!o.ok) {
            state.SkipWithError(("kelhost run " + algorithm + " failed").c_str());
            return;
        }
        state.SetIterationTime(o.seconds);
        peak = std::max(peak, o.peakKiB);
    }
    state.counters["peak_KiB"] = peak;
    SetRate(state, 1.0, "runs");
}

void BM_KelhostTDCalculatorNii(benchmark::State& s) { Kelhost(s, "TDCalculator", false, "manifest.csv"); }
void BM_KelhostTDCalculatorGz(benchmark::State& s) { Kelhost(s, "TDCalculator", true, "manifest.csv"); }
void BM_KelhostTDCalculatorOneSeries(benchmark::State& s) { Kelhost(s, "TDCalculator", false, "one.csv"); }
void BM_KelhostPeakImageNii(benchmark::State& s) { Kelhost(s, "PeakImage", false, "manifest.csv"); }
void BM_KelhostPeakImageGz(benchmark::State& s) { Kelhost(s, "PeakImage", true, "manifest.csv"); }

// A run takes a good part of a second at most: a few of each are enough.
BENCHMARK(BM_KelhostTDCalculatorNii)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KelhostTDCalculatorGz)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KelhostTDCalculatorOneSeries)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KelhostPeakImageNii)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KelhostPeakImageGz)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

constexpr double kFrameKiB = double(kFrameVoxels) * sizeof(short) / 1024.0;

const bool kRatios = AddRatios({
    {"BM_KelhostPeakImageNii/iterations:4/manual_time", "BM_KelhostTDCalculatorNii/iterations:4/manual_time",
     "kelhost PeakImage / TDCalculator, .nii frames (runs/s)", 0.5},
    {"BM_KelhostTDCalculatorGz/iterations:4/manual_time", "BM_KelhostTDCalculatorNii/iterations:4/manual_time",
     "kelhost TDCalculator, .nii.gz / .nii frames (runs/s)", 0.5},
});

// TDCalculator's peak memory over a one-series run: within the read-ahead
// bound and two frames.
bool OverOneSeries(const Counters& c, const std::string& run, double& figure, double& limit)
{
    double peak = 0.0, one = 0.0;
    if (!c.Find("BM_Kelhost" + run + "/iterations:4/manual_time", "peak_KiB", peak) ||
        !c.Find("BM_KelhostTDCalculatorOneSeries/iterations:4/manual_time", "peak_KiB", one))
        return false;
    figure = peak - one;
    limit = double(kelReadAheadBound) / 1024.0 + 2 * kFrameKiB;
    return true;
}

// A map holds every frame: within them and two more.
const bool kBounds = AddBounds({
    {"kelhost TDCalculator, .nii frames, memory over a one-series run", "KiB",
     [](const Counters& c, double& figure, double& limit) { return OverOneSeries(c, "TDCalculatorNii", figure, limit); }},
    {"kelhost TDCalculator, .nii.gz frames, memory over a one-series run", "KiB",
     [](const Counters& c, double& figure, double& limit) { return OverOneSeries(c, "TDCalculatorGz", figure, limit); }},
    {"kelhost PeakImage, memory over a one-series run", "KiB",
     [](const Counters& c, double& figure, double& limit) {
         double map = 0.0, one = 0.0;
         if (!c.Find("BM_KelhostPeakImageNii/iterations:4/manual_time", "peak_KiB", map) ||
             !c.Find("BM_KelhostTDCalculatorOneSeries/iterations:4/manual_time", "peak_KiB", one))
             return false;
         figure = map - one;
         limit = (kSeries + 2) * kFrameKiB;
         return true;
     }},
});

}  // namespace
