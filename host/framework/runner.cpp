// The runner: one run on the shared stack, its outputs handed back.
#include <algorithm>
#include <exception>

#include "kelHost.h"

namespace {
kelAlgorithm*& Current()
{
    static kelAlgorithm* current = nullptr;
    return current;
}
}  // namespace

namespace kelHost {

kelAlgorithm* Running() { return Current(); }
RunningScope::RunningScope(kelAlgorithm* algorithm) : outer(Current()) { Current() = algorithm; }
RunningScope::~RunningScope() { Current() = outer; }

}  // namespace kelHost

kelAlgorithmRunner* kelAlgorithmRunner::GetInstance()
{
    static kelAlgorithmRunner runner;
    return &runner;
}

bool kelAlgorithmRunner::Start(kelAlgorithm* algorithm, std::vector<kelVariable>& inputs,
                               std::vector<kelVariable>& outputs)
{
    if (algorithm == nullptr || !algorithm->CheckInput(inputs)) return false;

    kelHostStack& stack = kelHostStack::Shared();
    // A run may consume entries below its inputs; the copy puts them back.
    const std::vector<kelVariable> before = stack.entries;
    const size_t outerLowWater = stack.lowWater;
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) stack.Push(*it);
    stack.lowWater = stack.entries.size();

    {
        kelHost::RunningScope running(algorithm);
        try {
            algorithm->Run();
        } catch (const std::exception& e) {
            algorithm->PostError(e.what());
        } catch (...) {
            algorithm->PostError("the run failed with an unknown exception");
        }
    }

    // Everything above the lowest point the run reached was pushed by it.
    const size_t first = std::min(stack.lowWater, stack.entries.size());
    const size_t pushed = stack.entries.size() - first;
    outputs.insert(outputs.end(), stack.entries.begin() + static_cast<std::ptrdiff_t>(first), stack.entries.end());
    stack.entries = before;
    stack.lowWater = std::min(outerLowWater, stack.entries.size());
    return pushed > 0;
}
