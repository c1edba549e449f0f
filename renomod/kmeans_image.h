// K-means of voxel time curves: the record and the two functions the
// clustering is defined by, and the fast clustering that the run uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One mask voxel above 0 and its time curve. A record is one heap block: the
// four integers followed directly by the n floats of the curve.
struct Pixel2TDC {
    int32_t x, y, z;  // the voxel's ITK index in the mask
    int32_t n;        // samples: one per series
    float value[];    // value[k]: the voxel in series k
};

// 1 - cos of the angle between two curves: 0 for curves that differ by a
// positive factor, 2 for opposite ones, NaN when either is all zeros.
float CosineDistance(const float* a, const float* b, int n);
// The sample-by-sample mean of the members' curves, summed in member order.
void ClusterMean(std::vector<Pixel2TDC*>& members, float* out, int n);

// The curves of N records, all in one block of memory: records in groups of
// kLanes, each group sample by sample, so that the lanes of a vector hold the
// same sample of consecutive records. A sample is the voxel's 16-bit value:
// the curve's float is that value, exactly. The table comes unfilled (its
// memory is first touched by whoever fills it): every sample of every record
// must be set. The tail of the last group is zero.
class CurveTable {
public:
    static constexpr size_t kLanes = 8;

    CurveTable(size_t records, int samples);

    size_t Records() const { return records; }
    int Samples() const { return samples; }
    size_t Groups() const { return (records + kLanes - 1) / kLanes; }
    int16_t& At(size_t record, int sample) { return values[Slot(record, sample)]; }
    int16_t At(size_t record, int sample) const { return values[Slot(record, sample)]; }
    // Group g: Samples() rows of kLanes samples.
    const int16_t* Group(size_t g) const { return values.get() + g * kLanes * static_cast<size_t>(samples); }

    // Releases the table's kind of memory (the clustering keeps a float per record in it too).
    struct Free {
        void operator()(void* p) const;
    };

private:
    size_t Slot(size_t record, int sample) const
    {
        return (record / kLanes) * kLanes * static_cast<size_t>(samples) + static_cast<size_t>(sample) * kLanes +
               record % kLanes;
    }

    size_t records;
    int samples;
    std::unique_ptr<int16_t[], Free> values;
};

constexpr int kKMeansMaxIterations = 1000;

struct KMeansOptions {
    int maxIterations = kKMeansMaxIterations;
    bool vectorLanes = true;  // false: the plain loop, for machines without wide vectors (and its test)
};

struct KMeansOutcome {
    enum Failure {
        kNone,           // settled: labels hold the clusters
        kTooFewRecords,  // fewer than three records
        kUndefinedSeed,  // the seed of `cluster` is all zeros
        kEmptyCluster,   // `cluster` has no member after `iterations`
        kUndefinedMean,  // the mean of `cluster` is all zeros after `iterations`
        kUnsettled,      // still moving after maxIterations
    };
    Failure failure = kNone;
    int cluster = 0;                // 1, 2 or 3: the cluster a failure is about
    size_t seed = 0;                // the record of an undefined seed
    int iterations = 0;             // assignment passes run
    std::vector<uint8_t> labels;    // per record: cluster - 1
    std::vector<float> means;       // when settled: the last means, cluster j's sample k at j * n + k
};

// Three clusters of the table's records, seeded from records 0, N / 2 and
// N - 1, as the defining loop of CosineDistance and ClusterMean forms them, to
// the same float. The loop would never end once a centroid or a mean is
// undefined, so that ends it with a failure; so does the bound.
KMeansOutcome ClusterCurves(const CurveTable& curves, const KMeansOptions& options = {});
