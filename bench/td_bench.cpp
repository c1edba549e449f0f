// kel_bench: the masked sum of a dynamic study, computed four ways on the same
// frames: TDCalculator as the host runs it (the Densimod plug-in through the
// runner), ITK's LabelStatisticsImageFilter on one thread and on all threads,
// and a plain read of the image and mask bytes (the memory-bandwidth floor).
// Rates are voxels per second, one voxel being one voxel of one series.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <itkLabelStatisticsImageFilter.h>
#include <itkMultiThreader.h>

#include "kelAlgorithm.h"
#include "kelSeriesManager.h"
#include "kelVariable.h"

namespace {

constexpr int kX = 256, kY = 256, kZ = 64, kSeries = 30;
constexpr double kVoxels = double(kX) * kY * kZ * kSeries;

kelImage::Pointer NewImage()
{
    auto image = kelImage::New();
    kelImage::RegionType region;
    region.SetSize(0, kX);
    region.SetSize(1, kY);
    region.SetSize(2, kZ);
    image->SetRegions(region);
    image->Allocate();
    return image;
}

// Frames of tissue-like densities with noise, and a kidney-sized ellipsoid
// mask (about 13 % of the voxels), made once.
struct Study {
    std::vector<kelImage::Pointer> frames;
    kelImage::Pointer mask;
    size_t maskVoxels = 0;

    Study()
    {
        mask = NewImage();
        short* m = mask->GetBufferPointer();
        size_t i = 0;
        for (int z = 0; z < kZ; ++z)
            for (int y = 0; y < kY; ++y)
                for (int x = 0; x < kX; ++x, ++i) {
                    const double dx = (x - 150.0) / 70.0, dy = (y - 140.0) / 60.0, dz = (z - 32.0) / 30.0;
                    m[i] = dx * dx + dy * dy + dz * dz <= 1.0 ? 1 : 0;
                    maskVoxels += static_cast<size_t>(m[i]);
                }
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> noise(-8, 8);
        for (int s = 0; s < kSeries; ++s) {
            auto frame = NewImage();
            short* p = frame->GetBufferPointer();
            const int enhancement = 5 * s;
            for (size_t k = 0; k < i; ++k) p[k] = static_cast<short>((m[k] ? 40 + enhancement : -20) + noise(rng));
            frames.push_back(frame);
        }
    }
};

Study& TheStudy()
{
    static Study study;
    return study;
}

std::string ExecutableFolder()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.find_last_of('/'));
}

kelAlgorithm* TdCalculator()
{
    static kelAlgorithm* algorithm = [] {
        std::string why;
        if (!kelAlgorithmManager::GetInstance()->LoadPlugin(ExecutableFolder() + "/Densimod.so", &why))
            throw std::runtime_error(why);
        return kelAlgorithmManager::GetInstance()->GetAlgorithmByName("TDCalculator");
    }();
    return algorithm;
}

void SetRate(benchmark::State& state)
{
    state.counters["voxels"] = benchmark::Counter(kVoxels, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TDCalculator(benchmark::State& state)
{
    Study& study = TheStudy();
    kelAlgorithm* algorithm = nullptr;
    try {
        algorithm = TdCalculator();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    if (algorithm == nullptr) {
        state.SkipWithError("TDCalculator is not registered");
        return;
    }
    kelSeriesSet set;
    for (int s = 0; s < kSeries; ++s)
        set.push_back(kelSeriesManager::MakeSeries(study.frames[static_cast<size_t>(s)], kelTime(10, 0, s)));
    const kelVariable sset = kelMakeSeriesSet(set);
    const kelVariable mask = kelMakeCube(study.mask);
    float last = 0.0f;
    for (auto _ : state) {
        std::vector<kelVariable> inputs{sset, mask}, outputs;
        if (!kelAlgorithmRunner::GetInstance()->Start(algorithm, inputs, outputs) || outputs.empty()) {
            state.SkipWithError("TDCalculator pushed nothing");
            return;
        }
        auto* curve = outputs[0].TryData<kelArray>();
        if (curve == nullptr || curve->size() != kSeries) {
            state.SkipWithError("TDCalculator gave no curve of one value per series");
            return;
        }
        last = (*curve)[kSeries - 1];
        benchmark::DoNotOptimize(last);
    }
    SetRate(state);
}

void Itk(benchmark::State& state, int threads)
{
    Study& study = TheStudy();
    itk::MultiThreader::SetGlobalDefaultNumberOfThreads(threads);
    using Filter = itk::LabelStatisticsImageFilter<kelImage, kelImage>;
    for (auto _ : state) {
        for (auto& frame : study.frames) {
            auto filter = Filter::New();
            filter->SetNumberOfThreads(threads);
            filter->SetInput(frame);
            filter->SetLabelInput(study.mask);
            filter->Update();
            double sum = filter->GetSum(1);
            benchmark::DoNotOptimize(sum);
        }
    }
    SetRate(state);
}

void BM_ItkLabelStatistics_1Thread(benchmark::State& state) { Itk(state, 1); }

void BM_ItkLabelStatistics_AllThreads(benchmark::State& state)
{
    Itk(state, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

// Every short of each frame and of the mask, once per frame: what any masked
// sum must at least read.
void BM_PlainRead(benchmark::State& state)
{
    Study& study = TheStudy();
    const size_t n = size_t(kX) * kY * kZ;
    for (auto _ : state) {
        int64_t total = 0;
        for (auto& frame : study.frames) {
            const short* p = frame->GetBufferPointer();
            const short* m = study.mask->GetBufferPointer();
            int64_t sum = 0;
            for (size_t i = 0; i < n; ++i) sum += p[i] + m[i];
            total += sum;
        }
        benchmark::DoNotOptimize(total);
    }
    SetRate(state);
}

BENCHMARK(BM_TDCalculator)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ItkLabelStatistics_1Thread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ItkLabelStatistics_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Console output plus the ratios of TDCalculator to the others.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // With repetitions the mean, reported after the single runs, stands.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            auto it = run.counters.find("voxels");
            if (run.error_occurred || it == run.counters.end()) continue;
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean")
                rates[run.run_name.str()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const
    {
        auto rate = [this](const char* name) {
            auto it = rates.find(name);
            return it == rates.end() ? 0.0 : it->second;
        };
        const double td = rate("BM_TDCalculator/real_time");
        if (td == 0.0) return;
        const struct {
            const char* name;
            const char* label;
            double target;
        } rows[] = {
            {"BM_ItkLabelStatistics_1Thread/real_time", "ITK, one thread", 5.0},
            {"BM_ItkLabelStatistics_AllThreads/real_time", "ITK, all threads", 1.5},
            {"BM_PlainRead/real_time", "plain read", 0.25},
        };
        std::printf("\nTDCalculator: %.3g voxels/s (mask %.1f %% of %d x %d x %d, %d series)\n", td,
                    100.0 * TheStudy().maskVoxels / (double(kX) * kY * kZ), kX, kY, kZ, kSeries);
        for (const auto& r : rows) {
            const double other = rate(r.name);
            if (other == 0.0) continue;
            std::printf("TDCalculator / %-17s %7.2fx  (target >= %.2fx: %s)\n", r.label, td / other, r.target,
                        td / other >= r.target ? "met" : "missed");
        }
    }

private:
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TheStudy();  // made before timing starts
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
