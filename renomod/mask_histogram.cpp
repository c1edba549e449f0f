// MaskHistogram and OtsuMultiSeg.
#include "mask_histogram.h"

#include <itkImageRegionConstIterator.h>

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "algorithms.h"
#include "frames.h"
#include "parallel.h"
#include "run_support.h"

namespace {

using ConstIterator = itk::ImageRegionConstIterator<kelImage>;

const char* const kNothingMasked = "no voxel of the image lies inside the mask (no mask value above 0)";

size_t Pairs(const kelImage* image, const kelImage* mask)
{
    return std::min<size_t>(image->GetLargestPossibleRegion().GetNumberOfPixels(),
                            mask->GetLargestPossibleRegion().GetNumberOfPixels());
}

// Mask voxels are looked at 16 at a time: most blocks of an organ mask hold
// no masked voxel, and the test for that vectorises.
constexpr size_t kBlock = 16;

bool AnyMasked(const short* mask)
{
    short top = mask[0];
    for (size_t j = 1; j < kBlock; ++j) top = std::max(top, mask[j]);
    return top > 0;
}

void CountBuffers(const short* image, const short* mask, size_t n, uint64_t* counts)
{
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        if (!AnyMasked(mask + i)) continue;
        for (size_t j = i; j < i + kBlock; ++j)
            if (mask[j] > 0) ++counts[image[j] + MaskedValues::kOffset];
    }
    for (; i < n; ++i)
        if (mask[i] > 0) ++counts[image[i] + MaskedValues::kOffset];
}

void CountWalks(const kelImage* image, const kelImage* mask, uint64_t* counts)
{
    ConstIterator a(image, image->GetLargestPossibleRegion());
    ConstIterator m(mask, mask->GetLargestPossibleRegion());
    for (; !a.IsAtEnd() && !m.IsAtEnd(); ++a, ++m)
        if (m.Get() > 0) ++counts[a.Get() + MaskedValues::kOffset];
}

}  // namespace

MaskedValues CountMaskedValues(const kelImage* image, const kelImage* mask)
{
    MaskedValues values;
    values.counts.assign(65536, 0);
    if (WalkableAsBuffer(image) && WalkableAsBuffer(mask))
        CountBuffers(image->GetBufferPointer(), mask->GetBufferPointer(), Pairs(image, mask), values.counts.data());
    else
        CountWalks(image, mask, values.counts.data());
    // The range pass's own tests, on the distinct values: order does not
    // change a minimum or a maximum.
    for (int v = -32768; v <= 32767; ++v) {
        const uint64_t count = values.counts[static_cast<size_t>(v + MaskedValues::kOffset)];
        if (count == 0) continue;
        values.masked += count;
        if (v > values.max) values.max = v;
        if (v < values.min) values.min = v;
    }
    return values;
}

kelHistogram::Pointer NewHistogram(int lower, int upper)
{
    if (upper < lower) throw std::invalid_argument("a histogram needs a lower bound at or below its upper bound");
    auto histogram = kelHistogram::New();
    histogram->SetMeasurementVectorSize(1);
    kelHistogram::SizeType size(1);
    size[0] = static_cast<kelHistogram::SizeValueType>(static_cast<int64_t>(upper) - lower + 1);
    kelHistogram::MeasurementVectorType low(1), high(1);
    low[0] = lower;
    high[0] = upper;
    histogram->Initialize(size, low, high);
    return histogram;
}

bool BinOf(const kelHistogram& histogram, int value, kelHistogram::InstanceIdentifier* bin)
{
    kelHistogram::MeasurementVectorType measurement(1);
    measurement[0] = value;
    kelHistogram::IndexType index(1);
    if (!histogram.GetIndex(measurement, index) || histogram.IsIndexOutOfBounds(index)) return false;
    *bin = histogram.GetInstanceIdentifier(index);
    return true;
}

kelHistogram::Pointer HistogramOfValues(const MaskedValues& values)
{
    kelHistogram::Pointer histogram = NewHistogram(values.min, values.max);
    // One bin search per distinct value instead of one per voxel: the same
    // frequencies.
    for (int v = values.min; v <= values.max; ++v) {
        const uint64_t count = values.counts[static_cast<size_t>(v + MaskedValues::kOffset)];
        if (count == 0) continue;
        kelHistogram::InstanceIdentifier bin = 0;
        if (!BinOf(*histogram, v, &bin)) throw std::logic_error("a masked value has no bin in the histogram");
        histogram->IncreaseFrequency(bin, count);
    }
    return histogram;
}

