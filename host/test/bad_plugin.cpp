// Plug-ins that break the rules of a plug-in, one fault each (the build
// defines which), for the tests of loading: beside them the real plug-ins
// must still be loaded, and none of theirs.
#include <stdexcept>

#include "kelAlgorithm.h"
#include "kelPlugin.h"

namespace {

class Stray : public kelAlgorithm {
public:
    explicit Stray(const char* name_, const char* category_ = "Test") : name(name_), category(category_) {}
    bool CheckInput(std::vector<kelVariable>&) override { return true; }
    const char* GetName() override { return name; }
    const char* GetCategory() override { return category; }
    void Run() override {}

private:
    const char* name;
    const char* category;
};

}  // namespace

#if defined(KEL_BAD_CountThrows)
KEL_PLUGIN_EXPORT int GetAlgorithmNum() { throw std::runtime_error("count failed"); }
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int) { return new Stray("Stray"); }
#elif defined(KEL_BAD_CountHuge)
KEL_PLUGIN_EXPORT int GetAlgorithmNum() { return 1000000000; }
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int) { return new Stray("Stray"); }
#elif defined(KEL_BAD_CountNegative)
KEL_PLUGIN_EXPORT int GetAlgorithmNum() { return -1; }
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int) { return new Stray("Stray"); }
#elif defined(KEL_BAD_NullName)
KEL_PLUGIN_EXPORT int GetAlgorithmNum() { return 2; }
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int i) { return new Stray(i == 0 ? "Stray" : nullptr); }
#elif defined(KEL_BAD_EmptyName)
KEL_PLUGIN_EXPORT int GetAlgorithmNum() { return 1; }
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int) { return new Stray(""); }
#elif defined(KEL_BAD_NullObject)
KEL_PLUGIN_EXPORT int GetAlgorithmNum() { return 2; }
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int i) { return i == 0 ? new Stray("Stray") : nullptr; }
#elif defined(KEL_BAD_IndexThrows)
KEL_PLUGIN_EXPORT int GetAlgorithmNum() { return 2; }
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int i)
{
    if (i == 1) throw 42;  // no std::exception
    return new Stray("Stray");
}
#elif defined(KEL_BAD_NullCategory)
KEL_PLUGIN_EXPORT int GetAlgorithmNum() { return 1; }
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int) { return new Stray("Uncategorised", nullptr); }
#elif defined(KEL_BAD_Peaks)
// Breaks no rule of its own: it offers a name that Renomod offers too.
KEL_PLUGIN_EXPORT int GetAlgorithmNum() { return 1; }
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int) { return new Stray("PeakImage"); }
#else
#error "which fault?"
#endif
