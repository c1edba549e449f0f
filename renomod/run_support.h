// Small helpers shared by the runs.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kelAlgorithm.h"

// Truncation toward zero to a signed 32-bit integer, defined for every input:
// values beyond the range saturate and not-a-number gives 0.
inline int32_t TruncToInt(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// One time step cut to whole seconds: the difference of two times, taken in
// double so that it is exact before the truncation.
inline int32_t WholeSeconds(float later, float earlier)
{
    return TruncToInt(static_cast<double>(later) - static_cast<double>(earlier));
}

// The runs that later work brings; until then they say so and push nothing.
inline void PostNotAvailable(kelAlgorithm* algorithm) { algorithm->PostError("not available in this build"); }