HistogramBins BinsOf(const kelHistogram& histogram)
{
    HistogramBins bins;
    const size_t n = histogram.Size();
    bins.frequency.resize(n);
    bins.measurement.resize(n);
    for (size_t i = 0; i < n; ++i) {
        bins.frequency[i] = histogram.GetFrequency(i);
        bins.measurement[i] = histogram.GetMeasurementVector(i)[0];
    }
    return bins;
}

// ---- the threshold search ----

namespace {

// The pairs (low, high) fall into rows of one low bin each. The lowest class
// changes only from row to row; within a row the middle class grows by one
// bin per pair. Rows do not depend on one another, so several are stepped
// together (their division chains overlap) and on several threads. The
// first best pair of the first row whose best beats every earlier row's is
// the pair that one strictly-greater scan in the calculator's order keeps:
// every value is finite (the total is positive and every mean is a quotient
// by a positive frequency).
//
// Frequencies are whole numbers held in doubles (exact below 2^53, and a
// histogram of 16-bit values with 32-bit frequencies stays far below), so
// each sum, difference and conversion is the calculator's own.
struct Row {
    double rest;  // total - f0
    double r;     // mu * total - m0 * f0
    double c0;    // 0 + f0 * ((mu - m0) * (mu - m0))
    double f1, m1;
    double best;
    size_t at;
};

class Search {
public:
    explicit Search(const HistogramBins& bins) : n(bins.frequency.size())
    {
        F.resize(n);
        M.resize(n);
        MF.resize(n);
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            sum += bins.frequency[i];
            F[i] = static_cast<double>(bins.frequency[i]);
            M[i] = static_cast<double>(bins.measurement[i]);
            MF[i] = M[i] * F[i];
        }
        total = static_cast<double>(sum);
        mu = 0.0;
        for (size_t i = 0; i < n; ++i) mu += M[i] * F[i];
        mu /= total;
        muTotal = mu * total;

        // The lowest class of each row, as the calculator moves its lower
        // threshold up one bin.
        f0.resize(n - 2);
        m0.resize(n - 2);
        f0[0] = F[0];
        m0[0] = F[0] > 0.0 ? M[0] : 0.0;
        for (size_t q = 1; q < n - 2; ++q) {
            const double f = f0[q - 1] + F[q];
            m0[q] = f > 0.0 ? (m0[q - 1] * f0[q - 1] + MF[q]) / f : 0.0;
            f0[q] = f;
        }
    }

    size_t Rows() const { return n - 2; }
    size_t Bins() const { return n; }

    // Row q at its first pair (q, q + 1).
    Row Start(size_t q) const
    {
        Row row;
        const double d0 = mu - m0[q];
        row.rest = total - f0[q];
        row.r = muTotal - m0[q] * f0[q];
        row.c0 = 0.0 + f0[q] * (d0 * d0);
        const size_t t = q + 1;
        row.f1 = F[t];
        row.m1 = F[t] > 0.0 ? M[t] : 0.0;
        double f2, m2;
        if (q == 0) {
            // The very first pair comes from the calculator's start, which
            // forms the upper class from the sum of the lower classes' means.
            f2 = total - (f0[0] + row.f1);
            double meanSum = 0.0;
            meanSum += m0[0] * f0[0];
            meanSum += row.m1 * row.f1;
            m2 = f2 > 0.0 ? (muTotal - meanSum) / f2 : 0.0;
        } else {
            f2 = row.rest - row.f1;
            m2 = f2 > 0.0 ? (row.r - row.m1 * row.f1) / f2 : 0.0;
        }
        row.best = Value(row, f2, m2);
        row.at = t;
        return row;
    }

    // The middle class of the row takes bin t.
    void Step(Row& row, size_t t) const
    {
        const double f = row.f1 + F[t];
        row.m1 = f > 0.0 ? (row.m1 * row.f1 + MF[t]) / f : 0.0;
        row.f1 = f;
        const double f2 = row.rest - f;
        const double m2 = f2 > 0.0 ? (row.r - row.m1 * f) / f2 : 0.0;
        const double v = Value(row, f2, m2);
        if (v > row.best) {
            row.best = v;
            row.at = t;
        }
    }

private:
    double Value(const Row& row, double f2, double m2) const
    {
        const double d1 = mu - row.m1, d2 = mu - m2;
        return (row.c0 + row.f1 * (d1 * d1)) + f2 * (d2 * d2);
    }

    size_t n;
    std::vector<double> F, M, MF, f0, m0;
    double total, mu, muTotal;
};

