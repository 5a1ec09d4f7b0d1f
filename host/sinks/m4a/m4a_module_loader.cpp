#include "host/sinks/m4a/m4a_module_loader.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "host/graph/splitter_loader.h"

namespace korvo::host {

namespace {

// One module's table, or why it could not be had.
struct Loaded {
    const KorvoFragmentModule* module = nullptr;
    std::string error;
};

Loaded LoadFrom(const std::string& path) {
    Loaded out;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        out.error = why != nullptr ? why : "dlopen failed";
        return out;
    }
    using Entry = const KorvoFragmentModule* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, kKorvoFragmentModuleSymbol));
    const KorvoFragmentModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr || module->version != kKorvoFragmentModuleVersion) {
        dlclose(handle);
        out.error = path + " is not a Korvo M4A module of this version";
        return out;
    }
    out.module = module;  // the handle stays open for the process
    return out;
}

}  // namespace

const KorvoFragmentModule* LoadFragmentModule(const std::string& path, std::string& error) {
    static std::mutex lock;
    static std::map<std::string, Loaded> loaded;  // by the path asked for ("" = the search)
    std::lock_guard<std::mutex> guard(lock);
    auto found = loaded.find(path);
    if (found == loaded.end()) {
        Loaded result;
        if (!path.empty()) {
            result = LoadFrom(path);
            if (result.module == nullptr) {
                result.error = "cannot load the M4A module " + path + ": " + result.error;
            }
        } else {
            for (const std::string& candidate :
                 FilesBesideProgram(kKorvoFragmentModuleFile, {".", "../../host", "../lib"})) {
                result = LoadFrom(candidate);
                if (result.module != nullptr) {
                    break;
                }
            }
            if (result.module == nullptr) {
                result.error = std::string("cannot write M4A to a pipe: no usable ") +
                               kKorvoFragmentModuleFile +
                               " beside the program (it writes fragmented M4A with libavformat)";
            }
        }
        found = loaded.emplace(path, std::move(result)).first;
    }
    error = found->second.error;
    return found->second.module;
}

}  // namespace korvo::host
