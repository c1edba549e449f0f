// kel_bench: every benchmark of the project in one program, on one study.
// After the runs it prints the rates of the runs against their references.
#include "bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>

#include "kelHost.h"

namespace kelbench {

// Allocate() is not asked to clear the voxels, so a caller must write every one before reading
// any.
kelImage::Pointer NewImage(int x, int y, int z)
{
    auto image = kelImage::New();
    kelImage::RegionType region;
    region.SetSize(0, static_cast<kelImage::SizeValueType>(x));
    region.SetSize(1, static_cast<kelImage::SizeValueType>(y));
    region.SetSize(2, static_cast<kelImage::SizeValueType>(z));
    image->SetRegions(region);
    image->Allocate();
    return image;
}

Study::Study()
{
    mask = NewImage();
    short* m = mask->GetBufferPointer();
    size_t i = 0;
    for (int z = 0; z < kZ; ++z)
        for (int y = 0; y < kY; ++y)
            for (int x = 0; x < kX; ++x, ++i) {
                // Centre (150, 140, 32) and half axes 70, 60 and 30 keep the ellipsoid inside the
                // 256 x 256 x 64 grid: x runs from 80 to 220, y from 80 to 200, z from 2 to 62.
                // KMeansStudy computes its depth from the same six numbers, so both places must
                // change together.
                const double dx = (x - 150.0) / 70.0, dy = (y - 140.0) / 60.0, dz = (z - 32.0) / 30.0;
                m[i] = dx * dx + dy * dy + dz * dz <= 1.0 ? 1 : 0;
                maskVoxels += static_cast<size_t>(m[i]);
            }
    // The fixed seed and the fixed order of draws, series by series and voxel by voxel, give the
    // same noise on every run, which keeps rates comparable.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-8, 8);
    for (int s = 0; s < kSeries; ++s) {
        auto frame = NewImage();
        short* p = frame->GetBufferPointer();
        const int enhancement = 5 * s;
        // Here i has counted every voxel of the mask. Inside it the level climbs from 40 in series
        // 0 to 40 + 145 = 185 in series 29, outside it stays at -20, and each voxel gets up to 8
        // either way.
        for (size_t k = 0; k < i; ++k) p[k] = static_cast<short>((m[k] ? 40 + enhancement : -20) + noise(rng));
        frames.push_back(frame);
    }
}

kelVariable Study::SeriesSet() const
{
    kelSeriesSet set;
    for (int s = 0; s < kSeries; ++s)
        set.push_back(kelHost::MakeSeries(frames[static_cast<size_t>(s)], kelTime(10, 0, s)));
    return kelMakeSeriesSet(set);
}

kelVariable Study::MaskCube() const { return kelMakeCube(mask); }

const Study& TheStudy()
{
    static Study study;
    return study;
}

namespace {

std::vector<Ratio>& Ratios()
{
    // A local static is built on first use, so AddRatios() finds a live vector whichever benchmark
    // file is initialised first. Bounds() relies on the same.
    static std::vector<Ratio> ratios;
    return ratios;
}

std::vector<Bound>& Bounds()
{
    static std::vector<Bound> bounds;
    return bounds;
}

// Console output, then the ratios of the runs named in Ratios() and the bounds.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // With repetitions the mean, reported after the single runs, stands.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            auto it = run.counters.find("rate");
            if (run.error_occurred || it == run.counters.end()) continue;
            // Median and deviation rows carry the same run_name as the mean, so letting them
            // through would overwrite it.
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean") {
                rates[run.run_name.str()] = it->second.value;
                units[run.run_name.str()] = run.report_label;  // SetRate's unit
                for (const auto& [name, counter] : run.counters)
                    counters.values[run.run_name.str()][name] = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintSummary() const
    {
        const Study& study = TheStudy();
        std::printf("\nStudy: %d series of %d x %d x %d voxels, mask %.1f %% of the voxels\n", kSeries, kX, kY, kZ,
                    100.0 * double(study.maskVoxels) / double(kFrameVoxels));
        for (const auto& [name, rate] : rates) {
            // at() cannot throw: ReportRuns fills rates and units together under the same key.
            std::printf("  %-52s %10.4g %s/s\n", name.c_str(), rate, units.at(name).c_str());
        }
        std::printf("\n");
        for (const Ratio& r : Ratios()) {
            double num = 0.0, den = 0.0;
            // A run that was filtered out or failed has no counters, so its line is dropped
            // instead of being shown as missed. The zero test guards the division.
            if (!counters.Find(r.numerator, r.counter, num) || !counters.Find(r.denominator, r.counter, den) ||
                den == 0.0)
                continue;
            const double ratio = num / den;
            if (r.target == 0.0) {
                std::printf("%-60s %8.3fx\n", r.label.c_str(), ratio);
                continue;
            }
            // With rates of 50 and 10 the ratio is 5: a target of 5 is met as a floor and also as
            // a ceiling, since both comparisons include equality.
            const bool met = r.atMost ? ratio <= r.target : ratio >= r.target;
            std::printf("%-60s %8.3fx  (target %s %.3gx: %s)\n", r.label.c_str(), ratio, r.atMost ? "<=" : ">=",
                        r.target, met ? "met" : "MISSED");
        }
        for (const Bound& b : Bounds()) {
            double figure = 0.0, limit = 0.0;
            if (!b.work(counters, figure, limit)) continue;
            std::printf("%-60s %10.0f %s  (limit <= %.0f: %s)\n", b.label.c_str(), figure, b.unit.c_str(), limit,
                        figure <= limit ? "met" : "MISSED");
        }
    }

private:
    std::map<std::string, double> rates;
    std::map<std::string, std::string> units;
    Counters counters;
};

}  // namespace

