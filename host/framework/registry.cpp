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
    const std::string wanted = name.toStdString();
    for (const kelHostRegistry::Entry& e : static_cast<kelHostRegistry*>(this)->Algorithms())
        if (wanted == e.algorithm->GetName()) return e.algorithm;
    return nullptr;
}

bool kelHostRegistry::Register(kelAlgorithm* algorithm, const std::string& plugin)
{
    if (algorithm == nullptr) return false;
    if (GetAlgorithmByName(QString::fromUtf8(algorithm->GetName())) != nullptr) {
        retired.push_back(algorithm);
        return false;
    }
    entries.push_back({algorithm, plugin});
    return true;
}

void kelHostRegistry::Clear()
{
    for (const Entry& e : entries) retired.push_back(e.algorithm);
    entries.clear();
}
