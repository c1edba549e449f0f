// KMeansImage: three clusters of the voxel time curves inside a mask.
//
// The clustering is defined by CosineDistance and ClusterMean over heap
// records; the run gets the very same labels and means a faster way. The
// curves sit in one table of their 16-bit samples, grouped so that vector
// lanes take the same sample of consecutive records. Most records' labels
// follow from plain float dot products and a proven margin (see screening
// below); the others' from the step-rounded distances, in which a curve's own
// sum of squares, and a centroid's, is the same float wherever it is formed.
// The records' labels are independent of one another, so the assignment runs
// on several threads; the means keep the member order of every sample.
#include "kmeans_image.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include <itkImage.h>

#include "algorithms.h"
#include "kelSeriesManager.h"
#include "frames.h"
#include "parallel.h"
#include "run_support.h"

namespace {

// acc + a * b, the product and the sum in double, stored as a float. The
// product of two floats is exact in double, so it rounds once per step.
inline float DotStep(float acc, float a, float b)
{
    return static_cast<float>(static_cast<double>(acc) + static_cast<double>(a) * static_cast<double>(b));
}

// acc + a in double, stored as a float. The double sum of two floats rounds
// to the float sum exactly, so the compiler may add in float.
inline float SumStep(float acc, float a)
{
    return static_cast<float>(static_cast<double>(acc) + static_cast<double>(a));
}

// The root of a curve's sum of squares, as CosineDistance forms it.
float CurveNorm(const float* a, int n)
{
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s = DotStep(s, a[i], a[i]);
    return static_cast<float>(std::sqrt(static_cast<double>(s)));
}

// 1 - dot / (na * nb), as CosineDistance finishes it.
inline float DistanceFrom(float dot, float na, float nb)
{
    const float r = static_cast<float>(static_cast<double>(dot) / (static_cast<double>(na) * static_cast<double>(nb)));
    return static_cast<float>(1.0 - static_cast<double>(r));
}

// The cluster a record joins: the nearest, a tie to the lower number; a
// comparison with an undefined distance does not hold.
inline uint8_t Nearest(float d1, float d2, float d3)
{
    if (d1 <= d2 && d1 <= d3) return 0;
    if (d2 <= d1 && d2 <= d3) return 1;
    return 2;
}

// Only a centroid with a positive finite norm has a defined distance to a curve.
inline bool Defined(float norm) { return norm > 0.0f && std::isfinite(norm); }

constexpr size_t kLanes = CurveTable::kLanes;
constexpr size_t kHugePage = size_t(2) << 20;

// The three centroids as the assignment reads them.
struct Centres {
    const float* value;          // centroid j, sample k at j * n + k
    std::vector<double> widened;  // the same, as doubles, for the vector lanes
    float norm[3];
};

// ---- the means ----

constexpr size_t kPad = 16;  // floats: a cache line

// Member-ordered sums of samples [k0, k1) of every cluster into sums[j * n + k];
// the chunk owns those samples.
void SumMembersPlain(const CurveTable& t, const uint8_t* labels, int k0, int k1, float* sums)
{
    const int n = t.Samples(), width = k1 - k0;
    // Sums of the chunk's own, a cache line clear of any other thread's.
    std::vector<float> padded(3 * static_cast<size_t>(width) + 2 * kPad, 0.0f);
    float* own = padded.data() + kPad;
    for (size_t g = 0; g < t.Groups(); ++g) {
        const int16_t* v = t.Group(g) + static_cast<size_t>(k0) * kLanes;
        const size_t lanes = std::min(kLanes, t.Records() - g * kLanes);
        for (size_t l = 0; l < lanes; ++l) {
            float* s = own + labels[g * kLanes + l] * width;
            for (int k = 0; k < width; ++k) s[k] = SumStep(s[k], v[static_cast<size_t>(k) * kLanes + l]);
        }
    }
    for (int j = 0; j < 3; ++j) std::copy(&own[j * width], &own[j * width] + width, sums + j * n + k0);
}

// Rows of up to eight samples of a group (a tile), turned so that each
// vector holds one record's samples as floats: rows q and q + 4 side by side,
// records 0-3 in a[q] and 4-7 in b[q], then a 4 x 4 turn within each 128-bit
// half.
__attribute__((target("avx2"), always_inline)) inline void TurnTile(const int16_t* const (&row)[8],
                                                                    __m256 (&record)[8])
{
    __m256 a[4], b[4];
    for (int q = 0; q < 4; ++q) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[q]));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[q + 4]));
        a[q] = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_unpacklo_epi64(low, high)));
        b[q] = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_unpackhi_epi64(low, high)));
    }
    for (int h = 0; h < 2; ++h) {
        const __m256* x = h ? b : a;
        const __m256 t0 = _mm256_unpacklo_ps(x[0], x[1]), t1 = _mm256_unpackhi_ps(x[0], x[1]);
        const __m256 t2 = _mm256_unpacklo_ps(x[2], x[3]), t3 = _mm256_unpackhi_ps(x[2], x[3]);
        record[4 * h + 0] = _mm256_shuffle_ps(t0, t2, 0x44);
        record[4 * h + 1] = _mm256_shuffle_ps(t0, t2, 0xee);
        record[4 * h + 2] = _mm256_shuffle_ps(t1, t3, 0x44);
        record[4 * h + 3] = _mm256_shuffle_ps(t1, t3, 0xee);
    }
}

// The rows of samples first.. of group v, up to eight and before `end`; zeros beyond.
inline void TileRows(const int16_t* v, int first, int end, const int16_t* (&row)[8])
{
    alignas(16) static const int16_t none[kLanes] = {};
    for (int q = 0; q < 8; ++q) row[q] = first + q < end ? v + static_cast<size_t>(first + q) * kLanes : none;
}

