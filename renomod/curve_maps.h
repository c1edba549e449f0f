// Reductions of one voxel time curve (the value of a voxel in each frame, in
// series order), and the switch between the two builds of the map kernels.
#pragma once

#include <vector>

// Position of the first maximum; `peak` receives the maximum. An empty curve
// gives 0 and leaves `peak` as it was.
int FindPeak(const std::vector<int>& curve, int& peak);

// Position of the sample before the first pair that reaches or passes two
// thirds of the maximum, searched from the start; n - 2 when no pair does.
double CrossingIndex(const std::vector<int>& curve);

// The first maximum above -1 over the smallest sample at or after it. A curve
// with no sample above -1 gives 0.
float PeakToMinRatio(const std::vector<int>& curve);

// The map kernels exist in a baseline build and, where the processor has
// AVX2, a wide one; both give the same voxels. Wide kernels are used where
// available unless switched off here (tests compare the two).
bool WideMapKernelsAvailable();
void UseWideMapKernels(bool use);
