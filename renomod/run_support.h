// Small helpers shared by the runs.
#pragma once

#include <itkMacro.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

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

// A float result as a voxel: truncated toward zero to a signed 32-bit integer
// whose low 16 bits are the voxel, so results beyond the 16-bit range wrap
// (50000 gives -15536). A value without a 32-bit truncation (infinite, not a
// number, or beyond the range) gives the processor's "integer indefinite",
// whose low 16 bits are 0.
inline int16_t VoxelFromFloat(float v)
{
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;
    const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(v));
    return static_cast<int16_t>(static_cast<uint16_t>(bits & 0xffffu));
}

// A nested run: `local` runs directly on the shared stack, not through the
// runner. `inputs` are pushed first so that its first Pop gives inputs[0];
// `alreadyOnStack` more of its inputs lie on the stack below them. Its answer
// is the entry it left on top above everything it was given, when that has
// the type and the name asked for; otherwise a variable that is not valid.
kelVariable RunNested(kelAlgorithm& local, const std::vector<kelVariable>& inputs, int alreadyOnStack, int type,
                      const char* name);

// The acquisition times of a series set: its "Ret" from a local TimePointArr,
// whose prompts the user sees here. Not valid when that run gave none.
kelVariable NestedTimePoints(const kelVariable& set);

// Nothing thrown leaves a run: ITK's exceptions, a failed allocation and any
// other exception become the run's error text, and what the body had not
// pushed stays unpushed.
template <class Body> void Guarded(kelAlgorithm& run, Body body, const char* outOfMemory = "not enough memory for the run")
{
    try {
        body();
    } catch (const itk::ExceptionObject& e) {
        run.PostError(("ITK: " + std::string(e.GetDescription())).c_str());
    } catch (const std::bad_alloc&) {
        run.PostError(outOfMemory);
    } catch (const std::exception& e) {
        run.PostError(e.what());
    } catch (...) {
        run.PostError("the run failed with an unknown exception");
    }
}
