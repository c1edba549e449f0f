// ArrayCombine and CircleGen.
#include <cmath>

#include "algorithms.h"

void ArrayCombine::Run()
{
    kelAlgorithmStack* stack = GetStack();
    // Every entry the stack holds is taken, also those below the inputs.
    const int count = stack->GetSize();
    kelVariable result = kelVariable::New(kelType::DMAT, "data");
    kelMatrix& rows = *result.GetData<kelMatrix>(0);

    for (int k = 0; k < count; ++k) {
        // The first input lies on top, so popping gives the rows in input order. An entry of
        // another kind, or one that is not valid, is popped too but leaves no row.
        kelVariable v = stack->Pop();
        if (v.GetType() == kelType::DARR && v.IsValid()) {
            kelArray& from = *v.GetData<kelArray>(0);
            rows.addrow()() = from();
        } else if (v.GetType() == kelType::DMAT && v.IsValid()) {
            kelMatrix& from = *v.GetData<kelMatrix>(0);
            for (int r = 0; r < from.rowcount(); ++r) rows.addrow()() = from[r]();
        }
    }
    stack->Push(result);
}

void CircleGen::Run()
{
    kelVariable result = kelVariable::New(kelType::DMAT, "Cir");
    kelMatrix& rows = *result.GetData<kelMatrix>(0);
    std::vector<float>& x = rows.addrow()();
    std::vector<float>& y = rows.addrow()();
    // The steps are 4 degrees, so i = 45 lies at 180 and the last, i = 89, at 356; the first point
    // is not repeated to close the circle.
    for (int i = 0; i < 90; ++i) {
        const double a = i * 4.0 / 180.0 * 3.1415926;
        x.push_back(static_cast<float>(std::sin(a) * 20.0));
        y.push_back(static_cast<float>(std::cos(a) * 20.0));
    }
    GetStack()->Push(result);
}
