// Per-voxel maps of the voxel time curves.
#include "algorithms.h"
#include "run_support.h"

void CubeTimeSequence::Run() { PostNotAvailable(this); }
kelImage::Pointer CubeTimeSequence::RegisterFrame(kelImage::Pointer frame) { return frame; }
void VarPlot::Run() { PostNotAvailable(this); }

// The map values come with the maps' run; nothing calls them before.
float PeakImage::CurveValue(std::vector<int>&) { return std::nanf(""); }
float HalfPeakImage::CurveValue(std::vector<int>&) { return std::nanf(""); }
float DiffImage::CurveValue(std::vector<int>&) { return std::nanf(""); }
float SumImage::CurveValue(std::vector<int>&) { return std::nanf(""); }
float PeakMulTimeImage::CurveValue(std::vector<int>&) { return std::nanf(""); }
