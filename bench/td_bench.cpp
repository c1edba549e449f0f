// The masked sum of the study, four ways on the same frames: TDCalculator as
// the host runs it (the Densimod plug-in through the runner), ITK's
// LabelStatisticsImageFilter on one thread and on all threads, and a plain
// read of the image and mask bytes (the memory-bandwidth floor). Rates are
// voxels per second, one voxel being one voxel of one series.
#include <algorithm>
#include <cstdint>
#include <thread>

#include <itkLabelStatisticsImageFilter.h>
#include <itkMultiThreader.h>

#include "bench_support.h"

namespace {

using namespace kelbench;

constexpr double kVoxels = double(kFrameVoxels) * kSeries;

void BM_TDCalculator(benchmark::State& state)
{
    std::string why;
    kelAlgorithm* algorithm = PluginAlgorithm("Densimod", "TDCalculator", &why);
    if (algorithm == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const kelVariable sset = TheStudy().SeriesSet();
    const kelVariable mask = TheStudy().MaskCube();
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
        float last = (*curve)[kSeries - 1];
        benchmark::DoNotOptimize(last);
    }
    SetRate(state, kVoxels, "voxels");
}

void Itk(benchmark::State& state, int threads)
{
    const Study& study = TheStudy();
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
    SetRate(state, kVoxels, "voxels");
}

void BM_ItkLabelStatistics_1Thread(benchmark::State& state) { Itk(state, 1); }

void BM_ItkLabelStatistics_AllThreads(benchmark::State& state)
{
    Itk(state, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

// Every short of each frame and of the mask, once per frame: what any masked
// sum must at least read.
void BM_PlainReadWithMask(benchmark::State& state)
{
    const Study& study = TheStudy();
    for (auto _ : state) {
        int64_t total = 0;
        for (auto& frame : study.frames) {
            const short* p = frame->GetBufferPointer();
            const short* m = study.mask->GetBufferPointer();
            int64_t sum = 0;
            for (size_t i = 0; i < kFrameVoxels; ++i) sum += p[i] + m[i];
            total += sum;
        }
        benchmark::DoNotOptimize(total);
    }
    SetRate(state, kVoxels, "voxels");
}

BENCHMARK(BM_TDCalculator)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ItkLabelStatistics_1Thread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ItkLabelStatistics_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadWithMask)->Unit(benchmark::kMillisecond)->UseRealTime();

const bool ratios = AddRatios({
    {"BM_TDCalculator/real_time", "BM_ItkLabelStatistics_1Thread/real_time", "TDCalculator / ITK, one thread", 5.0},
    {"BM_TDCalculator/real_time", "BM_ItkLabelStatistics_AllThreads/real_time", "TDCalculator / ITK, all threads",
     1.5},
    {"BM_TDCalculator/real_time", "BM_PlainReadWithMask/real_time", "TDCalculator / plain read of image and mask",
     0.25},
});

}  // namespace