// The same sums, all samples, one group after another: the records of a tile
// are added in record order, each lane on its own (a float add is SumStep
// exactly).
class TileSums {
public:
    explicit TileSums(int n) : n(n), stride(static_cast<size_t>(n + 7) / 8 * 8), sums(3 * stride, 0.0f) {}

    // The lanes of one group (rows v), with their labels, in record order.
    __attribute__((target("avx2"))) void Add(const int16_t* v, const uint8_t* label, size_t lanes)
    {
        for (int first = 0; first < n; first += 8) {
            const int16_t* row[8];
            TileRows(v, first, n, row);
            __m256 record[8];
            TurnTile(row, record);
            // Consecutive records of one cluster add up in a register.
            float* base = sums.data() + first;
            uint8_t j = label[0];
            __m256 acc = _mm256_loadu_ps(base + j * stride);
            for (size_t l = 0; l < lanes; ++l) {
                if (label[l] != j) {
                    _mm256_storeu_ps(base + j * stride, acc);
                    j = label[l];
                    acc = _mm256_loadu_ps(base + j * stride);
                }
                acc = _mm256_add_ps(acc, record[l]);
            }
            _mm256_storeu_ps(base + j * stride, acc);
        }
    }

    // Into out[j * n + k].
    void Store(float* out) const
    {
        for (int j = 0; j < 3; ++j) std::copy(&sums[j * stride], &sums[j * stride] + n, out + j * n);
    }

private:
    int n;
    size_t stride;  // floats per cluster
    std::vector<float> sums;
};

// A chunk's rows are a small part of each group: it asks for them this many
// groups ahead, which the hardware would not guess.
constexpr size_t kGroupsAhead = 8;

// The member-ordered sums of cluster j over samples [k0, k1) (at most eight)
// into sums[j * n + k]: a chunk of its own. Only the groups that hold a
// member (bit j of `present`) are read and turned.
__attribute__((target("avx2"))) void SumClusterWide(const CurveTable& t, const uint8_t* labels,
                                                    const uint8_t* present, uint8_t j, int k0, int k1, float* sums)
{
    const int n = t.Samples();
    const uint8_t bit = static_cast<uint8_t>(1 << j);
    const size_t groups = t.Groups(), rows = static_cast<size_t>(k1 - k0) * kLanes * sizeof(int16_t);
    __m256 acc = _mm256_setzero_ps();
    for (size_t g = 0; g < groups; ++g) {
        const size_t ahead = g + kGroupsAhead;
        if (ahead < groups && (present[ahead] & bit) != 0) {
            const char* from = reinterpret_cast<const char*>(t.Group(ahead) + static_cast<size_t>(k0) * kLanes);
            for (size_t b = 0; b < rows; b += 64) _mm_prefetch(from + b, _MM_HINT_T0);
        }
        if ((present[g] & bit) == 0) continue;
        const int16_t* row[8];
        TileRows(t.Group(g), k0, k1, row);
        __m256 record[8];
        TurnTile(row, record);
        const size_t lanes = std::min(kLanes, t.Records() - g * kLanes);
        const uint8_t* label = labels + g * kLanes;
        if (present[g] == bit) {
            for (size_t l = 0; l < lanes; ++l) acc = _mm256_add_ps(acc, record[l]);
        } else {
            // The others add +0, which leaves the sum as it is: a sum of
            // 16-bit samples from +0 is never -0.
            for (size_t l = 0; l < lanes; ++l) {
                const __m256 mine = _mm256_castsi256_ps(_mm256_set1_epi32(-static_cast<int>(label[l] == j)));
                acc = _mm256_add_ps(acc, _mm256_and_ps(record[l], mine));
            }
        }
    }
    alignas(32) float own[8];
    _mm256_store_ps(own, acc);
    std::copy(own, own + (k1 - k0), sums + j * n + k0);
}

// ---- the assignment pass ----

// Labels of the records of groups [g0, g1). With `formNorms` (the first
// pass) each record's norm is formed on the way, from the same steps, and kept.
void AssignPlain(const CurveTable& t, float* norms, bool formNorms, const Centres& c, size_t g0, size_t g1,
                 uint8_t* labels)
{
    const int n = t.Samples();
    for (size_t g = g0; g < g1; ++g) {
        const int16_t* v = t.Group(g);
        float dot[3][kLanes] = {}, self[kLanes] = {};
        for (int k = 0; k < n; ++k) {
            const int16_t* x = v + static_cast<size_t>(k) * kLanes;
            for (int j = 0; j < 3; ++j) {
                const float ck = c.value[j * n + k];
                for (size_t l = 0; l < kLanes; ++l) dot[j][l] = DotStep(dot[j][l], x[l], ck);
            }
            if (formNorms)
                for (size_t l = 0; l < kLanes; ++l) self[l] = DotStep(self[l], x[l], x[l]);
        }
        if (formNorms)
            for (size_t l = 0; l < kLanes; ++l)
                norms[g * kLanes + l] = static_cast<float>(std::sqrt(static_cast<double>(self[l])));
        const size_t lanes = std::min(kLanes, t.Records() - g * kLanes);
        for (size_t l = 0; l < lanes; ++l) {
            const float na = norms[g * kLanes + l];
            labels[g * kLanes + l] = Nearest(DistanceFrom(dot[0][l], na, c.norm[0]),
                                             DistanceFrom(dot[1][l], na, c.norm[1]),
                                             DistanceFrom(dot[2][l], na, c.norm[2]));
        }
    }
}

// The step-rounded distances in vectors: the eight lanes of a group in two
// vectors of four doubles, every operation the IEEE one the plain loop makes.
#define KEL_WIDE __attribute__((target("avx2"), always_inline)) inline

