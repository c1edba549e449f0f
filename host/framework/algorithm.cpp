#include "kelAlgorithm.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <exception>

#include "kelHost.h"
#include "kelPlugin.h"

kelAlgorithmStack* kelAlgorithmStack::Shared()
{
    static kelAlgorithmStack stack;
    return &stack;
}

// ---- kelAlgorithm: the default slots ----

kelAlgorithm::kelAlgorithm() {}
const char* kelAlgorithm::GetCategory() { return "General"; }
std::string kelAlgorithm::GetAuthor() { return std::string(); }
std::string kelAlgorithm::GetHint() { return std::string(); }
std::string kelAlgorithm::GetDescription() { return std::string(); }
QFrame* kelAlgorithm::CreatePanel(QWidget*) { return nullptr; }
QIcon* kelAlgorithm::GetIcon() { return nullptr; }
kelAlgorithmStack* kelAlgorithm::GetStack() { return kelAlgorithmStack::Shared(); }

void kelAlgorithm::PostError(const char* text)
{
    kelHost::Errors().push_back({GetName(), text ? text : ""});
}

// ---- kelAlgorithmStack ----

void kelAlgorithmStack::Push(const kelVariable& variable) { entries.push_back(variable); }

kelVariable kelAlgorithmStack::Pop()
{
    if (entries.empty()) return kelVariable();
    kelVariable top = entries.back();
    entries.pop_back();
    lowWater = std::min(lowWater, entries.size());
    return top;
}

void kelAlgorithmStack::Top(std::vector<kelVariable>& out, int n)
{
    const int count = std::min(n, GetSize());
    for (int i = 0; i < count; ++i) out.push_back(entries[entries.size() - 1 - static_cast<size_t>(i)]);
}

int kelAlgorithmStack::GetSize() const { return static_cast<int>(entries.size()); }

void kelAlgorithmStack::Clear()
{
    entries.clear();
    lowWater = 0;
}

// ---- kelAlgorithmRunner ----

kelAlgorithmRunner* kelAlgorithmRunner::GetInstance()
{
    static kelAlgorithmRunner runner;
    return &runner;
}

bool kelAlgorithmRunner::Start(kelAlgorithm* algorithm, std::vector<kelVariable>& inputs,
                               std::vector<kelVariable>& outputs)
{
    if (algorithm == nullptr || !algorithm->CheckInput(inputs)) return false;

    kelAlgorithmStack& stack = *algorithm->GetStack();
    // A run may consume entries below its inputs; the copy puts them back.
    const std::vector<kelVariable> before = stack.entries;
    const size_t outerLowWater = stack.lowWater;
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) stack.Push(*it);
    stack.lowWater = stack.entries.size();

    try {
        algorithm->Run();
    } catch (const std::exception& e) {
        algorithm->PostError(e.what());
    } catch (...) {
        algorithm->PostError("the run failed with an unknown exception");
    }

    // Everything above the lowest point the run reached was pushed by it.
    const size_t first = std::min(stack.lowWater, stack.entries.size());
    const size_t pushed = stack.entries.size() - first;
    outputs.insert(outputs.end(), stack.entries.begin() + static_cast<std::ptrdiff_t>(first), stack.entries.end());
    stack.entries = before;
    stack.lowWater = std::min(outerLowWater, stack.entries.size());
    return pushed > 0;
}

// ---- kelAlgorithmManager ----

kelAlgorithmManager* kelAlgorithmManager::GetInstance()
{
    // Never destroyed: the algorithm objects it holds live as long as the process.
    static kelAlgorithmManager* manager = new kelAlgorithmManager;
    return manager;
}

kelAlgorithm* kelAlgorithmManager::GetAlgorithmByName(QString name)
{
    const std::string wanted = name.toStdString();
    for (const Entry& e : entries)
        if (wanted == e.algorithm->GetName()) return e.algorithm;
    return nullptr;
}

bool kelAlgorithmManager::Register(kelAlgorithm* algorithm, const std::string& plugin)
{
    if (algorithm == nullptr) return false;
    // The first algorithm of a name keeps it; a later one is kept alive but not found.
    if (GetAlgorithmByName(QString::fromUtf8(algorithm->GetName())) != nullptr) {
        retired.push_back(algorithm);
        return false;
    }
    entries.push_back({algorithm, plugin});
    return true;
}

bool kelAlgorithmManager::LoadPlugin(const std::string& path, std::string* error)
{
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        if (error) *error = path + ": " + dlerror();
        return false;
    }
    auto count = reinterpret_cast<kelGetAlgorithmNum>(dlsym(library, "GetAlgorithmNum"));
    auto make = reinterpret_cast<kelGetAlgorithmByIndex>(dlsym(library, "GetAlgorithmByIndex"));
    if (count == nullptr || make == nullptr) {
        if (error) *error = path + ": not a plug-in (GetAlgorithmNum or GetAlgorithmByIndex missing)";
        dlclose(library);
        return false;
    }
    std::string plugin = path.substr(path.find_last_of('/') + 1);
    plugin = plugin.substr(0, plugin.find('.'));
    // The library stays loaded: the host keeps its algorithm objects for good.
    const int n = count();
    for (int i = 0; i < n; ++i) Register(make(i), plugin);
    return true;
}

std::vector<std::string> kelAlgorithmManager::LoadFolder(const std::string& folder)
{
    std::vector<std::string> failures;
    std::vector<std::string> files;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0 && name.rfind("lib", 0) != 0)
                files.push_back(folder + "/" + name);
        }
        closedir(dir);
    } else {
        failures.push_back(folder + ": cannot open the plug-in folder");
    }
    std::sort(files.begin(), files.end());  // a stable registry order
    for (const std::string& f : files) {
        std::string why;
        if (!LoadPlugin(f, &why)) failures.push_back(why);
    }
    return failures;
}

void kelAlgorithmManager::Clear()
{
    for (const Entry& e : entries) retired.push_back(e.algorithm);
    entries.clear();
}
