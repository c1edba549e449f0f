// The histogram of masked voxel values and the two-threshold Otsu search that
// MaskHistogram and OtsuMultiSeg are made of.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <itkHistogram.h>
#include <itkSparseFrequencyContainer2.h>

#include "kelPayload.h"

using kelHistogram = itk::Statistics::Histogram<int, itk::Statistics::SparseFrequencyContainer2>;

// How often each 16-bit value occurs among the masked voxel pairs: the k-th
// voxel of the image's walk with the k-th of the mask's, masked when the mask
// voxel is above 0, for as many pairs as the smaller image has voxels.
struct MaskedValues {
    static constexpr int kOffset = 32768;    // value v is counted at v + kOffset
    std::vector<uint64_t> counts;            // 65536 entries
    uint64_t masked = 0;                     // sum of the counts
    int min = 32767, max = -32767;           // the range as the first pass finds it
};

// Both images must lie inside the voxels they hold (HoldsItsVoxels).
MaskedValues CountMaskedValues(const kelImage* image, const kelImage* mask);

// A one-component histogram laid out from `lower` to `upper` with
// upper - lower + 1 bins (ITK's own layout). Needs lower <= upper.
kelHistogram::Pointer NewHistogram(int lower, int upper);

// The bin of a value by the histogram's own search; false when it has none.
bool BinOf(const kelHistogram& histogram, int value, kelHistogram::InstanceIdentifier* bin);

// The histogram of the counted values over their range, every count given to
// its value's bin. Needs at least one masked pair.
kelHistogram::Pointer HistogramOfValues(const MaskedValues& values);

// The bins of a histogram as plain arrays.
struct HistogramBins {
    std::vector<uint64_t> frequency;
    std::vector<int> measurement;
};
HistogramBins BinsOf(const kelHistogram& histogram);

// The two-threshold Otsu search over bins (at least 3, a positive total):
// the indexes of the bins that end the lowest and the middle class. Every
// pair low < high <= bins - 2 is visited in the order of ITK's calculator,
// with its updates of the class frequencies and means; the pair kept is the
// first one with the largest sum over the classes of n_k * (mu - mu_k)^2.
// That is ITK 4.1's criterion; the installed calculator ranks by another
// form, skips gains of one ulp and reports the bins' measurements, which
// moves its thresholds.
struct OtsuPair {
    size_t low = 0, high = 1;
};
OtsuPair OtsuSearch(const HistogramBins& bins);

// The thresholds of a histogram: the upper bin bounds of the pair found.
std::array<int, 2> OtsuThresholds(const kelHistogram& histogram);