// Each step's sum, through float and back: stored as a float.
KEL_WIDE __m256d Stored(__m256d sum) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(sum)); }

// Four samples of a row as doubles.
KEL_WIDE __m256d Widened(const int16_t* row)
{
    return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row))));
}

// Dot products of group g with the three centroids and with itself.
KEL_WIDE void Dots(const CurveTable& t, const double* centroid, size_t g, __m256d (&dot)[3][2], __m256d (&self)[2])
{
    const int n = t.Samples();
    self[0] = self[1] = _mm256_setzero_pd();
    for (int j = 0; j < 3; ++j) dot[j][0] = dot[j][1] = _mm256_setzero_pd();
    for (int k = 0; k < n; ++k) {
        const int16_t* row = t.Group(g) + static_cast<size_t>(k) * kLanes;
        const __m256d x[2] = {Widened(row), Widened(row + 4)};
        for (int j = 0; j < 3; ++j) {
            const __m256d ck = _mm256_broadcast_sd(centroid + j * n + k);
            for (int h = 0; h < 2; ++h) dot[j][h] = Stored(_mm256_add_pd(dot[j][h], _mm256_mul_pd(x[h], ck)));
        }
        for (int h = 0; h < 2; ++h) self[h] = Stored(_mm256_add_pd(self[h], _mm256_mul_pd(x[h], x[h])));
    }
}

// The labels of `lanes` records from the masks of those that join cluster 1
// and of those that join cluster 2.
inline void StoreLabels(int first, int second, size_t lanes, uint8_t* labels)
{
    for (size_t l = 0; l < lanes; ++l) labels[l] = (first >> l & 1) ? 0 : (second >> l & 1) ? 1 : 2;
}

// The norms of eight records from their sums of squares.
KEL_WIDE __m256 NormsOf(const __m256d (&self)[2])
{
    return _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sqrt_pd(self[1])), _mm256_cvtpd_ps(_mm256_sqrt_pd(self[0])));
}

// The labels of group g from its dot products and its records' norms na.
KEL_WIDE void Label(const CurveTable& t, __m256 na, const Centres& c, size_t g, const __m256d (&dot)[3][2],
                    uint8_t* labels)
{
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d nal = _mm256_cvtps_pd(_mm256_castps256_ps128(na));
    const __m256d nah = _mm256_cvtps_pd(_mm256_extractf128_ps(na, 1));
    __m256 d[3];
    for (int j = 0; j < 3; ++j) {
        const __m256d nc = _mm256_set1_pd(static_cast<double>(c.norm[j]));
        const __m128 rl = _mm256_cvtpd_ps(_mm256_div_pd(dot[j][0], _mm256_mul_pd(nal, nc)));
        const __m128 rh = _mm256_cvtpd_ps(_mm256_div_pd(dot[j][1], _mm256_mul_pd(nah, nc)));
        const __m128 dl = _mm256_cvtpd_ps(_mm256_sub_pd(one, _mm256_cvtps_pd(rl)));
        const __m128 dh = _mm256_cvtpd_ps(_mm256_sub_pd(one, _mm256_cvtps_pd(rh)));
        d[j] = _mm256_set_m128(dh, dl);
    }
    // Ordered comparisons: false when a distance is NaN.
    const int first = _mm256_movemask_ps(
        _mm256_and_ps(_mm256_cmp_ps(d[0], d[1], _CMP_LE_OQ), _mm256_cmp_ps(d[0], d[2], _CMP_LE_OQ)));
    const int second = _mm256_movemask_ps(
        _mm256_and_ps(_mm256_cmp_ps(d[1], d[0], _CMP_LE_OQ), _mm256_cmp_ps(d[1], d[2], _CMP_LE_OQ)));
    StoreLabels(first, second, std::min(kLanes, t.Records() - g * kLanes), labels + g * kLanes);
}

// Group g the step-rounded way, its norms formed on the way.
__attribute__((target("avx2"), noinline)) void ExactGroup(const CurveTable& t, const Centres& c, size_t g,
                                                          uint8_t* labels)
{
    __m256d dot[3][2], self[2];
    Dots(t, c.widened.data(), g, dot, self);
    Label(t, NormsOf(self), c, g, dot, labels);
}

// The pass over groups [g0, g1) the step-rounded way: for a table the
// screen cannot take. With `sums`, each group's records join the
// member-ordered sums as soon as their labels are known (one chunk, in record
// order).
__attribute__((target("avx2"))) void ExactWide(const CurveTable& t, const Centres& c, size_t g0, size_t g1,
                                               uint8_t* labels, TileSums* sums)
{
    for (size_t g = g0; g < g1; ++g) {
        ExactGroup(t, c, g, labels);
        if (sums) sums->Add(t.Group(g), labels + g * kLanes, std::min(kLanes, t.Records() - g * kLanes));
    }
}

// ---- screening ----
//
// Most records are far nearer one centroid than the other two, and for those
// the label follows from plain float dot products, formed in any order: they
// cannot stray far from the step-rounded ones. With u = 2^-24, e = n u <=
// 2^-8, |x| and |c| the real norms and A = sum |x_i c_i| <= |x| |c|:
//  - the step-rounded dot s and the float dot F are each within 1.005 e A +
//    1.004 n 2^-150 of the real dot (every rounding errs by at most u
//    relative, u + 2^-53 for a double sum stored as a float, or by 2^-150
//    below the normal floats), so |s - F| <= 2.01 e |x| |c| + 2.01 n 2^-150;
//  - the same bound on a sum of squares puts the norms na, nc the distance is
//    formed from within a factor 1 +- 1.6 e of |x| and |c|;
//  - with X >= |x|, and X and nc in [2^-40, 2^40] (nothing overflows, and the
//    absolute terms stay below 2^-50 X), F / nc is within 2.06 e X of s / nc;
//  - the real s / (na nc) lies within 1.02 u of the float quotient r that the
//    distance is formed from, |r| < 1.02, and the distance, 1 - r rounded to
//    double and then to float, is below 4 and within 2^-23 + 2^-52 of 1 - r.
// So when F_j / nc_j - F_k / nc_k > (4.12 e + 7 u) X, then r_j - r_k > 4.9 u,
// and the distance to centroid j is below the distance to k as floats. When
// that holds for both other k, j is the label, whatever the tie rule. Forming
// the quotients and their differences in float costs 4.2 u X more: the
// margin tau X, tau = (5 n + 16) u, covers it all. Any other record's group
// goes through the step-rounded loop.

