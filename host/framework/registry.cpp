// The registry of algorithms by name. Only the host makes it, so the
// kelAlgorithmManager is a kelHostRegistry.
#include "kelHost.h"

kelHostRegistry& kelHostRegistry::Shared()
{
    // Never destroyed: the algorithm objects it holds live as long as the process.
    static kelHostRegistry* registry = new kelHostRegistry;
    return *registry;
}

kelAlgorithmManager* kelAlgorithmManager::GetInstance() { return &kelHostRegistry::Shared(); }

kelAlgorithm* kelAlgorithmManager::GetAlgorithmByName(QString name)
{
    const kelHostRegistry::Entry* e = static_cast<kelHostRegistry*>(this)->Find(name.toStdString());
    return e ? e->algorithm : nullptr;
}

const kelHostRegistry::Entry* kelHostRegistry::Find(const std::string& name)
{
    for (const Entry& e : entries)
        if (name == e.algorithm->GetName()) return &e;
    return nullptr;
}

bool kelHostRegistry::Register(kelAlgorithm* algorithm, const std::string& plugin, const std::string& file)
{
    if (algorithm == nullptr) return false;
    const char* name = algorithm->GetName();
    if (name == nullptr || Find(name) != nullptr) {
        retired.push_back(algorithm);
        return false;
    }
    entries.push_back({algorithm, plugin, file});
    return true;
}

void kelHostRegistry::Clear()
{
    for (const Entry& e : entries) retired.push_back(e.algorithm);
    entries.clear();
}
