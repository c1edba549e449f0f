// KMeansImage on the study's mask, three ways: the run on one thread and on
// all threads, and the plain form (heap records, three CosineDistance calls
// per record and iteration). Rates are record-iterations per second: the
// records (mask voxels above 0) times the iterations the clustering takes.
//
// The shared study's curves inside the mask are one ramp with noise, on which
// the clustering settles after its first iteration; this file gives the same
// mask curves of three compartments mixed by depth, as in a kidney (an early
// cortical peak, a later medullary one, a late rise in the pelvis).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "bench_support.h"
#include "kelHost.h"
#include "algorithms.h"
#include "kmeans_image.h"
#include "parallel.h"
#include "test/kmeans_literal.h"

namespace {

using namespace kelbench;

double Gamma(double t, double peak, double width)
{
    const double s = t / peak;
    return s <= 0 ? 0 : std::pow(s, width) * std::exp(width * (1 - s));
}

double Smooth(double from, double to, double v)
{
    const double s = std::clamp((v - from) / (to - from), 0.0, 1.0);
    return s * s * (3 - 2 * s);
}

struct KMeansStudy {
    std::vector<kelImage::Pointer> frames;
    size_t records = 0;
    int iterations = 0;

    KMeansStudy()
    {
        const Study& study = TheStudy();
        const short* m = study.mask->GetBufferPointer();
        std::mt19937 rng(9);
        std::uniform_real_distribution<double> jitter(-0.08, 0.08);
        std::uniform_int_distribution<int> noise(-10, 10);
        for (int s = 0; s < kSeries; ++s) frames.push_back(NewImage());
        std::vector<short*> p;
        for (auto& f : frames) p.push_back(f->GetBufferPointer());
        double early[kSeries], middle[kSeries], late[kSeries];
        for (int s = 0; s < kSeries; ++s) {
            early[s] = 160 * (Gamma(s, 4, 3) + 0.3 * (1 - std::exp(-s / 6.0)));
            middle[s] = 130 * Gamma(s, 11, 2);
            late[s] = 220 / (1 + std::exp(-(s - 20) / 2.5));
        }
        size_t i = 0;
        for (int z = 0; z < kZ; ++z)
            for (int y = 0; y < kY; ++y)
                for (int x = 0; x < kX; ++x, ++i) {
                    // Depth in the mask's ellipsoid: 0 at its centre, 1 at its surface.
                    const double dx = (x - 150.0) / 70.0, dy = (y - 140.0) / 60.0, dz = (z - 32.0) / 30.0;
                    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
                    const double cortex = std::clamp(Smooth(0.55, 0.85, d) + jitter(rng), 0.0, 1.0);
                    const double pelvis = std::clamp(1 - Smooth(0.15, 0.45, d) + jitter(rng), 0.0, 1.0 - cortex);
                    const double medulla = 1.0 - cortex - pelvis;
                    for (int s = 0; s < kSeries; ++s) {
                        const double curve = cortex * early[s] + medulla * middle[s] + pelvis * late[s];
                        p[static_cast<size_t>(s)][i] =
                            static_cast<short>(m[i] ? 35 + std::lround(curve) + noise(rng) : -20 + noise(rng));
                    }
                }

        // The iterations, once, from the curves in a table.
        std::vector<size_t> inside;
        for (size_t v = 0; v < kFrameVoxels; ++v)
            if (m[v] > 0) inside.push_back(v);
        records = inside.size();
        CurveTable table(records, kSeries);
        for (size_t r = 0; r < records; ++r)
            for (int s = 0; s < kSeries; ++s) table.At(r, s) = p[static_cast<size_t>(s)][inside[r]];
        const KMeansOutcome outcome = ClusterCurves(table);
        iterations = outcome.failure == KMeansOutcome::kNone ? outcome.iterations : 0;
        std::printf("k-means study: %zu records of %d samples, %d iterations%s\n", records, kSeries, iterations,
                    iterations ? "" : " (the clustering fails)");
    }

    kelVariable SeriesSet() const
    {
        kelSeriesSet set;
        for (int s = 0; s < kSeries; ++s)
            set.push_back(kelHost::MakeSeries(frames[static_cast<size_t>(s)], kelTime(10, 0, s)));
        return kelMakeSeriesSet(set);
    }
};

const KMeansStudy& TheKMeansStudy()
{
    static KMeansStudy study;
    return study;
}

// The label image of the last run, for the plain form to be held against.
kelImage::Pointer& RunLabels()
{
    static kelImage::Pointer labels;
    return labels;
}

void Run(benchmark::State& state, int threads)
{
    const KMeansStudy& study = TheKMeansStudy();
    if (study.iterations == 0) {
        state.SkipWithError("the clustering of the study fails");
        return;
    }
    SetComputeThreads(threads);
    KMeansImage run;
    const kelVariable sset = study.SeriesSet();
    const kelVariable mask = TheStudy().MaskCube();
    for (auto _ : state) {
        std::vector<kelVariable> inputs{sset, mask}, outputs;
        if (!kelAlgorithmRunner::GetInstance()->Start(&run, inputs, outputs) || outputs.empty()) {
            state.SkipWithError("KMeansImage pushed nothing");
            break;
        }
        RunLabels() = outputs[0].TryData<kelCube>()->obj;
    }
    SetComputeThreads(0);
    SetRate(state, double(study.records) * study.iterations, "record-iterations");
}

void BM_KMeansImage_1Thread(benchmark::State& state) { Run(state, 1); }
void BM_KMeansImage_AllThreads(benchmark::State& state) { Run(state, 0); }

void BM_KMeansPlainForm(benchmark::State& state)
{
    const KMeansStudy& study = TheKMeansStudy();
    int iterations = 0;
    kelImage::Pointer labels;
    for (auto _ : state) labels = kmeansliteral::Run(study.frames, TheStudy().mask, kKMeansMaxIterations, &iterations);
    if (!labels || iterations != study.iterations) {
        state.SkipWithError("the plain form does not settle as the run does");
        return;
    }
    const kelImage::Pointer& run = RunLabels();
    if (run && !std::equal(labels->GetBufferPointer(), labels->GetBufferPointer() + kFrameVoxels,
                           run->GetBufferPointer())) {
        state.SkipWithError("the plain form's labels differ from the run's");
        return;
    }
    SetRate(state, double(study.records) * iterations, "record-iterations");
}

BENCHMARK(BM_KMeansImage_1Thread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KMeansImage_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KMeansPlainForm)->Unit(benchmark::kMillisecond)->UseRealTime();

const bool ratios = AddRatios({
    {"BM_KMeansImage_1Thread/real_time", "BM_KMeansPlainForm/real_time", "KMeansImage one thread / plain form", 10.0},
    {"BM_KMeansImage_AllThreads/real_time", "BM_KMeansImage_1Thread/real_time",
     "KMeansImage all threads / one thread", 2.0},
});

}  // namespace
