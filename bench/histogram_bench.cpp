// The masked histogram and the Otsu search. MaskHistogram as the host runs it
// on one frame of the study against the plain form (a range walk, then one
// bin search in the sparse histogram per masked voxel) and against a plain
// read of the image and mask. The threshold search over plain arrays against
// the same search through the histogram's lookups on 4,001 bins, and alone on
// 65,536 bins (ITK's own calculator takes minutes there and is left out).
// Rates: voxels of one frame, or pairs of thresholds, per second.
#include <itkOtsuMultipleThresholdsCalculator.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms.h"
#include "bench_support.h"
#include "curve_tools.h"
#include "kelHost.h"
#include "mask_histogram.h"
#include "parallel.h"
#include "test/histogram_literal.h"

namespace {

using namespace kelbench;

// One pass over the study's first frame and its mask.
bool RunOnce(kelAlgorithm& algorithm, size_t results, std::vector<kelVariable>& outputs)
{
    std::vector<kelVariable> inputs{kelMakeCube(TheStudy().frames[0]), TheStudy().MaskCube()};
    outputs.clear();
    return kelAlgorithmRunner::GetInstance()->Start(&algorithm, inputs, outputs) && outputs.size() == results;
}

void BM_MaskHistogram(benchmark::State& state)
{
    SetComputeThreads(1);
    MaskHistogram run;
    std::vector<kelVariable> outputs;
    // The run's matrix is the plain form's.
    const auto plain = literal::Rows(*literal::MaskHistogram(TheStudy().frames[0], TheStudy().mask));
    if (!RunOnce(run, 1, outputs) || (*outputs[0].TryData<kelMatrix>())[0]() != plain[0] ||
        (*outputs[0].TryData<kelMatrix>())[1]() != plain[1]) {
        state.SkipWithError("MaskHistogram differs from the plain form");
        return;
    }
    for (auto _ : state) {
        if (!RunOnce(run, 1, outputs)) {
            state.SkipWithError("MaskHistogram pushed nothing");
            return;
        }
    }
    SetComputeThreads(0);
    SetRate(state, double(kFrameVoxels), "voxels");
}

void BM_MaskHistogramPlain(benchmark::State& state)
{
    for (auto _ : state) {
        auto rows = literal::Rows(*literal::MaskHistogram(TheStudy().frames[0], TheStudy().mask));
        benchmark::DoNotOptimize(rows);
    }
    SetRate(state, double(kFrameVoxels), "voxels");
}

// Every short of the frame and of the mask, once.
void BM_PlainReadImageAndMask(benchmark::State& state)
{
    const short* p = TheStudy().frames[0]->GetBufferPointer();
    const short* m = TheStudy().mask->GetBufferPointer();
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t i = 0; i < kFrameVoxels; ++i) sum += p[i] + m[i];
        benchmark::DoNotOptimize(sum);
    }
    SetRate(state, double(kFrameVoxels), "voxels");
}

void BM_OtsuMultiSeg(benchmark::State& state)
{
    OtsuMultiSeg run;
    std::vector<kelVariable> outputs;
    for (auto _ : state) {
        if (!RunOnce(run, 4, outputs)) {
            state.SkipWithError("OtsuMultiSeg did not push its four results");
            return;
        }
    }
    SetRate(state, double(kFrameVoxels), "voxels");
}

// Three classes of tissue over `bins` values, every bin counted.
kelHistogram::Pointer TissueHistogram(int bins)
{
    const int lower = bins > 32768 ? -32768 : 0;
    kelHistogram::Pointer h = NewHistogram(lower, lower + bins - 1);
    for (int i = 0; i < bins; ++i) {
        const double x = double(i) / bins;
        const double f = 4000 * std::exp(-std::pow((x - 0.2) / 0.05, 2)) +
                         2500 * std::exp(-std::pow((x - 0.5) / 0.08, 2)) +
                         1500 * std::exp(-std::pow((x - 0.8) / 0.04, 2)) + 1;
        h->SetFrequency(static_cast<kelHistogram::InstanceIdentifier>(i), static_cast<uint64_t>(f));
    }
    return h;
}