// Rows first .. first + 3, each to its best pair. Stepped together, their
// chains of divisions overlap.
void SearchFourRows(const Search& s, size_t first, Row* out)
{
    constexpr size_t K = 4;
    Row row[K];
    for (size_t k = 0; k < K; ++k) row[k] = s.Start(first + k);
    // Bring every row to the middle bin where the last one starts.
    for (size_t k = 0; k + 1 < K; ++k)
        for (size_t t = first + k + 2; t <= first + K; ++t) s.Step(row[k], t);
    for (size_t t = first + K + 1; t + 2 <= s.Bins(); ++t)
        for (size_t k = 0; k < K; ++k) s.Step(row[k], t);
    for (size_t k = 0; k < K; ++k) out[k] = row[k];
}

void SearchRow(const Search& s, size_t q, Row* out)
{
    Row row = s.Start(q);
    for (size_t t = q + 2; t + 2 <= s.Bins(); ++t) s.Step(row, t);
    *out = row;
}

}  // namespace

OtsuPair OtsuSearch(const HistogramBins& bins)
{
    uint64_t total = 0;
    for (uint64_t f : bins.frequency) total += f;
    if (bins.frequency.size() < 3 || bins.measurement.size() != bins.frequency.size() || total == 0)
        throw std::invalid_argument("two thresholds need three bins and a count");
    const Search search(bins);
    const size_t rows = search.Rows();
    std::vector<Row> best(rows);
    constexpr size_t K = 4;
    const size_t blocks = (rows + K - 1) / K;
    // Chunks of a quarter million pairs or more, so that small searches stay
    // on one thread.
    const size_t grain = std::max<size_t>(1, (size_t(1) << 18) / (K * search.Bins()));
    ParallelFor(blocks, grain, [&](size_t begin, size_t end) {
        for (size_t b = begin; b < end; ++b) {
            const size_t first = b * K;
            if (first + K <= rows)
                SearchFourRows(search, first, &best[first]);
            else
                for (size_t q = first; q < rows; ++q) SearchRow(search, q, &best[q]);
        }
    });
    OtsuPair pair{0, best[0].at};
    double value = best[0].best;
    for (size_t q = 1; q < rows; ++q) {
        if (best[q].best > value) {
            value = best[q].best;
            pair = {q, best[q].at};
        }
    }
    return pair;
}

std::array<int, 2> OtsuThresholds(const kelHistogram& histogram)
{
    const OtsuPair pair = OtsuSearch(BinsOf(histogram));
    return {histogram.GetBinMax(0, pair.low), histogram.GetBinMax(0, pair.high)};
}

// ---- the runs ----

void MaskHistogram::Run()
{
    kelAlgorithmStack* stack = GetStack();
    kelVariable imageInput = stack->Pop();
    kelVariable maskInput = stack->Pop();
    Guarded(*this, [&] {
        const kelImage* image = InputImage(*this, imageInput, "the image");
        const kelImage* mask = image ? InputImage(*this, maskInput, "the mask") : nullptr;
        if (mask == nullptr) return;
        const MaskedValues values = CountMaskedValues(image, mask);
        if (values.masked == 0) {
            PostError(kNothingMasked);
            return;
        }
        const kelHistogram::Pointer histogram = HistogramOfValues(values);
        const HistogramBins bins = BinsOf(*histogram);

        kelVariable result = kelVariable::New(kelType::DMAT, "tre");
        kelMatrix& tre = *result.GetData<kelMatrix>(0);
        std::vector<float>& measurements = tre.addrow()();
        std::vector<float>& frequencies = tre.addrow()();
        measurements.reserve(bins.measurement.size());
        frequencies.reserve(bins.frequency.size());
        for (size_t i = 0; i < bins.measurement.size(); ++i) {
            measurements.push_back(static_cast<float>(bins.measurement[i]));
            frequencies.push_back(static_cast<float>(bins.frequency[i]));
        }
        stack->Push(result);
    });
}

