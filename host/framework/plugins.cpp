// Loading plug-ins: each exports the number of its algorithms and a factory.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>

#include "kelHost.h"
#include "kelPlugin.h"

bool kelHostRegistry::LoadPlugin(const std::string& path, std::string* error)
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

std::vector<std::string> kelHostRegistry::LoadFolder(const std::string& folder)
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
