// GFRCalculator and RegGFRCalculator: the filtration rate from a blood curve A
// and a kidney curve B, by two samples or by a least-squares window.
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms.h"
#include "gfr_panel.h"
#include "kelSeriesManager.h"
#include "kelUtil.h"
#include "run_support.h"
#include "two_regressor_fit.h"

namespace {

// Everything both runs compute before their own solution.
struct GFRInputs {
    kelVariable set, blood, kidney, times;  // held until the run ends
    kelKeeper<kelCube> cube;
    std::vector<float> A, B;  // shifted copies: the caller's curves keep their values
    std::vector<float> I;     // integral of A
    float v = 0.0f;
    float hct = 0.0f;
    int T1 = 0;
    int T2 = 0;
    int n = 0;
};

// Trapezoids of A over the times, each time step cut to whole seconds.
std::vector<float> Integral(const std::vector<float>& A, kelArray& T)
{
    const int n = static_cast<int>(A.size());
    std::vector<float> I(A.size(), 0.0f);
    double s = 0.0;
    for (int j = 1; j < n; ++j) {
        const int32_t dt = WholeSeconds(T[j], T[j - 1]);
        s = ((static_cast<double>(A[j]) + static_cast<double>(A[j - 1])) * dt) / 2.0 + s;
        I[j] = static_cast<float>(s);
    }
    return I;
}

std::vector<float> MinusFirst(const std::vector<float>& curve)
{
    const double first = curve[0];
    std::vector<float> shifted(curve.size());
    for (size_t i = 0; i < curve.size(); ++i) shifted[i] = static_cast<float>(static_cast<double>(curve[i]) - first);
    return shifted;
}

// Pops the inputs, runs the time points, checks, shifts, integrates and asks
// the parameters. False when the run ends here (with a posted error for every
// case that has no defined result).
bool Prepare(kelAlgorithm* algorithm, GFRInputs& in)
{
    kelAlgorithmStack* stack = algorithm->GetStack();
    const int N = stack->GetSize();
    in.set = stack->Pop();
    in.blood = stack->Pop();
    in.kidney = stack->Pop();

    kelVariable ret = NestedTimePoints(in.set);
    const bool haveTimes = ret.IsValid();
    in.times = ret;
    // Times left below the three inputs replace the computed ones.
    if (haveTimes && N == 4) in.times = stack->Pop();

    kelSeriesSet* S = in.set.TryData<kelSeriesSet>();
    kelArray* A = in.blood.TryData<kelArray>();
    kelArray* B = in.kidney.TryData<kelArray>();
    if (S == nullptr || A == nullptr || B == nullptr || A->size() != B->size()) return false;

    if (!haveTimes) {
        algorithm->PostError("no time points for the series set");
        return false;
    }
    if (S->empty()) {
        algorithm->PostError("the series set must not be empty");
        return false;
    }
    in.n = A->size();
    if (in.n == 0) {
        algorithm->PostError("the curves must not be empty");
        return false;
    }
    kelArray* T = in.times.TryData<kelArray>();
    if (T == nullptr) {
        algorithm->PostError("the times must be a float array");
        return false;
    }
    if (T->size() < in.n) {
        algorithm->PostError("there must be a time for every sample");
        return false;
    }
    in.cube = kelSeriesManager::GetInstance()->GetCube(kelWatcher<kelSeries>((*S)[0]));
    if (in.cube.Get() == nullptr || !in.cube->obj) {
        algorithm->PostError("the first series has no image");
        return false;
    }

    in.A = MinusFirst((*A)());
    in.B = MinusFirst((*B)());
    in.I = Integral(in.A, *T);

    const kelImage::SpacingType spacing = in.cube->obj->GetSpacing();
    float px = static_cast<float>(spacing[0]);
    float py = static_cast<float>(spacing[1]);
    float pz = static_cast<float>(spacing[2]);
    float timeInterval = 3.0f;  // asked for the user's record; no step uses it
    int T1 = 6;
    int T2 = 15;
    float HCT = 0.325f;
    kelUtil::scanf("PixelSize:%f,%f,%f\nTimeInterval:%f\nT1:%d;T2:%d\nHCT:%f", &px, &py, &pz, &timeInterval, &T1,
                   &T2, &HCT);
    in.v = static_cast<float>(static_cast<double>(px) * static_cast<double>(py) * static_cast<double>(pz));
    // Past the end or negative: the last sample.
    if (static_cast<uint32_t>(T2) >= static_cast<uint32_t>(in.n)) T2 = in.n - 1;
    if (T1 < 0 || T1 > in.n - 1) {
        algorithm->PostError(("T1 must be a sample index from 0 to " + std::to_string(in.n - 1)).c_str());
        return false;
    }
    in.T1 = T1;
    in.T2 = T2;
    in.hct = HCT;
    return true;
}

float GFRFromSlope(float hct, double slope)
{
    return static_cast<float>((((1.0 - static_cast<double>(hct)) * slope) / 1000.0) * 60.0);
}

kelVariable Number(const char* name, float value)
{
    kelVariable v = kelVariable::New(kelType::DNUM, name);
    (*v.GetData<kelNumber>(0))() = value;
    return v;
}

}  // namespace

void GFRCalculator::Run()
{
    GFRInputs in;
    if (!Prepare(this, in)) return;

    // Cramer's rule for v * B = Ki * I + Vol * A at the two samples.
    const double A1 = in.A[in.T1], I1 = in.I[in.T1], B1 = static_cast<double>(in.B[in.T1]) * in.v;
    const double A2 = in.A[in.T2], I2 = in.I[in.T2], B2 = static_cast<double>(in.B[in.T2]) * in.v;
    const double Vol = (B1 * I2 - B2 * I1) / (A1 * I2 - A2 * I1);
    const double Ki = (B1 * A2 - A1 * B2) / (I1 * A2 - I2 * A1);

    GetStack()->Push(Number("GFR", GFRFromSlope(in.hct, Ki)));
    GetStack()->Push(Number("Vol", static_cast<float>(Vol)));
}

void RegGFRCalculator::Run()
{
    GFRInputs in;
    if (!Prepare(this, in)) return;
    if (in.T1 > in.T2) {
        PostError("T1 must not be greater than T2");
        return;
    }

    const int m = in.T2 - in.T1 + 1;  // both lie in 0 to n - 1
    std::vector<double> x1(static_cast<size_t>(m)), x2(static_cast<size_t>(m)), y(static_cast<size_t>(m));
    for (int k = 0; k < m; ++k) {
        const size_t i = static_cast<size_t>(in.T1 + k);
        x1[static_cast<size_t>(k)] = in.A[i];
        x2[static_cast<size_t>(k)] = in.I[i];
        y[static_cast<size_t>(k)] = static_cast<double>(in.B[i]) * in.v;
    }
    TwoRegressorFit fit(x1.data(), x2.data(), y.data(), m);
    fit.Solve();

    GetStack()->Push(Number("GFR", GFRFromSlope(in.hct, fit.b)));
}

QFrame* GFRCalculator::CreatePanel(QWidget* parent) { return new GFRPanel(this, parent); }
