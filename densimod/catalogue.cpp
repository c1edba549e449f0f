// Plug-in entry, names, categories and input checks.
#include "algorithms.h"
#include "kelPlugin.h"

KEL_PLUGIN_EXPORT int GetAlgorithmNum() { return 5; }

// Makes a new object on each call and keeps no pointer to it. The cases must cover 0 to
// GetAlgorithmNum() - 1; any other index, a negative one included, gives null.
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int index)
{
    switch (index) {
    case 0: return new TDCalculator;
    case 1: return new AvgTDCalculator;
    case 2: return new MaxTDCalculator;
    case 3: return new ArrayCombine;
    case 4: return new CircleGen;
    default: return nullptr;
    }
}

bool TDCalculator::CheckInput(std::vector<kelVariable>& inputs)
{
    // The size is tested first, so a shorter list is never indexed. Type codes alone are compared:
    // a variable with the right code but no payload passes here and is left to the run.
    return inputs.size() == 2 && inputs[0].GetType() == kelType::SSET && inputs[1].GetType() == kelType::CUBE;
}
const char* TDCalculator::GetName() { return "TDCalculator"; }
const char* TDCalculator::GetCategory() { return "Kidney"; }
const char* AvgTDCalculator::GetName() { return "AvgTDCalculator"; }
const char* AvgTDCalculator::GetCategory() { return "Kidney"; }
const char* MaxTDCalculator::GetName() { return "MaxTDCalculator"; }
const char* MaxTDCalculator::GetCategory() { return "Kidney"; }

bool ArrayCombine::CheckInput(std::vector<kelVariable>& inputs)
{
    for (kelVariable& v : inputs)
        if (v.GetType() != kelType::DARR) return false;
    // An empty list also gets here; on an empty stack the run then pushes a matrix without rows.
    return true;
}
const char* ArrayCombine::GetName() { return "ArrayCombine"; }
const char* ArrayCombine::GetCategory() { return "Statistics"; }

bool CircleGen::CheckInput(std::vector<kelVariable>& inputs) { return inputs.empty(); }
const char* CircleGen::GetName() { return "CircleGen"; }
const char* CircleGen::GetCategory() { return "Statistics"; }
