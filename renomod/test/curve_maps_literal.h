// The curve maps in their plain form, the reference of the tests and the
// benchmark: every frame walked with its own region iterator in lock-step
// with the output's, a new time curve built for every voxel, and one call of
// the map's value per voxel.
#pragma once

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>

#include <vector>

#include "algorithms.h"
#include "curve_maps.h"
#include "run_support.h"

namespace curvemaps {

// The output has the first frame's region and spacing, and ITK's default
// origin and direction.
template <class Value> kelImage::Pointer LiteralMap(const std::vector<kelImage::Pointer>& frames, Value value)
{
    const kelImage::RegionType region = frames.at(0)->GetLargestPossibleRegion();
    kelImage::Pointer output = kelImage::New();
    output->SetLargestPossibleRegion(region);
    output->SetBufferedRegion(region);
    output->SetRequestedRegion(region);
    output->SetSpacing(frames[0]->GetSpacing());
    output->Allocate();

    std::vector<itk::ImageRegionConstIterator<kelImage>> walkers;
    for (const kelImage::Pointer& frame : frames)
        walkers.emplace_back(frame, frame->GetLargestPossibleRegion());
    itk::ImageRegionIterator<kelImage> out(output, output->GetLargestPossibleRegion());
    while (!out.IsAtEnd()) {
        std::vector<int> curve;
        for (auto& w : walkers) curve.push_back(static_cast<int>(w.Get()));
        const float v = value(curve);
        out.Set(VoxelFromFloat(v));
        for (auto& w : walkers) ++w;
        ++out;
    }
    return output;
}

// One of the five maps of the shared run, through its virtual operations.
inline kelImage::Pointer LiteralMap(CubeTimeSequence& map, const std::vector<kelImage::Pointer>& frames)
{
    std::vector<kelImage::Pointer> hooked;
    for (const kelImage::Pointer& frame : frames) hooked.push_back(map.RegisterFrame(frame));
    return LiteralMap(hooked, [&map](std::vector<int>& curve) { return map.CurveValue(curve); });
}

inline kelImage::Pointer LiteralVarPlot(const std::vector<kelImage::Pointer>& frames)
{
    return LiteralMap(frames, [](std::vector<int>& curve) { return PeakToMinRatio(curve); });
}

}  // namespace curvemaps