std::string ExecutableFolder()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    // readlink() adds no terminating zero, so the string is built from the returned length.
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.find_last_of('/'));
}

kelAlgorithm* PluginAlgorithm(const std::string& plugin, const std::string& name, std::string* why)
{
    kelHostRegistry& registry = kelHostRegistry::Shared();
    // Asking the registry first means a plug-in is loaded only when the name is still unknown.
    if (kelAlgorithm* a = registry.GetAlgorithmByName(QString::fromStdString(name))) return a;
    if (!registry.LoadPlugin(ExecutableFolder() + "/" + plugin + ".so", why)) return nullptr;
    kelAlgorithm* a = registry.GetAlgorithmByName(QString::fromStdString(name));
    if (a == nullptr && why) *why = name + " is not registered by " + plugin;
    return a;
}

void SetRate(benchmark::State& state, double perIteration, const std::string& unit)
{
    // The library multiplies the value by the iterations and divides by the time: 4,194,304 voxels
    // over 100 iterations in 2 s give about 2.1e8 per second.
    state.counters["rate"] = benchmark::Counter(perIteration, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(unit);
}

bool AddRatios(const std::vector<Ratio>& ratios)
{
    Ratios().insert(Ratios().end(), ratios.begin(), ratios.end());
    // The result lets a namespace-scope constant make this call in its initialiser.
    return true;
}

bool Counters::Find(const std::string& run, const std::string& counter, double& value) const
{
    const auto r = values.find(run);
    if (r == values.end()) return false;
    const auto c = r->second.find(counter);
    if (c == r->second.end()) return false;
    // Written only on success; after false the caller's value is unchanged.
    value = c->second;
    return true;
}

bool AddBounds(const std::vector<Bound>& bounds)
{
    Bounds().insert(Bounds().end(), bounds.begin(), bounds.end());
    return true;
}

}  // namespace kelbench

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize() has removed the flags it knows from argv, so whatever is left is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    kelbench::TheStudy();  // made before timing starts
    kelbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the runs, which fill the reporter's maps. A missed target shows only in the
    // text; the exit status stays 0.
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
