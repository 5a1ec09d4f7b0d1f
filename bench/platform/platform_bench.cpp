// What the COM side of the platform costs a host: a registry read and write against stores of
// growing size (each call reads the whole file; each change rewrites it with fsync), and creating
// an object of a registered module by class identifier once the module is loaded.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/com_runtime.h"
#include "platform/filter_mapper.h"
#include "platform/registry.h"

namespace {

// A store of `keys` class keys, each with a name and an InprocServer32 subkey, in a fresh
// directory that KORVO_REGISTRY points to.
class BenchStore {
  public:
    explicit BenchStore(int keys) {
        std::string pattern = std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX";
        dir_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        setenv("KORVO_REGISTRY", (dir_ + "/registry").c_str(), 1);
        for (int i = 0; i < keys; ++i) {
            const std::wstring path = L"CLSID\\{" + std::to_wstring(i) + L"}\\InprocServer32";
            HKEY key = nullptr;
            RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, 0, nullptr, &key,
                            nullptr);
            const std::wstring file = L"/usr/lib/korvo/module" + std::to_wstring(i) + L".so";
            RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                           static_cast<DWORD>((file.size() + 1) * sizeof(WCHAR)));
            RegCloseKey(key);
        }
    }
    ~BenchStore() {
        unsetenv("KORVO_REGISTRY");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

  private:
    std::string dir_;
};

void BM_RegistryQuery(benchmark::State& state) {
    BenchStore store(static_cast<int>(state.range(0)));
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{0}\\InprocServer32", 0, KEY_READ, &key);
    WCHAR buffer[128];
    for (auto _ : state) {
        DWORD size = sizeof(buffer);
        benchmark::DoNotOptimize(RegQueryValueExW(key, nullptr, nullptr, nullptr,
                                                  reinterpret_cast<BYTE*>(buffer), &size));
    }
    RegCloseKey(key);
}
BENCHMARK(BM_RegistryQuery)->Arg(1)->Arg(100)->Arg(1000);

void BM_RegistrySetValue(benchmark::State& state) {
    BenchStore store(static_cast<int>(state.range(0)));
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{0}", 0, KEY_WRITE, &key);
    DWORD value = 0;
    for (auto _ : state) {
        ++value;  // a real change each time, so that every call writes
        benchmark::DoNotOptimize(RegSetValueExW(key, L"Counter", 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&value), 4));
    }
    RegCloseKey(key);
}
BENCHMARK(BM_RegistrySetValue)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Registration's mapper step: unregister, then register an entry.
void BM_FilterMapperRegister(benchmark::State& state) {
    BenchStore store(100);
    IFilterMapper2* mapper = nullptr;
    CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                     reinterpret_cast<void**>(&mapper));
    REGFILTER2 info{};
    info.dwVersion = 1;
    info.dwMerit = MERIT_DO_NOT_USE;
    const CLSID filter = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    for (auto _ : state) {
        mapper->UnregisterFilter(nullptr, nullptr, filter);
        benchmark::DoNotOptimize(
            mapper->RegisterFilter(filter, L"Bench", nullptr, nullptr, nullptr, &info));
    }
    mapper->Release();
}
BENCHMARK(BM_FilterMapperRegister)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
