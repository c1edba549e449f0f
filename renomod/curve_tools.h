// The sums behind CurveSmooth, for the run and its tests.
#pragma once

#include <cstdint>

// The radii whose window arithmetic (2r + 1, i - r, i + r) fits in 32 bits.
constexpr int kSmallestRadius = -1073741824;
constexpr int kLargestRadius = 1073741823;

// sum + v + v + ... (`count` additions), each sum rounded to a float: the
// value of the plain loop, in far fewer steps when the count is large.
float RepeatedSum(float sum, float v, uint64_t count);

// Output sample i of the moving average of curve[0 .. n-1] (n >= 1) over the
// window i - r .. i + r, the end samples standing in for the samples beyond
// the curve, the sum a float rounded after every addition and divided by
// 2r + 1 (exactly converted), the quotient rounded to a float.
float SmoothedSample(const float* curve, int n, int i, int r);