double Pairs(int bins) { return double(bins - 1) * double(bins - 2) / 2.0; }

// Made once, when first asked for.
const kelHistogram::Pointer& Histogram(int bins)
{
    static const kelHistogram::Pointer h4001 = TissueHistogram(4001);
    if (bins == 4001) return h4001;
    static const kelHistogram::Pointer h65536 = TissueHistogram(65536);
    return h65536;
}

void Search(benchmark::State& state, int bins, int threads)
{
    const kelHistogram::Pointer& h = Histogram(bins);
    SetComputeThreads(threads);
    std::array<int, 2> t{};
    for (auto _ : state) {
        t = OtsuThresholds(*h);
        benchmark::DoNotOptimize(t);
    }
    SetComputeThreads(0);
    if (bins == 4001 && t != literal::Otsu(*h)) state.SkipWithError("the search differs from the plain one");
    state.SetLabel("thresholds " + std::to_string(t[0]) + " " + std::to_string(t[1]));
    SetRate(state, Pairs(bins), "pairs");
}

void BM_OtsuSearch4001_1Thread(benchmark::State& state) { Search(state, 4001, 1); }
void BM_OtsuSearch65536_1Thread(benchmark::State& state) { Search(state, 65536, 1); }
void BM_OtsuSearch65536_AllThreads(benchmark::State& state) { Search(state, 65536, 0); }

// The same search through the sparse histogram's lookups.
void BM_OtsuSparse4001(benchmark::State& state)
{
    for (auto _ : state) {
        auto t = literal::Otsu(*Histogram(4001));
        benchmark::DoNotOptimize(t);
    }
    SetRate(state, Pairs(4001), "pairs");
}

// ITK's own calculator, for comparison (it gives other thresholds).
void BM_OtsuItk4001(benchmark::State& state)
{
    using Calculator = itk::OtsuMultipleThresholdsCalculator<kelHistogram>;
    for (auto _ : state) {
        auto calculator = Calculator::New();
        calculator->SetNumberOfThresholds(2);
        calculator->SetInputHistogram(Histogram(4001));
        calculator->Compute();
        auto t = calculator->GetOutput();
        benchmark::DoNotOptimize(t);
    }
    SetRate(state, Pairs(4001), "pairs");
}

// A 30-sample curve smoothed over 200,000,001 samples per output.
void BM_CurveSmoothRadius100M(benchmark::State& state)
{
    kelHost::SetPromptHandler([](kelPrompt& prompt) { prompt.fields[0].values[0] = 100000000; });
    std::vector<float> curve;
    for (int i = 0; i < 30; ++i) curve.push_back(100.0f + 7.5f * float(i % 9));
    CurveSmooth run;
    for (auto _ : state) {
        std::vector<kelVariable> inputs{kelMakeArray(curve)}, outputs;
        if (!kelAlgorithmRunner::GetInstance()->Start(&run, inputs, outputs) || outputs.size() != 1) {
            state.SkipWithError("CurveSmooth pushed nothing");
            break;
        }
    }
    kelHost::SetPromptHandler(nullptr);
    kelHost::Prompts().clear();
    SetRate(state, 30.0 * 200000001.0, "additions");
}

BENCHMARK(BM_MaskHistogram)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaskHistogramPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadImageAndMask)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OtsuMultiSeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OtsuSearch4001_1Thread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OtsuSparse4001)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OtsuItk4001)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OtsuSearch65536_1Thread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OtsuSearch65536_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurveSmoothRadius100M)->Unit(benchmark::kMicrosecond)->UseRealTime();

const bool ratios = AddRatios({
    {"BM_MaskHistogram/real_time", "BM_MaskHistogramPlain/real_time", "MaskHistogram / plain per-voxel form", 5.0},
    {"BM_MaskHistogram/real_time", "BM_PlainReadImageAndMask/real_time",
     "MaskHistogram / plain read of image and mask", 0.25},
    {"BM_OtsuSearch4001_1Thread/real_time", "BM_OtsuSparse4001/iterations:2/real_time",
     "Otsu search, arrays / sparse lookups, 4001 bins", 5.0},
});

}  // namespace
