// GFRPlot: a GFR value per time point.
#include <QString>

#include "algorithms.h"
#include "run_support.h"

namespace {

// Starts a time-density algorithm on (series set, mask); its curve, or null
// when the start fails or its first output is no float array.
kelArray* StartCurve(kelAlgorithm* algorithm, kelVariable& set, kelVariable& mask, std::vector<kelVariable>& outputs)
{
    if (algorithm == nullptr) return nullptr;
    std::vector<kelVariable> inputs{set, mask};
    if (!kelAlgorithmRunner::GetInstance()->Start(algorithm, inputs, outputs) || outputs.empty()) return nullptr;
    return outputs[0].TryData<kelArray>();
}

}  // namespace

void GFRPlot::Run()
{
    kelAlgorithmStack* stack = GetStack();
    kelVariable set = stack->Pop();
    kelVariable kidney = stack->Pop();
    kelVariable cortex = stack->Pop();

    kelAlgorithmManager* registry = kelAlgorithmManager::GetInstance();
    kelAlgorithm* sumCurve = registry->GetAlgorithmByName(QString("TDCalculator"));
    kelAlgorithm* meanCurve = registry->GetAlgorithmByName(QString("AvgTDCalculator"));

    // The output lists keep the curves alive until the run ends.
    std::vector<kelVariable> outC, outM, outK;
    kelArray* C = StartCurve(sumCurve, set, cortex, outC);
    kelArray* M = C ? StartCurve(meanCurve, set, cortex, outM) : nullptr;
    kelArray* K = M ? StartCurve(sumCurve, set, kidney, outK) : nullptr;
    kelSeriesSet* series = set.TryData<kelSeriesSet>();
    // Values are paired with times by position, so a curve that left out a
    // series would meet the wrong times.
    if (K == nullptr || series == nullptr || C->size() != K->size() || M->size() != C->size() ||
        static_cast<size_t>(C->size()) != series->size()) {
        PostError("TDCError");
        return;
    }

    const int n = C->size();
    std::vector<float> V;
    V.reserve(static_cast<size_t>(n));
    for (int i = 0; i < K->size(); ++i) {
        const double a = static_cast<double>((*K)[i]) * 5.1788 / 1000.0;
        const double b = static_cast<double>((*M)[i]) * 15124.0 * 5.1788 / 1000.0;
        V.push_back(static_cast<float>(a - b));
    }

    kelVariable result = kelVariable::New(kelType::DARR, "GARR");
    std::vector<float>& garr = (*result.GetData<kelArray>(0))();

    kelVariable times = NestedTimePoints(set);
    kelArray* T = times.TryData<kelArray>();
    if (T == nullptr) {
        PostError("no time points for the series set");
        return;
    }
    if (T->size() < n) {
        PostError("TDCError");
        return;
    }

    float S = 0.0f;
    for (int j = 0; j < n; ++j) {
        if (j > 0) {
            const int32_t dt = WholeSeconds((*T)[j], (*T)[j - 1]);
            S = static_cast<float>((static_cast<double>((*M)[j]) + static_cast<double>((*M)[j - 1])) * dt / 2.0 +
                                   static_cast<double>(S));
        }
        if (S != 0.0f)
            garr.push_back(static_cast<float>(static_cast<double>(V[static_cast<size_t>(j)]) / S * 60.0 / 0.7));
        else
            garr.push_back(0.0f);
    }
    stack->Push(result);
}