constexpr int kScreenMaxSamples = 1 << 16;  // e <= 2^-8
constexpr float kScreenLow = 0x1p-40f, kScreenHigh = 0x1p40f;

// Whether a pass with centroids of these norms may screen.
bool Screens(int n, const float (&norm)[3])
{
    if (n > kScreenMaxSamples) return false;
    for (const float v : norm)
        if (!(v >= kScreenLow && v <= kScreenHigh)) return false;
    return true;
}

// X of eight records from their float sums of squares Q: when X >= 2^-40,
// |x|^2 >= 2^-81 and |x| <= sqrt(Q) (1 + 0.51 e), which the factor 1 + 2^-7
// covers with the two roundings. Out of range, or NaN, it is NaN: the record
// is never screened.
KEL_WIDE __m256 ScreenScale(__m256 q)
{
    const __m256 x = _mm256_mul_ps(_mm256_sqrt_ps(q), _mm256_set1_ps(1.0f + 0x1p-7f));
    const __m256 in = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(kScreenLow), _CMP_GE_OQ),
                                    _mm256_cmp_ps(x, _mm256_set1_ps(kScreenHigh), _CMP_LE_OQ));
    return _mm256_blendv_ps(_mm256_set1_ps(std::numeric_limits<float>::quiet_NaN()), x, in);
}

constexpr size_t kAhead = 4096;  // bytes: how far ahead of the rows the pass asks for the table

// The screened pass over groups [g0, g1). With `formScales` each record's X
// is formed on the way and kept in `scales`. `sums` as for ExactWide.
template <bool formScales>
__attribute__((target("avx2"))) void ScreenWide(const CurveTable& t, float* scales, const Centres& c, size_t g0,
                                                size_t g1, uint8_t* labels, TileSums* sums)
{
    const int n = t.Samples();
    const float* centroid = c.value;
    const __m256 w0 = _mm256_set1_ps(1.0f / c.norm[0]), w1 = _mm256_set1_ps(1.0f / c.norm[1]),
                 w2 = _mm256_set1_ps(1.0f / c.norm[2]);
    const __m256 tau = _mm256_set1_ps(static_cast<float>(5 * n + 16) * 0x1p-24f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (size_t g = g0; g < g1; ++g) {
        const int16_t* v = t.Group(g);
        __m256 f0 = _mm256_setzero_ps(), f1 = f0, f2 = f0, q = f0;
        for (int k = 0; k < n; ++k) {
            const int16_t* row = v + static_cast<size_t>(k) * kLanes;
            if (k % 4 == 0) _mm_prefetch(reinterpret_cast<const char*>(row) + kAhead, _MM_HINT_T0);
            const __m256 x =
                _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))));
            f0 = _mm256_add_ps(f0, _mm256_mul_ps(x, _mm256_broadcast_ss(centroid + k)));
            f1 = _mm256_add_ps(f1, _mm256_mul_ps(x, _mm256_broadcast_ss(centroid + n + k)));
            f2 = _mm256_add_ps(f2, _mm256_mul_ps(x, _mm256_broadcast_ss(centroid + 2 * n + k)));
            if (formScales) q = _mm256_add_ps(q, _mm256_mul_ps(x, x));
        }
        if (formScales) _mm256_storeu_ps(scales + g * kLanes, ScreenScale(q));
        const __m256 margin = _mm256_mul_ps(_mm256_loadu_ps(scales + g * kLanes), tau);
        const __m256 below = _mm256_xor_ps(margin, sign);
        const __m256 v0 = _mm256_mul_ps(f0, w0), v1 = _mm256_mul_ps(f1, w1), v2 = _mm256_mul_ps(f2, w2);
        const __m256 e01 = _mm256_sub_ps(v0, v1), e02 = _mm256_sub_ps(v0, v2), e12 = _mm256_sub_ps(v1, v2);
        // v_k - v_j is -(v_j - v_k) exactly; a NaN margin holds nowhere.
        const int first = _mm256_movemask_ps(
            _mm256_and_ps(_mm256_cmp_ps(e01, margin, _CMP_GT_OQ), _mm256_cmp_ps(e02, margin, _CMP_GT_OQ)));
        const int second = _mm256_movemask_ps(
            _mm256_and_ps(_mm256_cmp_ps(e01, below, _CMP_LT_OQ), _mm256_cmp_ps(e12, margin, _CMP_GT_OQ)));
        const int third = _mm256_movemask_ps(
            _mm256_and_ps(_mm256_cmp_ps(e02, below, _CMP_LT_OQ), _mm256_cmp_ps(e12, below, _CMP_LT_OQ)));
        const size_t lanes = std::min(kLanes, t.Records() - g * kLanes);
        const int all = (1 << lanes) - 1;
        if (((first | second | third) & all) == all) StoreLabels(first, second, lanes, labels + g * kLanes);
        else ExactGroup(t, c, g, labels);
        if (sums) sums->Add(v, labels + g * kLanes, lanes);
    }
}
#undef KEL_WIDE

