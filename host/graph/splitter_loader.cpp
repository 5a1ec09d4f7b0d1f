#include "host/graph/splitter_loader.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "filter/splitter_control.h"
#include "platform/com_runtime.h"

namespace korvo::host {

namespace {

constexpr const char* kModuleName = "libkorvo_splitter.so";

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

HRESULT CreateFromModule(const std::string& path, IBaseFilter** filter) {
    IClassFactory* factory = nullptr;
    HRESULT hr = CoLoadModuleClassObject(path.c_str(), CLSID_KorvoSplitter, IID_IClassFactory,
                                         reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) {
        return hr;
    }
    hr = factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter));
    factory->Release();
    return hr;
}

}  // namespace

std::vector<std::string> FilesBesideProgram(const char* name,
                                            std::initializer_list<const char*> dirs) {
    std::vector<std::string> out;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return out;
    }
    self[n] = '\0';
    const std::filesystem::path dir = std::filesystem::path(self).parent_path();
    for (const char* relative : dirs) {
        std::error_code ec;
        const auto candidate = std::filesystem::weakly_canonical(dir / relative / name, ec);
        if (!ec) {
            out.push_back(candidate.string());
        }
    }
    return out;
}

std::vector<std::string> ModuleCandidates() {
    return FilesBesideProgram(kModuleName, {"../../module", ".", "../lib"});
}

bool CreateSplitter(const std::string& modulePath, SplitterInstance& instance, std::string& error) {
    instance = SplitterInstance{};
    if (!modulePath.empty()) {
        std::error_code ec;
        const std::string absolute = std::filesystem::absolute(modulePath, ec).string();
        const HRESULT hr = CreateFromModule(absolute, &instance.filter);
        if (FAILED(hr)) {
            error = "cannot create the Korvo Splitter from " + modulePath + " (" + Hex(hr) +
                    (hr == CO_E_DLLNOTFOUND ? ": no such file)" : ")");
            return false;
        }
        instance.origin = absolute;
        return true;
    }
    const HRESULT registered =
        CoCreateInstance(CLSID_KorvoSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                         reinterpret_cast<void**>(&instance.filter));
    if (SUCCEEDED(registered)) {
        instance.origin = "registered class";
        return true;
    }
    // Not registered, or registered with a module file that is gone or does not load: the module
    // of this build or installation still serves.
    for (const std::string& candidate : ModuleCandidates()) {
        std::error_code ec;
        if (!std::filesystem::exists(candidate, ec)) {
            continue;
        }
        if (SUCCEEDED(CreateFromModule(candidate, &instance.filter))) {
            instance.origin = candidate;
            return true;
        }
    }
    error = "cannot create the Korvo Splitter: the class is not usable from the registry (" +
            Hex(registered) + ") and no " + kModuleName +
            " was found beside the program; register it with korvo-regsvr or give --module PATH";
    return false;
}

}  // namespace korvo::host
