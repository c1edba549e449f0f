// The six voxel curve maps on the study: each run as the host starts it, on
// one thread and on all threads; the plain walk (a region iterator per frame,
// a new curve and a virtual call per voxel) for PeakImage and DiffImage; and a
// plain read of every frame, the memory floor. Rates are samples per second,
// one sample being one voxel of one series.
#include <QApplication>

#include <cstdint>
#include <cstdlib>

#include "algorithms.h"
#include "bench_support.h"
#include "curve_maps.h"
#include "kelHost.h"
#include "parallel.h"
#include "test/curve_maps_literal.h"

namespace {

using namespace kelbench;

constexpr double kSamples = double(kFrameVoxels) * kSeries;

// The shared run shows a message box; the host accepts it at once.
void EnsureApplication()
{
    if (QApplication::instance() != nullptr) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "kel_bench";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives for the whole program
    kelHost::InstallMessageBoxRecorder();
}

template <class Algorithm> void RunMap(benchmark::State& state, int threads, bool wide = true)
{
    EnsureApplication();
    Algorithm algorithm;
    const kelVariable sset = TheStudy().SeriesSet();
    SetComputeThreads(threads);
    UseWideMapKernels(wide);
    for (auto _ : state) {
        std::vector<kelVariable> inputs{sset}, outputs;
        if (!kelAlgorithmRunner::GetInstance()->Start(&algorithm, inputs, outputs) || outputs.size() != 1) {
            state.SkipWithError("the map run pushed nothing");
            break;
        }
        kelCube* cube = outputs[0].TryData<kelCube>();
        short corner = cube && cube->obj ? cube->obj->GetBufferPointer()[0] : 0;
        benchmark::DoNotOptimize(corner);
        kelHost::Messages().clear();
    }
    SetComputeThreads(0);
    UseWideMapKernels(true);
    SetRate(state, kSamples, "samples");
}

template <class Algorithm> void BM_Map_1Thread(benchmark::State& state) { RunMap<Algorithm>(state, 1); }
// The kernels built for the baseline processor, where the wide ones would run.
template <class Algorithm> void BM_Map_1ThreadBaseline(benchmark::State& state)
{
    if (!WideMapKernelsAvailable()) {
        state.SkipWithError("no wide kernels on this processor: the one-thread run is the baseline");
        return;
    }
    RunMap<Algorithm>(state, 1, false);
}
template <class Algorithm> void BM_Map_AllThreads(benchmark::State& state) { RunMap<Algorithm>(state, 0); }

template <class Algorithm> void BM_LiteralMap(benchmark::State& state)
{
    Algorithm algorithm;
    CubeTimeSequence* map = &algorithm;
    benchmark::DoNotOptimize(map);  // CurveValue stays a virtual call
    for (auto _ : state) {
        kelImage::Pointer output = curvemaps::LiteralMap(*map, TheStudy().frames);
        short corner = output->GetBufferPointer()[0];
        benchmark::DoNotOptimize(corner);
    }
    SetRate(state, kSamples, "samples");
}

// Every short of every frame, once: what any map must at least read.
void BM_PlainReadFrames(benchmark::State& state)
{
    for (auto _ : state) {
        int64_t total = 0;
        for (const kelImage::Pointer& frame : TheStudy().frames) {
            const short* p = frame->GetBufferPointer();
            int64_t sum = 0;
            for (size_t i = 0; i < kFrameVoxels; ++i) sum += p[i];
            total += sum;
        }
        benchmark::DoNotOptimize(total);
    }
    SetRate(state, kSamples, "samples");
}

void Add(const std::string& name, void (*run)(benchmark::State&))
{
    benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMillisecond)->UseRealTime();
}

template <class Algorithm> void AddMap(const std::string& name)
{
    Add("BM_" + name + "_1Thread", BM_Map_1Thread<Algorithm>);
    Add("BM_" + name + "_AllThreads", BM_Map_AllThreads<Algorithm>);
    Add("BM_" + name + "_1ThreadBaseline", BM_Map_1ThreadBaseline<Algorithm>);
}

const bool registered = [] {
    AddMap<PeakImage>("PeakImage");
    AddMap<HalfPeakImage>("HalfPeakImage");
    AddMap<DiffImage>("DiffImage");
    AddMap<SumImage>("SumImage");
    AddMap<PeakMulTimeImage>("PeakMulTimeImage");
    AddMap<VarPlot>("VarPlot");
    Add("BM_LiteralPeakImage", BM_LiteralMap<PeakImage>);
    Add("BM_LiteralDiffImage", BM_LiteralMap<DiffImage>);
    Add("BM_PlainReadFrames", BM_PlainReadFrames);
    return true;
}();

std::vector<Ratio> MapRatios()
{
    struct MapTargets {
        std::string name;
        std::string literal;
        double ofPlainRead;
    };
    // The plain walk of DiffImage for DiffImage, that of PeakImage for the
    // maps of the first maximum. The two maps that walk twice, or smooth,
    // need a sixth of the plain read, the others a third.
    const MapTargets maps[] = {
        {"PeakImage", "BM_LiteralPeakImage", 1.0 / 3},        {"HalfPeakImage", "BM_LiteralPeakImage", 1.0 / 6},
        {"DiffImage", "BM_LiteralDiffImage", 1.0 / 6},        {"SumImage", "BM_LiteralPeakImage", 1.0 / 3},
        {"PeakMulTimeImage", "BM_LiteralPeakImage", 1.0 / 3}, {"VarPlot", "BM_LiteralPeakImage", 1.0 / 3},
    };
    std::vector<Ratio> ratios;
    for (const MapTargets& m : maps) {
        const std::string one = "BM_" + m.name + "_1Thread/real_time", all = "BM_" + m.name + "_AllThreads/real_time";
        ratios.push_back({one, m.literal + "/real_time", m.name + " / plain walk, one thread", 10.0});
        ratios.push_back({one, "BM_PlainReadFrames/real_time", m.name + " / plain read, one thread", m.ofPlainRead});
        ratios.push_back({all, one, m.name + ", all threads / one thread", 1.5});
        ratios.push_back(
            {one, "BM_" + m.name + "_1ThreadBaseline/real_time", m.name + ", AVX2 / baseline kernels", 1.0});
    }
    return ratios;
}

const bool ratios = AddRatios(MapRatios());

}  // namespace