bool HasWideVectors()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

}  // namespace

// ---- the two functions the clustering is defined by ----

float CosineDistance(const float* a, const float* b, int n)
{
    float sa = 0.0f, sb = 0.0f, dot = 0.0f;
    for (int i = 0; i < n; ++i) {
        sa = DotStep(sa, a[i], a[i]);
        sb = DotStep(sb, b[i], b[i]);
        dot = DotStep(dot, a[i], b[i]);
    }
    const float na = static_cast<float>(std::sqrt(static_cast<double>(sa)));
    const float nb = static_cast<float>(std::sqrt(static_cast<double>(sb)));
    return DistanceFrom(dot, na, nb);
}

void ClusterMean(std::vector<Pixel2TDC*>& members, float* out, int n)
{
    for (int k = 0; k < n; ++k) out[k] = 0.0f;
    for (const Pixel2TDC* m : members)
        for (int k = 0; k < n; ++k) out[k] = SumStep(out[k], m->value[k]);
    const double count = static_cast<double>(members.size());
    for (int k = 0; k < n; ++k) out[k] = static_cast<float>(static_cast<double>(out[k]) / count);
}

// ---- the fast clustering ----

namespace {

// Memory for a large table, in huge pages where the system gives them: a
// first touch of small pages costs more than a pass of the clustering.
template <class T> T* NewArray(size_t count)
{
    if (count > (std::numeric_limits<size_t>::max() - kHugePage) / sizeof(T)) throw std::bad_alloc();
    const bool huge = count * sizeof(T) >= 4 * kHugePage;
    const size_t align = huge ? kHugePage : 64;
    const size_t bytes = (std::max<size_t>(count, 1) * sizeof(T) + align - 1) / align * align;
    void* p = std::aligned_alloc(align, bytes);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (huge) madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
}

}  // namespace

void CurveTable::Free::operator()(void* p) const { std::free(p); }

CurveTable::CurveTable(size_t records, int samples)
    : records(records), samples(std::max(samples, 0)),
      values(NewArray<int16_t>(((records + kLanes - 1) / kLanes) * kLanes * static_cast<size_t>(std::max(samples, 0))))
{
    for (size_t r = records; r % kLanes != 0; ++r)
        for (int k = 0; k < this->samples; ++k) At(r, k) = 0;
}

KMeansOutcome ClusterCurves(const CurveTable& t, const KMeansOptions& options)
{
    KMeansOutcome out;
    const size_t N = t.Records();
    const int n = t.Samples();
    if (N < 3) {
        out.failure = KMeansOutcome::kTooFewRecords;
        return out;
    }
    const size_t groups = t.Groups();
    const size_t un = static_cast<size_t>(n);

    // A float per record, formed in the first pass that needs it and kept:
    // the plain loop's norms (the same float every distance to the record
    // forms), or the screen's X.
    const std::unique_ptr<float[], CurveTable::Free> keep(NewArray<float>(groups * kLanes));
    float* kept = keep.get();
    bool formed = false;

    // Centroids c1..c3 and means m1..m3, each n floats; a seed's mean is its curve.
    std::vector<float> c(3 * un), m(3 * un);
    float cn[3], mn[3];
    const size_t seeds[3] = {0, N / 2, N - 1};
    for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < n; ++k) c[j * un + static_cast<size_t>(k)] = t.At(seeds[j], k);
        cn[j] = CurveNorm(&c[j * un], n);
        if (!Defined(cn[j])) {
            out.failure = KMeansOutcome::kUndefinedSeed;
            out.cluster = j + 1;
            out.seed = seeds[j];
            return out;
        }
    }

    out.labels.assign(N, 0);
    Centres centres{c.data(), std::vector<double>(3 * un), {}};
    const bool wide = options.vectorLanes && HasWideVectors();
    constexpr size_t kGrain = 512;  // groups per chunk
    std::vector<std::array<size_t, 3>> chunkCounts((groups + kGrain - 1) / kGrain);
    std::vector<uint8_t> present(groups);  // per group: bit j when it holds a record of cluster j + 1
    for (int it = 1; it <= options.maxIterations; ++it) {
        out.iterations = it;
        for (size_t i = 0; i < 3 * un; ++i) centres.widened[i] = static_cast<double>(c[i]);
        std::copy(cn, cn + 3, centres.norm);

        const bool screen = wide && Screens(n, cn);
        auto assign = [&](size_t g0, size_t g1, TileSums* sums) {
            uint8_t* labels = out.labels.data();
            if (!wide) AssignPlain(t, kept, !formed, centres, g0, g1, labels);
            else if (!screen) ExactWide(t, centres, g0, g1, labels, sums);
            else if (!formed) ScreenWide<true>(t, kept, centres, g0, g1, labels, sums);
            else ScreenWide<false>(t, kept, centres, g0, g1, labels, sums);
            // Counted in registers: a count in memory would wait for the
            // one before whenever consecutive records share a cluster.
            size_t first = 0, second = 0;
            const size_t r0 = g0 * kLanes, r1 = std::min(N, g1 * kLanes);
            for (size_t g = g0; g < g1; ++g) {
                uint8_t bits = 0;
                for (size_t r = g * kLanes; r < std::min(N, (g + 1) * kLanes); ++r) {
                    first += labels[r] == 0;
                    second += labels[r] == 1;
                    bits = static_cast<uint8_t>(bits | 1 << labels[r]);
                }
                present[g] = bits;
            }
            return std::array<size_t, 3>{first, second, r1 - r0 - first - second};
        };
        std::array<size_t, 3> count{};
        const size_t threads = static_cast<size_t>(ComputeThreads());
        if (wide && threads == 1) {
            // One pass: each group joins the sums while it is at hand.
            TileSums sums(n);
            count = assign(0, groups, &sums);
            sums.Store(m.data());
        } else {
            ParallelFor(groups, kGrain,
                        [&](size_t g0, size_t g1) { chunkCounts[g0 / kGrain] = assign(g0, g1, nullptr); });
            for (const auto& counts : chunkCounts)
                for (int j = 0; j < 3; ++j) count[j] += counts[j];
            if (wide) {
                // A chunk for each cluster and tile: the larger clusters' first,
                // the tiles of a cluster side by side.
                const size_t tiles = (un + 7) / 8;
                uint8_t order[3] = {0, 1, 2};
                std::stable_sort(order, order + 3, [&](uint8_t a, uint8_t b) { return count[a] > count[b]; });
                ParallelFor(3 * tiles, 1, [&](size_t a, size_t b) {
                    for (size_t i = a; i < b; ++i) {
                        const int k0 = static_cast<int>(i % tiles * 8);
                        SumClusterWide(t, out.labels.data(), present.data(), order[i / tiles], k0, std::min(n, k0 + 8),
                                       m.data());
                    }
                });
            } else {
                // Each chunk walks the whole table for its own samples: one chunk per thread.
                ParallelFor(un, (un + threads - 1) / threads, [&](size_t a, size_t b) {
                    SumMembersPlain(t, out.labels.data(), static_cast<int>(a), static_cast<int>(b), m.data());
                });
            }
        }

        formed = formed || !wide || screen;

        // An empty cluster's mean is 0/0, and no record would join it again.
        for (int j = 0; j < 3; ++j)
            if (count[j] == 0) {
                out.failure = KMeansOutcome::kEmptyCluster;
                out.cluster = j + 1;
                return out;
            }
        for (int j = 0; j < 3; ++j) {
            for (size_t k = 0; k < un; ++k)
                m[j * un + k] = static_cast<float>(static_cast<double>(m[j * un + k]) / static_cast<double>(count[j]));
            mn[j] = CurveNorm(&m[j * un], n);
            if (!Defined(mn[j])) {
                out.failure = KMeansOutcome::kUndefinedMean;
                out.cluster = j + 1;
                return out;
            }
        }

        bool settled = true;
        for (int j = 0; j < 3; ++j) settled = settled && CosineDistance(&c[j * un], &m[j * un], n) <= 0.01;
        if (settled) {
            out.means = m;
            return out;
        }
        std::copy(m.begin(), m.end(), c.begin());
        std::copy(mn, mn + 3, cn);
    }
    out.failure = KMeansOutcome::kUnsettled;
    out.labels.clear();
    return out;
}

