// What the benchmarks share: the dynamic study they all run on, the plug-ins
// loaded as the host loads them, and the rates and ratios they report.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelAlgorithm.h"
#include "kelPayload.h"

namespace kelbench {

constexpr int kX = 256, kY = 256, kZ = 64, kSeries = 30;
constexpr size_t kFrameVoxels = size_t(kX) * kY * kZ;

// Frames of tissue-like densities with noise, and a kidney-sized ellipsoid
// mask (about 13 % of the voxels), made once before timing starts.
struct Study {
    std::vector<kelImage::Pointer> frames;
    kelImage::Pointer mask;
    size_t maskVoxels = 0;

    Study();
    // The frames as a series set variable (in memory, one second apart).
    kelVariable SeriesSet() const;
    kelVariable MaskCube() const;
};
const Study& TheStudy();

kelImage::Pointer NewImage(int x = kX, int y = kY, int z = kZ);

// The folder of the benchmark program, where the build puts every program and plug-in.
std::string ExecutableFolder();

// The algorithm of that name from a plug-in next to the benchmark program
// ("Densimod", "Renomod"); null, with the reason, when it cannot be had.
kelAlgorithm* PluginAlgorithm(const std::string& plugin, const std::string& name, std::string* why);

// Every benchmark reports its throughput as the counter "rate": `perIteration`
// units (voxels, samples, records...) per second of real time.
void SetRate(benchmark::State& state, double perIteration, const std::string& unit);

// A line of the summary after the run: rate(numerator) / rate(denominator),
// and whether it reaches the target. Benchmark names as reported
// ("BM_TDCalculator/real_time"). Another counter of the runs may stand for
// the rate, and the target may be a ceiling; a target of 0 is none.
struct Ratio {
    std::string numerator;
    std::string denominator;
    std::string label;
    double target;
    std::string counter = "rate";
    bool atMost = false;
};
// Called at static initialisation by each benchmark file; returns true.
bool AddRatios(const std::vector<Ratio>& ratios);

// The counters of every run, by benchmark name as reported.
class Counters {
public:
    // False when that run or counter is missing.
    bool Find(const std::string& run, const std::string& counter, double& value) const;
    std::map<std::string, std::map<std::string, double>> values;
};

// A line of the summary that is no ratio: a figure worked out from the
// counters, and the most it may be. `work` is false when a run is missing.
struct Bound {
    std::string label;
    std::string unit;
    std::function<bool(const Counters& counters, double& figure, double& limit)> work;
};
// Called at static initialisation by each benchmark file; returns true.
bool AddBounds(const std::vector<Bound>& bounds);

}  // namespace kelbench
