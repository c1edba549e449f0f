// The algorithm base: the default slots, the stack and the error post.
#include "kelAlgorithm.h"

#include "kelHost.h"

kelAlgorithm::kelAlgorithm() {}
const char* kelAlgorithm::GetCategory() { return "General"; }
std::string kelAlgorithm::GetAuthor() { return std::string(); }
std::string kelAlgorithm::GetHint() { return std::string(); }
std::string kelAlgorithm::GetDescription() { return std::string(); }
QFrame* kelAlgorithm::CreatePanel(QWidget*) { return nullptr; }
QIcon* kelAlgorithm::GetIcon() { return nullptr; }
// Callers share one stack here, so a result left by one run can be popped by the next.
kelAlgorithmStack* kelAlgorithm::GetStack() { return &kelHostStack::Shared(); }

void kelAlgorithm::PostError(const char* text)
{
    // Null text becomes an empty string, since std::string cannot be built from null. Posting only
    // records the error; the caller must still return.
    kelHost::Errors().push_back({GetName(), text ? text : ""});
}
