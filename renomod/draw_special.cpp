// DrawSpecialCurve: the Patlak plot points x = (integral of A) / A, y = B / A.
#include <cstdint>
#include <vector>

#include "algorithms.h"
#include "run_support.h"

void DrawSpecial::Run()
{
    kelAlgorithmStack* stack = GetStack();
    kelVariable set = stack->Pop();
    // Without an answer of the nested run the next entries are still A and B.
    kelVariable times = NestedTimePoints(set);
    kelVariable blood = stack->Pop();
    kelVariable organ = stack->Pop();

    kelArray* T = times.TryData<kelArray>();
    if (T == nullptr) {
        PostError("no time points for the series set");
        return;
    }
    kelArray* A = blood.TryData<kelArray>();
    kelArray* B = organ.TryData<kelArray>();
    if (A == nullptr || B == nullptr) {
        PostError("the curves must be float arrays");
        return;
    }
    if (A->size() < B->size()) {
        PostError("the blood curve must have a sample for every organ sample");
        return;
    }
    if (T->size() < B->size()) {
        PostError("there must be a time for every sample");
        return;
    }

    // The running value is cut to a whole number at every step, so each
    // trapezoid loses its fraction as it is added.
    std::vector<float> I;
    int32_t acc = 0;
    for (int i = 0; i < B->size(); ++i) {
        if (i == 0) acc = 0;
        else
            acc = TruncToInt(static_cast<double>(acc) +
                             (static_cast<double>((*T)[i]) - static_cast<double>((*T)[i - 1])) *
                                 (static_cast<double>((*A)[i]) + static_cast<double>((*A)[i - 1])) / 2.0);
        I.push_back(static_cast<float>(acc));
    }

    kelVariable result = kelVariable::New(kelType::DMAT, "Spe");
    kelMatrix& spe = *result.GetData<kelMatrix>(0);
    spe.addrow(2);
    std::vector<float>& x = spe[0]();
    std::vector<float>& y = spe[1]();
    for (int i = 0; i < B->size(); ++i) {
        const float d = (*A)[i] == 0.0f ? 0.1f : (*A)[i];
        x.push_back(I[static_cast<size_t>(i)] / d);
        y.push_back((*B)[i] / d);
    }
    stack->Push(result);
}
