// The shared stack. Only the host makes it, so every kelAlgorithmStack is a
// kelHostStack.
#include <algorithm>

#include "kelHost.h"

namespace {
kelHostStack& Self(kelAlgorithmStack* stack) { return *static_cast<kelHostStack*>(stack); }
const kelHostStack& Self(const kelAlgorithmStack* stack) { return *static_cast<const kelHostStack*>(stack); }
}  // namespace

kelHostStack& kelHostStack::Shared()
{
    static kelHostStack stack;
    return stack;
}

void kelHostStack::Clear()
{
    entries.clear();
    lowWater = 0;
}

void kelAlgorithmStack::Push(const kelVariable& variable) { Self(this).entries.push_back(variable); }

// An empty stack gives a default variable, whose IsValid() is false. lowWater only ever falls here
// and Push leaves it alone, which lets the runner tell outputs from leftovers: from 3 entries with
// lowWater 3, two pops and one push leave 2 entries and lowWater 1, so the entry at index 1 is
// output.
kelVariable kelAlgorithmStack::Pop()
{
    kelHostStack& self = Self(this);
    if (self.entries.empty()) return kelVariable();
    kelVariable top = self.entries.back();
    self.entries.pop_back();
    self.lowWater = std::min(self.lowWater, self.entries.size());
    return top;
}

// Appends without popping, topmost first; a larger n is cut to the size.
void kelAlgorithmStack::Top(std::vector<kelVariable>& out, int n)
{
    const std::vector<kelVariable>& entries = Self(this).entries;
    const int count = std::min(n, GetSize());
    for (int i = 0; i < count; ++i) out.push_back(entries[entries.size() - 1 - static_cast<size_t>(i)]);
}

int kelAlgorithmStack::GetSize() const { return static_cast<int>(Self(this).entries.size()); }