namespace {

// A whole-number frequency of the matrix as the histogram's count; the
// matrix holds nothing else, but a value outside the 32-bit range stays
// inside it.
kelHistogram::AbsoluteFrequencyType FrequencyOf(float v)
{
    if (!(v >= 0.0f)) return 0;
    if (v >= 4294967296.0f) return 4294967295u;
    return static_cast<uint32_t>(v);
}

kelImage::Pointer NewClassImage(const kelImage* like)
{
    auto image = kelImage::New();
    image->SetRegions(like->GetLargestPossibleRegion());
    image->SetSpacing(like->GetSpacing());
    image->SetDirection(like->GetDirection());
    image->Allocate();
    return image;
}

constexpr short kIn = 400, kOut = -400;

struct ClassVoxels {
    short* below;  // ret1: v < t0
    short* from;   // ret2: t0 <= v < t1
    short* above;  // ret3: the rest
};

inline void Classify(short m, short v, int t0, int t1, ClassVoxels out, size_t k)
{
    short a = kOut, b = kOut, c = kOut;
    if (m > 0) {
        if (v < t0) a = kIn;
        else if (v < t1) b = kIn;
        else c = kIn;
    }
    out.below[k] = a;
    out.from[k] = b;
    out.above[k] = c;
}

// Class voxels past the last pair have no mask voxel: outside every class.
void ClassifyImage(const kelImage* image, const kelImage* mask, int t0, int t1, ClassVoxels out)
{
    const size_t voxels = image->GetLargestPossibleRegion().GetNumberOfPixels();
    const size_t pairs = Pairs(image, mask);
    if (WalkableAsBuffer(image) && WalkableAsBuffer(mask)) {
        const short* v = image->GetBufferPointer();
        const short* m = mask->GetBufferPointer();
        ParallelFor(voxels, size_t(1) << 18, [&](size_t begin, size_t end) {
            const size_t paired = std::max(begin, std::min(end, pairs));
            for (size_t k = begin; k < paired; ++k) Classify(m[k], v[k], t0, t1, out, k);
            for (size_t k = paired; k < end; ++k) Classify(0, 0, t0, t1, out, k);
        });
        return;
    }
    ConstIterator a(image, image->GetLargestPossibleRegion());
    ConstIterator m(mask, mask->GetLargestPossibleRegion());
    size_t k = 0;
    for (; !a.IsAtEnd() && !m.IsAtEnd(); ++a, ++m, ++k) Classify(m.Get(), a.Get(), t0, t1, out, k);
    for (; k < voxels; ++k) Classify(0, 0, t0, t1, out, k);
}

}  // namespace

void OtsuMultiSeg::Run()
{
    kelAlgorithmStack* stack = GetStack();
    std::vector<kelVariable> list;
    stack->Top(list, 2);
    Guarded(*this, [&] {
        if (list.size() < 2) {
            PostError("the run needs an image and a mask on the stack");
            while (stack->GetSize() > 0 && !list.empty()) {
                stack->Pop();
                list.pop_back();
            }
            return;
        }
        const kelImage* image = InputImage(*this, list[0], "the image");
        const kelImage* mask = image ? InputImage(*this, list[1], "the mask") : nullptr;
        if (mask == nullptr) {
            stack->Pop();
            stack->Pop();
            return;
        }

        MaskHistogram histogramRun;
        kelVariable histogram = RunNested(histogramRun, {}, 2, kelType::DMAT, "tre");
        kelMatrix* tre = histogram.TryData<kelMatrix>();
        if (tre == nullptr || tre->rowcount() < 2 || (*tre)[0].size() == 0 ||
            (*tre)[0].size() != (*tre)[1].size()) {
            PostError("no histogram of the masked voxels");
            return;
        }
        std::vector<float>& measurements = (*tre)[0]();
        std::vector<float>& frequencies = (*tre)[1]();
        const int lower = TruncToInt(measurements.front());
        const int upper = TruncToInt(measurements.back());
        const int64_t bins = static_cast<int64_t>(upper) - lower + 1;
        if (bins < 3) {
            PostError(("two thresholds need at least 3 histogram bins; the masked values give " +
                       std::to_string(std::max<int64_t>(bins, 0)))
                          .c_str());
            return;
        }
        const kelHistogram::Pointer second = NewHistogram(lower, upper);
        for (size_t i = 0; i < measurements.size(); ++i) {
            kelHistogram::InstanceIdentifier bin = 0;
            if (!BinOf(*second, TruncToInt(measurements[i]), &bin))
                throw std::logic_error("a histogram value has no bin in the second histogram");
            // A later entry of the same bin replaces an earlier one.
            second->SetFrequency(bin, FrequencyOf(frequencies[i]));
        }
        const std::array<int, 2> t = OtsuThresholds(*second);

        kelImage::Pointer classes[3] = {NewClassImage(image), NewClassImage(image), NewClassImage(image)};
        ClassifyImage(image, mask, t[0], t[1],
                      {classes[0]->GetBufferPointer(), classes[1]->GetBufferPointer(), classes[2]->GetBufferPointer()});

        // Everything is made before the first push, so that a failure leaves
        // no partial result; the order of the pushes is the thresholds first.
        kelVariable thresholds = kelVariable::New(kelType::DARR, "tre");
        (*thresholds.GetData<kelArray>(0))() = {static_cast<float>(t[0]), static_cast<float>(t[1])};
        const char* names[3] = {"ret1", "ret2", "ret3"};
        kelVariable results[3];
        for (int c = 0; c < 3; ++c) {
            results[c] = kelVariable::New(kelType::CUBE, names[c]);
            results[c].GetData<kelCube>(0)->SetObj(classes[c]);
        }
        stack->Push(thresholds);
        for (const kelVariable& r : results) stack->Push(r);
    });
}
