#include "run_support.h"

#include <cstring>

#include "algorithms.h"

kelVariable RunNested(kelAlgorithm& local, const std::vector<kelVariable>& inputs, int alreadyOnStack, int type,
                      const char* name)
{
    kelAlgorithmStack* stack = local.GetStack();
    // Whatever lies at or below this depth is not the nested run's.
    const int depth = stack->GetSize() - alreadyOnStack;
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) stack->Push(*it);
    local.Run();
    if (stack->GetSize() <= depth) return kelVariable();
    kelVariable answer = stack->Pop();
    // Anything else it left above the depth is its own; drop it.
    while (stack->GetSize() > depth) stack->Pop();
    if (!answer.IsValid() || answer.GetType() != type || std::strcmp(answer.GetName().c_str(), name) != 0)
        return kelVariable();
    return answer;
}

kelVariable NestedTimePoints(const kelVariable& set)
{
    TimePointArr timePoints;
    return RunNested(timePoints, {set}, 0, kelType::DARR, "Ret");
}
