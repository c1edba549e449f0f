// Loading plug-ins: each exports the number of its algorithms and a factory.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <exception>

#include "kelHost.h"
#include "kelPlugin.h"

namespace {

// Asks a plug-in for all it offers before anything is registered, so that a
// plug-in is taken whole or not at all. `made` receives every object made,
// also when the answer is refused; the reason is empty when all is well.
std::string Offered(kelGetAlgorithmNum count, kelGetAlgorithmByIndex make, std::vector<kelAlgorithm*>& made)
{
    std::string call = "GetAlgorithmNum";
    try {
        const int n = count();
        if (n < 0 || n > kelMaxAlgorithmNum)
            return "GetAlgorithmNum gave " + std::to_string(n) + "; a plug-in offers 0 to " +
                   std::to_string(kelMaxAlgorithmNum) + " algorithms";
        for (int i = 0; i < n; ++i) {
            const std::string which = "GetAlgorithmByIndex(" + std::to_string(i) + ")";
            call = which;
            kelAlgorithm* algorithm = make(i);
            if (algorithm == nullptr)
                return which + " gave no algorithm, though GetAlgorithmNum gave " + std::to_string(n);
            made.push_back(algorithm);
            call = "GetName of " + which;
            const char* name = algorithm->GetName();
            if (name == nullptr || *name == '\0')
                return "the algorithm of " + which + (name ? " has an empty name" : " has no name (GetName gave null)");
            call = "GetCategory of " + std::string(name);
            if (algorithm->GetCategory() == nullptr)
                return "the algorithm " + std::string(name) + " has no category (GetCategory gave null)";
        }
        return "";
    } catch (const std::exception& e) {
        return call + " threw \"" + e.what() + "\"";
    } catch (...) {
        return call + " threw an exception that is no std::exception";
    }
}

}  // namespace

bool kelHostRegistry::LoadPlugin(const std::string& path, std::string* error, std::vector<std::string>* warnings)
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
    // From here on the library stays loaded: the host keeps the algorithm
    // objects for good, those of a refused plug-in too (nothing may delete
    // them, and their code is the library's).
    std::vector<kelAlgorithm*> made;
    const std::string why = Offered(count, make, made);
    if (!why.empty()) {
        retired.insert(retired.end(), made.begin(), made.end());
        if (error) *error = path + ": " + why;
        return false;
    }
    std::string plugin = path.substr(path.find_last_of('/') + 1);
    plugin = plugin.substr(0, plugin.find('.'));
    for (kelAlgorithm* algorithm : made) {
        if (Register(algorithm, plugin, path) || warnings == nullptr) continue;
        const std::string name = algorithm->GetName();
        const Entry* holder = Find(name);
        const std::string first = holder && !holder->file.empty() ? holder->file : "the host";
        warnings->push_back("algorithm " + name + " is offered by " + first + " and by " + path + "; " + first +
                            ", loaded first, keeps it");
    }
    return true;
}

std::vector<std::string> kelHostRegistry::LoadFolder(const std::string& folder)
{
    std::vector<std::string> warnings;
    std::vector<std::string> files;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0 && name.rfind("lib", 0) != 0)
                files.push_back(folder + "/" + name);
        }
        closedir(dir);
    } else {
        warnings.push_back("plug-in not loaded: " + folder + ": cannot open the plug-in folder");
    }
    std::sort(files.begin(), files.end());  // a stable registry order
    for (const std::string& f : files) {
        std::string why;
        if (!LoadPlugin(f, &why, &warnings)) warnings.push_back("plug-in not loaded: " + why);
    }
    return warnings;
}