// ---- the run ----

namespace {

// Positions of an image's largest region in walking order (X fastest, then
// Y, then Z), as offsets into its buffer, which holds that region.
class RegionWalk {
public:
    explicit RegionWalk(const kelImage* image) : buffer(image->GetBufferPointer())
    {
        const kelImage::RegionType& largest = image->GetLargestPossibleRegion();
        const kelImage::RegionType& buffered = image->GetBufferedRegion();
        sizeX = largest.GetSize(0);
        sizeY = largest.GetSize(1);
        row = buffered.GetSize(0);
        slice = row * buffered.GetSize(1);
        first = static_cast<size_t>(largest.GetIndex(0) - buffered.GetIndex(0)) +
                row * static_cast<size_t>(largest.GetIndex(1) - buffered.GetIndex(1)) +
                slice * static_cast<size_t>(largest.GetIndex(2) - buffered.GetIndex(2));
        straight = WalkableAsBuffer(image);
    }

    // Position p is buffer offset p.
    bool Straight() const { return straight; }
    const short* Buffer() const { return buffer; }

    short At(size_t p) const
    {
        if (straight) return buffer[p];
        const size_t x = p % sizeX, rest = p / sizeX;
        return buffer[first + x + row * (rest % sizeY) + slice * (rest / sizeY)];
    }

private:
    const short* buffer;
    size_t sizeX, sizeY, row, slice, first;
    bool straight;
};

// Bit b: voxel b of the 64 is above 0.
uint64_t Above0(const short* v)
{
    const __m128i zero = _mm_setzero_si128();
    uint64_t bits = 0;
    for (int q = 0; q < 4; ++q) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16 * q));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16 * q + 8));
        const __m128i above = _mm_packs_epi16(_mm_cmpgt_epi16(a, zero), _mm_cmpgt_epi16(b, zero));
        bits |= uint64_t(static_cast<uint16_t>(_mm_movemask_epi8(above))) << (16 * q);
    }
    return bits;
}

uint64_t Above0(const RegionWalk& mask, size_t p0, size_t voxels)
{
    uint64_t bits = 0;
    for (size_t b = 0, p = p0; b < 64 && p < voxels; ++b, ++p) bits |= uint64_t(mask.At(p) > 0) << b;
    return bits;
}

// The mask's voxels above 0 as one bit each, in walking order, with the
// number of them before every chunk, so that chunks can be filled apart.
class MaskBits {
public:
    static constexpr size_t kChunkWords = 1024;
    static constexpr size_t kThreadChunks = 16;  // chunks a thread gets in a plain walk of the mask

