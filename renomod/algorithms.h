// The renal GFR algorithms as the host sees them.
#pragma once

#include <string>
#include <vector>

#include "kelAlgorithm.h"

// Declares the kidney curve and image algorithms as classes driven through the kelAlgorithm
// virtuals: CheckInput compares the types of the offered inputs and Run does the work. The curve
// tools and per-voxel maps pop their inputs from the algorithm's stack and push one result, or
// post an error and push nothing. Variants derive from a sibling and override little more than the
// name and the step that differs, so a change to a base's input check or category reaches them
// too.
class GFRCalculator : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
    QFrame* CreatePanel(QWidget* parent) override;
    QIcon* GetIcon() override;
};

// Input check, category, icon and panel are inherited, so this takes the same three inputs as its
// base.
class RegGFRCalculator : public GFRCalculator {
public:
    const char* GetName() override;
    void Run() override;
};

class TimePointArr : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
    QIcon* GetIcon() override;
};

class DrawSpecial : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
};

class CurveSmooth : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
};

// Output has the input's length and starts with 0, then each sample minus the one before: {2, 5,
// 4} gives {0, 3, -1}. An empty curve still gives one 0.
class CurveDiff : public CurveSmooth {
public:
    const char* GetName() override;
    void Run() override;
};

class YAxisDensityCurve : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
    virtual bool IsCubeType(int unused, int type);
};

// Per-voxel maps of the voxel time curves; the subclasses pick the value.
class CubeTimeSequence : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    void Run() override;
    // For the five map classes that have a kernel, Run selects it by exact class and bypasses this
    // call when the frames are buffered and number at most 32768. A change to one of those bodies
    // therefore needs the same change in its kernel; a further subclass is reached through this
    // call.
    virtual float CurveValue(std::vector<int>& curve) = 0;
    // Run passes each fetched frame through here, then checks the results against the first
    // series' region as fetched, so an override has to preserve that region.
    virtual kelImage::Pointer RegisterFrame(kelImage::Pointer frame);
};

class PeakImage : public CubeTimeSequence {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    const char* GetCategory() override;
    float CurveValue(std::vector<int>& curve) override;
};

// For {0, 3, 9, 6} the threshold is 6, first crossed between 3 and 9, so the value is position 1.
class HalfPeakImage : public PeakImage {
public:
    const char* GetName() override;
    float CurveValue(std::vector<int>& curve) override;
};

class DiffImage : public CubeTimeSequence {
public:
    const char* GetName() override;
    const char* GetCategory() override;
    float CurveValue(std::vector<int>& curve) override;
};

class SumImage : public PeakImage {
public:
    const char* GetName() override;
    float CurveValue(std::vector<int>& curve) override;
};

// Position times height of the first maximum: {0, 5, 9, 3} gives 2 * 9 = 18.
class PeakMulTimeImage : public PeakImage {
public:
    const char* GetName() override;
    float CurveValue(std::vector<int>& curve) override;
};

class KMeansImage : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
};

class GFRPlot : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
    std::string GetDescription() override;
};

// Run uses PeakToMinRatio, not the inherited CurveValue, and skips RegisterFrame and the message
// box.
class VarPlot : public PeakImage {
public:
    const char* GetName() override;
    void Run() override;
};

class MaskHistogram : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
    std::string GetDescription() override;
};

class OtsuMultiSeg : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
    std::string GetDescription() override;
};

// Whole seconds between two times of day, a - b, in 32-bit wrap-around arithmetic.
int SecondsBetween(kelTime& a, kelTime& b);
