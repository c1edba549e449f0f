// The plain forms of the masked histogram and the Otsu search, written step by
// step through ITK's histogram as the runs are described: the reference that
// the tests and the benchmark hold the fast forms to.
#pragma once

#include <itkImageRegionConstIterator.h>
#include <itkMath.h>

#include <array>
#include <vector>

#include "mask_histogram.h"

namespace literal {

// Two walks over the voxel pairs: the range, then one bin search and one
// increment per masked voxel.
inline kelHistogram::Pointer MaskHistogram(const kelImage* image, const kelImage* mask)
{
    using Iterator = itk::ImageRegionConstIterator<kelImage>;
    int min = 32767, max = -32767;
    {
        Iterator a(image, image->GetLargestPossibleRegion()), m(mask, mask->GetLargestPossibleRegion());
        for (; !a.IsAtEnd() && !m.IsAtEnd(); ++a, ++m) {
            if (m.Get() <= 0) continue;
            const int v = a.Get();
            if (v > max) max = v;
            if (v < min) min = v;
        }
    }
    auto histogram = kelHistogram::New();
    histogram->SetMeasurementVectorSize(1);
    kelHistogram::SizeType size(1);
    size[0] = static_cast<kelHistogram::SizeValueType>(max - min + 1);
    kelHistogram::MeasurementVectorType lower(1), upper(1);
    lower[0] = min;
    upper[0] = max;
    histogram->Initialize(size, lower, upper);

    Iterator a(image, image->GetLargestPossibleRegion()), m(mask, mask->GetLargestPossibleRegion());
    kelHistogram::MeasurementVectorType measurement(1);
    kelHistogram::IndexType index(1);
    for (; !a.IsAtEnd() && !m.IsAtEnd(); ++a, ++m) {
        if (m.Get() <= 0) continue;
        measurement[0] = a.Get();
        histogram->GetIndex(measurement, index);
        histogram->IncreaseFrequency(histogram->GetInstanceIdentifier(index), 1);
    }
    return histogram;
}

// The bins from Begin() to End(): measurements and frequencies as floats.
inline std::array<std::vector<float>, 2> Rows(const kelHistogram& histogram)
{
    std::array<std::vector<float>, 2> rows;
    for (auto it = histogram.Begin(); it != histogram.End(); ++it) {
        rows[0].push_back(static_cast<float>(it.GetMeasurementVector()[0]));
        rows[1].push_back(static_cast<float>(it.GetFrequency()));
    }
    return rows;
}

// The three points where ITK 4.1's calculator and the installed one (4.13)
// differ; the enumeration of the pairs and the class updates are common.
enum class Flavour {
    Original,  // 4.1: sum of n_k (mu - mu_k)^2, strictly greater, the bin's upper bound
    Today,     // 4.13: (sum of n_k mu_k^2) / N, greater by more than one ulp, the bin's measurement
};

// The two-threshold calculator, through the histogram's own lookups.
inline std::array<int, 2> Otsu(const kelHistogram& histogram, Flavour flavour = Flavour::Original)
{
    using Frequency = kelHistogram::AbsoluteFrequencyType;
    const size_t thresholds = 2, classes = thresholds + 1;
    const size_t bins = histogram.Size();

    double mu = 0.0;
    const Frequency total = histogram.GetTotalFrequency();
    for (auto it = histogram.Begin(); it != histogram.End(); ++it)
        mu += static_cast<double>(it.GetMeasurementVector()[0]) * static_cast<double>(it.GetFrequency());
    mu /= static_cast<double>(total);

    std::vector<size_t> at(thresholds);
    for (size_t j = 0; j < thresholds; ++j) at[j] = j;
    std::vector<size_t> best = at;

    std::vector<Frequency> frequency(classes);
    Frequency frequencySum = 0;
    for (size_t j = 0; j + 1 < classes; ++j) {
        frequency[j] = histogram.GetFrequency(at[j]);
        frequencySum += frequency[j];
    }
    frequency[classes - 1] = total - frequencySum;

    std::vector<double> mean(classes);
    double meanSum = 0.0;
    for (size_t j = 0; j + 1 < classes; ++j) {
        mean[j] = frequency[j] > 0 ? static_cast<double>(histogram.GetMeasurementVector(j)[0]) : 0.0;
        meanSum += mean[j] * static_cast<double>(frequency[j]);
    }
    mean[classes - 1] = frequency[classes - 1] > 0 ? (mu * static_cast<double>(total) - meanSum) /
                                                         static_cast<double>(frequency[classes - 1])
                                                   : 0.0;

    auto value = [&] {
        double v = 0.0;
        for (size_t j = 0; j < classes; ++j) {
            if (flavour == Flavour::Original)
                v += static_cast<double>(frequency[j]) * ((mu - mean[j]) * (mu - mean[j]));
            else
                v += static_cast<double>(frequency[j]) * (mean[j] * mean[j]);
        }
        if (flavour == Flavour::Today) v /= static_cast<double>(total);
        return v;
    };
    double bestValue = value();

    // One step of the enumeration: the highest threshold that can move moves
    // up one bin, the ones above it follow right behind it.
    auto increment = [&] {
        for (int j = static_cast<int>(thresholds) - 1; j >= 0; --j) {
            if (at[j] < bins - 2 - (thresholds - 1 - static_cast<size_t>(j))) {
                ++at[j];
                const double meanOld = mean[j];
                const Frequency frequencyOld = frequency[j];
                frequency[j] += histogram.GetFrequency(at[j]);
                mean[j] = frequency[j] > 0
                              ? (meanOld * static_cast<double>(frequencyOld) +
                                 static_cast<double>(histogram.GetMeasurementVector(at[j])[0]) *
                                     static_cast<double>(histogram.GetFrequency(at[j]))) /
                                    static_cast<double>(frequency[j])
                              : 0.0;
                for (size_t k = static_cast<size_t>(j) + 1; k < thresholds; ++k) {
                    at[k] = at[k - 1] + 1;
                    frequency[k] = histogram.GetFrequency(at[k]);
                    mean[k] = frequency[k] > 0 ? static_cast<double>(histogram.GetMeasurementVector(at[k])[0]) : 0.0;
                }
                frequency[classes - 1] = histogram.GetTotalFrequency();
                mean[classes - 1] = mu * static_cast<double>(histogram.GetTotalFrequency());
                for (size_t k = 0; k + 1 < classes; ++k) {
                    frequency[classes - 1] -= frequency[k];
                    mean[classes - 1] -= mean[k] * static_cast<double>(frequency[k]);
                }
                mean[classes - 1] = frequency[classes - 1] > 0
                                        ? mean[classes - 1] / static_cast<double>(frequency[classes - 1])
                                        : 0.0;
                return true;
            }
            if (j == 0) return false;
        }
        return true;
    };

    while (increment()) {
        const double v = value();
        const bool better = flavour == Flavour::Original
                                ? v > bestValue
                                : v > bestValue && !itk::Math::FloatAlmostEqual(bestValue, v, 1);
        if (better) {
            bestValue = v;
            best = at;
        }
    }
    if (flavour == Flavour::Original) return {histogram.GetBinMax(0, best[0]), histogram.GetBinMax(0, best[1])};
    return {histogram.GetMeasurement(best[0], 0), histogram.GetMeasurement(best[1], 0)};
}

}  // namespace literal