    MaskBits(const RegionWalk& mask, size_t voxels) : voxels(voxels), words((voxels + 63) / 64, 0)
    {
        const size_t chunks = (words.size() + kChunkWords - 1) / kChunkWords;
        before.assign(chunks + 1, 0);
        // A thread costs about as much to start as a million voxels of this
        // walk: a few threads only, unless the mask is large.
        ParallelFor(chunks, kThreadChunks, [&](size_t c0, size_t c1) {
            for (size_t c = c0; c < c1; ++c) {
                size_t count = 0;
                for (size_t w = c * kChunkWords; w < std::min(words.size(), (c + 1) * kChunkWords); ++w) {
                    const size_t p0 = w * 64;
                    const uint64_t bits = mask.Straight() && p0 + 64 <= voxels ? Above0(mask.Buffer() + p0)
                                                                              : Above0(mask, p0, voxels);
                    words[w] = bits;
                    count += static_cast<size_t>(__builtin_popcountll(bits));
                }
                before[c + 1] = count;
            }
        });
        for (size_t c = 0; c < chunks; ++c) before[c + 1] += before[c];
    }

    size_t Voxels() const { return voxels; }
    size_t Records() const { return before.back(); }
    size_t Chunks() const { return before.size() - 1; }

    // f(position, record) for the mask voxels above 0 of chunk c, in order.
    template <class F> void ForEach(size_t c, F f) const
    {
        size_t record = before[c];
        for (size_t w = c * kChunkWords; w < std::min(words.size(), (c + 1) * kChunkWords); ++w)
            for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
                f(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)), record++);
    }

    // f(position, count, record) for each run of consecutive voxels above 0
    // in chunk c, in order: positions position.., records record...
    template <class F> void ForEachRun(size_t c, F f) const
    {
        size_t start = 0, count = 0, record = before[c];
        for (size_t w = c * kChunkWords; w < std::min(words.size(), (c + 1) * kChunkWords); ++w) {
            uint64_t bits = words[w];
            while (bits != 0) {
                const unsigned first = static_cast<unsigned>(__builtin_ctzll(bits));
                const uint64_t rest = ~(bits >> first);
                const unsigned length = rest == 0 ? 64 - first : static_cast<unsigned>(__builtin_ctzll(rest));
                const size_t p = w * 64 + first;
                if (count != 0 && start + count == p) {
                    count += length;
                } else {
                    if (count != 0) f(start, count, record);
                    record += count;
                    start = p;
                    count = length;
                }
                bits = first + length >= 64 ? 0 : bits & (~uint64_t(0) << (first + length));
            }
        }
        if (count != 0) f(start, count, record);
    }

    size_t PositionOf(size_t record) const
    {
        const auto after = std::upper_bound(before.begin(), before.end(), record);
        const size_t c = static_cast<size_t>(after - before.begin()) - 1;
        size_t position = 0;
        ForEach(c, [&](size_t p, size_t r) {
            if (r == record) position = p;
        });
        return position;
    }

private:
    size_t voxels;
    std::vector<uint64_t> words;
    std::vector<size_t> before;
};

// Series fetched and copied together: fewer passes over the mask, at the cost
// of holding that many images.
constexpr int kSeriesAtOnce = 8;

// Samples k0.. of the records of chunk c, from the walks of their series.
void Gather(const MaskBits& bits, size_t c, const std::vector<RegionWalk>& walks, int k0, CurveTable& curves)
{
    bool straight = true;
    for (const RegionWalk& w : walks) straight = straight && w.Straight();
    if (!straight) {
        for (size_t i = 0; i < walks.size(); ++i)
            bits.ForEach(c, [&](size_t p, size_t r) {
                curves.At(r, k0 + static_cast<int>(i)) = walks[i].At(p);
            });
        return;
    }
    const short* from[kSeriesAtOnce];
    for (size_t i = 0; i < walks.size(); ++i) from[i] = walks[i].Buffer();
    // A run of voxels fills the lanes of one group after another.
    bits.ForEachRun(c, [&](size_t p, size_t count, size_t r) {
        while (count != 0) {
            const size_t lanes = std::min(count, kLanes - r % kLanes);
            int16_t* to = &curves.At(r, k0);
            for (size_t i = 0; i < walks.size(); ++i, to += kLanes) {
                const short* v = from[i] + p;
                if (lanes == kLanes) {
                    // A whole row of the group: written past the caches, which
                    // this pass would only fill with lines read to be overwritten.
                    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
                    _mm_stream_si128(reinterpret_cast<__m128i*>(to), row);
                } else {
                    // At most seven samples: a call to copy them costs more.
                    for (size_t l = 0; l < kLanes; ++l)
                        if (l < lanes) to[l] = v[l];
                }
            }
            p += lanes;
            r += lanes;
            count -= lanes;
        }
    });
    _mm_sfence();  // the streamed rows are seen by whoever reads the table next
}

std::string SeriesName(const kelSeriesSet& set, size_t k)
{
    const std::string source = set[k].Get() && set[k]->info.Get() ? set[k]->info->source : std::string();
    return "series " + std::to_string(k) + (source.empty() || source == "memory" ? "" : " (" + source + ")");
}

std::string IndexText(const kelImage::RegionType& region, size_t position)
{
    const size_t sx = region.GetSize(0), sy = region.GetSize(1);
    const size_t at[3] = {position % sx, position / sx % sy, position / sx / sy};
    std::string text = "(";
    for (unsigned d = 0; d < 3; ++d)
        text += (d ? ", " : "") + std::to_string(region.GetIndex(d) + static_cast<kelImage::IndexValueType>(at[d]));
    return text + ")";
}

const short kLabel[3] = {0, 200, 400};
const short kOutside = -200;

// The clustering of the run; the label image, or null with an error posted.
kelImage::Pointer Cluster(kelAlgorithm& run, kelVariable& setVariable, kelVariable& maskVariable)
{
    const kelSeriesSet* set = setVariable.TryData<kelSeriesSet>();
    const kelCube* maskCube = maskVariable.TryData<kelCube>();
    if (set == nullptr || maskCube == nullptr) {
        run.PostError("the inputs must be a series set and a mask cube");
        return nullptr;
    }
    if (set->empty()) {
        run.PostError("the series set holds no series");
        return nullptr;
    }
    const kelImage* mask = maskCube->obj.GetPointer();
    std::string why;
    if (mask == nullptr) {
        run.PostError("the mask holds no image");
        return nullptr;
    }
    if (!HoldsItsVoxels(mask, &why)) {
        run.PostError(("the mask: " + why).c_str());
        return nullptr;
    }
    const kelImage::RegionType& region = mask->GetLargestPossibleRegion();
    const size_t voxels = region.GetNumberOfPixels();
    const MaskBits bits(RegionWalk(mask), voxels);
    const size_t N = bits.Records();
    if (N < 3) {
        run.PostError(("the mask has " + std::to_string(N) +
                       (N == 1 ? " voxel" : " voxels") + " above 0; three clusters need at least 3")
                          .c_str());
        return nullptr;
    }

    // The series a few at a time: their columns of the table in one pass over
    // the mask, then their images go.
    const int n = static_cast<int>(set->size());
    std::optional<CurveTable> curves(std::in_place, N, n);
    kelSeriesManager* store = kelSeriesManager::GetInstance();
    for (int k0 = 0; k0 < n; k0 += kSeriesAtOnce) {
        const int k1 = std::min(n, k0 + kSeriesAtOnce);
        std::vector<kelKeeper<kelCube>> cubes;
        std::vector<RegionWalk> walks;
        for (int k = k0; k < k1; ++k) {
            const kelKeeper<kelSeries>& series = (*set)[static_cast<size_t>(k)];
            cubes.push_back(store->GetCube(kelWatcher<kelSeries>(series)));
            const kelImage* image = cubes.back().Get() ? cubes.back()->obj.GetPointer() : nullptr;
            const std::string name = SeriesName(*set, static_cast<size_t>(k));
            if (image == nullptr) {
                const std::string problem = series.Get() ? store->GetProblem(kelWatcher<kelSeries>(series)) : "";
                run.PostError((name + " holds no image" + (problem.empty() ? "" : ": " + problem)).c_str());
                return nullptr;
            }
            if (!HoldsItsVoxels(image, &why)) {
                run.PostError((name + ": " + why).c_str());
                return nullptr;
            }
            // The series voxel a record takes sits at the mask voxel's place
            // in the walk of the series' own region.
            const size_t held = image->GetLargestPossibleRegion().GetNumberOfPixels();
            if (held < voxels) {
                run.PostError((name + " holds " + std::to_string(held) + " voxels, fewer than the mask's region " +
                               std::to_string(voxels))
                                  .c_str());
                return nullptr;
            }
            walks.emplace_back(image);
        }
        // Chunks hold very different numbers of records: one at a time.
        ParallelFor(bits.Chunks(), 1, [&](size_t c0, size_t c1) {
            for (size_t c = c0; c < c1; ++c) Gather(bits, c, walks, k0, *curves);
        });
    }

    const KMeansOutcome outcome = ClusterCurves(*curves);
    curves.reset();  // before the label image is made
    const std::string after = " after iteration " + std::to_string(outcome.iterations);
    switch (outcome.failure) {
    case KMeansOutcome::kNone:
        break;
    case KMeansOutcome::kTooFewRecords:
        run.PostError("fewer than three voxels to cluster");
        return nullptr;
    case KMeansOutcome::kUndefinedSeed:
        run.PostError(("the seed of cluster " + std::to_string(outcome.cluster) + ", voxel " +
                       IndexText(region, bits.PositionOf(outcome.seed)) +
                       ", has a curve of zeros only: no distance to it is defined")
                          .c_str());
        return nullptr;
    case KMeansOutcome::kEmptyCluster:
        run.PostError(("cluster " + std::to_string(outcome.cluster) + " holds no voxel" + after +
                       ": its mean is undefined")
                          .c_str());
        return nullptr;
    case KMeansOutcome::kUndefinedMean:
        run.PostError(("the mean curve of cluster " + std::to_string(outcome.cluster) + " is all zeros" + after +
                       ": no distance to it is defined")
                          .c_str());
        return nullptr;
    case KMeansOutcome::kUnsettled:
        run.PostError(
            ("the clusters did not settle within " + std::to_string(kKMeansMaxIterations) + " iterations").c_str());
        return nullptr;
    }

    // The mask's region, direction and spacing; the origin stays (0, 0, 0).
    kelImage::Pointer labels = kelImage::New();
    labels->SetRegions(region);
    labels->SetDirection(mask->GetDirection());
    labels->SetSpacing(mask->GetSpacing());
    labels->Allocate();
    short* out = labels->GetBufferPointer();
    ParallelFor(bits.Chunks(), MaskBits::kThreadChunks, [&](size_t c0, size_t c1) {
        const size_t chunkVoxels = MaskBits::kChunkWords * 64;
        std::fill(out + c0 * chunkVoxels, out + std::min(voxels, c1 * chunkVoxels), kOutside);
        for (size_t c = c0; c < c1; ++c)
            bits.ForEachRun(c, [&](size_t p, size_t count, size_t r) {
                for (size_t i = 0; i < count; ++i) out[p + i] = kLabel[outcome.labels[r + i]];
            });
    });
    return labels;
}

}  // namespace

void KMeansImage::Run()
{
    kelAlgorithmStack* stack = GetStack();
    kelVariable set = stack->Pop();
    kelVariable mask = stack->Pop();
    Guarded(*this, [&] {
        kelImage::Pointer labels = Cluster(*this, set, mask);
        if (!labels) return;
        kelVariable result = kelVariable::New(kelType::CUBE, "ret");
        result.GetData<kelCube>(0)->SetObj(labels);
        stack->Push(result);
    }, "not enough memory for the voxel curves");
}
