// The module as a host sees it: loaded with dlopen, driven only through its five exports.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter/splitter_control.h"
#include "platform/com_runtime.h"
#include "platform/dshow_interfaces.h"
#include "platform/filter_mapper.h"
#include "platform/win32.h"
#include "tests/platform/temp_registry.h"

namespace {

using korvo::testing::TempRegistry;

constexpr CLSID kOtherClass = {
    0x06D96276, 0x112C, 0x49B6, {0xBD, 0xC7, 0x86, 0x68, 0xA3, 0x00, 0x1F, 0xF0}};

std::string ModulePath() {
    char* resolved = realpath(KORVO_SPLITTER_MODULE, nullptr);
    std::string path = resolved != nullptr ? resolved : KORVO_SPLITTER_MODULE;
    std::free(resolved);
    return path;
}

// The module's exports, from one dlopen of a module file.
struct Module {
    void* handle = nullptr;
    HRESULT (*getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT (*canUnloadNow)() = nullptr;
    HRESULT (*registerServer)() = nullptr;
    HRESULT (*unregisterServer)() = nullptr;

    explicit Module(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        getClassObject =
            reinterpret_cast<decltype(getClassObject)>(dlsym(handle, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<decltype(canUnloadNow)>(dlsym(handle, "DllCanUnloadNow"));
        registerServer =
            reinterpret_cast<decltype(registerServer)>(dlsym(handle, "DllRegisterServer"));
        unregisterServer =
            reinterpret_cast<decltype(unregisterServer)>(dlsym(handle, "DllUnregisterServer"));
    }
    ~Module() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    IClassFactory* Factory() {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(getClassObject(CLSID_KorvoSplitter, IID_IClassFactory,
                                 reinterpret_cast<void**>(&factory)),
                  S_OK);
        return factory;
    }
};

// An aggregating object that only counts what reaches it.
struct CountingOuter : IUnknown {
    int addRefs = 0;
    int releases = 0;
    int queries = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        ++queries;
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++addRefs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(++releases); }
};

// The whole store after one registration of the module at `path`.
std::string RegisteredStore(const std::string& path) {
    return "KORVO REGISTRY 1\n"
           "\n[HKEY_CLASSES_ROOT]\n"
           "\n[HKEY_CLASSES_ROOT\\CLSID]\n"
           "\n[HKEY_CLASSES_ROOT\\CLSID\\{06D96276-112C-49B6-BDC7-8668A3001FEF}]\n"
           "@=\"Korvo Splitter\"\n"
           "\n[HKEY_CLASSES_ROOT\\CLSID\\{06D96276-112C-49B6-BDC7-8668A3001FEF}\\InprocServer32]\n"
           "@=\"" +
           path +
           "\"\n"
           "\"ThreadingModel\"=\"Both\"\n"
           "\n[HKEY_CLASSES_ROOT\\CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}]\n"
           "\n[HKEY_CLASSES_ROOT\\CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance]\n"
           "\n[HKEY_CLASSES_ROOT\\CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\"
           "{06D96276-112C-49B6-BDC7-8668A3001FEF}]\n"
           "\"CLSID\"=\"{06D96276-112C-49B6-BDC7-8668A3001FEF}\"\n"
           "\"FilterData\"=hex:01,00,00,00,00,00,20,00,00,00,00,00\n"
           "\"FriendlyName\"=\"Korvo Splitter\"\n";
}

// What unregistering leaves: the parents, which other classes and filters share.
const std::string kUnregisteredStore =
    "KORVO REGISTRY 1\n"
    "\n[HKEY_CLASSES_ROOT]\n"
    "\n[HKEY_CLASSES_ROOT\\CLSID]\n"
    "\n[HKEY_CLASSES_ROOT\\CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}]\n"
    "\n[HKEY_CLASSES_ROOT\\CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance]\n";

// Runs `call` in a child process whose files may not grow beyond `limit` bytes, and returns its
// result. The child has 20 s; a walk that never ends shows as a failure, not as a hung test.
HRESULT CallWithFileSizeLimit(HRESULT (*call)(), rlim_t limit) {
    int fds[2];
    if (pipe(fds) != 0) {
        return E_FAIL;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG instead
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        alarm(20);
        const HRESULT hr = call();
        (void)!write(fds[1], &hr, sizeof(hr));
        _exit(0);
    }
    close(fds[1]);
    HRESULT hr = E_UNEXPECTED;
    if (read(fds[0], &hr, sizeof(hr)) != sizeof(hr)) {
        hr = E_ABORT;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return hr;
}

class ModuleTest : public ::testing::Test {
  protected:
    TempRegistry store;
    Module module{ModulePath()};
};

TEST_F(ModuleTest, ExportsExactlyTheFiveEntryPoints) {
    const std::string command = "nm -D --defined-only '" + ModulePath() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream fields(line);
        std::string field;
        std::string last;
        while (fields >> field) {
            last = field;
        }
        names.insert(last);
    }
    ASSERT_EQ(pclose(pipe), 0) << "nm failed";
    EXPECT_EQ(names, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllMain",
                                            "DllRegisterServer", "DllUnregisterServer"}));
}

TEST_F(ModuleTest, ClassObjectRequests) {
    const struct {
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {&CLSID_KorvoSplitter, &IID_IClassFactory, S_OK},
        {&CLSID_KorvoSplitter, &IID_IUnknown, S_OK},
        {&CLSID_KorvoSplitter, &IID_IPersist, E_NOINTERFACE},
        {&kOtherClass, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {&kOtherClass, &IID_IPersist, E_NOINTERFACE},  // the interface is tested first
    };
    for (const auto& c : cases) {
        // Whatever the caller's variable held, a failure leaves it null.
        void* stale = &store;
        IUnknown* object = static_cast<IUnknown*>(stale);
        EXPECT_EQ(module.getClassObject(*c.clsid, *c.iid, reinterpret_cast<void**>(&object)),
                  c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(object, nullptr);
            ASSERT_NE(static_cast<void*>(object), stale);
            EXPECT_EQ(object->Release(), 0u);
        } else {
            EXPECT_EQ(object, nullptr) << std::hex << c.expected;
        }
    }
    // A null out pointer is refused once the class is known, instead of being written through.
    EXPECT_EQ(module.getClassObject(CLSID_KorvoSplitter, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(module.canUnloadNow(), S_OK);
}

TEST_F(ModuleTest, CreateInstanceAndTheUnloadQuery) {
    EXPECT_EQ(module.canUnloadNow(), S_OK) << "directly after loading";
    IClassFactory* factory = module.Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(module.canUnloadNow(), S_FALSE) << "a class factory is a live object";

    void* object = &store;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, nullptr), E_POINTER);

    // Aggregation asked for anything but IUnknown: refused before anything is built.
    CountingOuter outer;
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IBaseFilter, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(outer.addRefs + outer.releases + outer.queries, 0);

    // An interface the filter does not answer: the new filter is gone at once.
    object = &store;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    factory->LockServer(TRUE);
    factory->Release();
    EXPECT_EQ(module.canUnloadNow(), S_FALSE) << "a server lock holds the module";
    factory = module.Factory();
    factory->LockServer(FALSE);
    factory->Release();
    EXPECT_EQ(module.canUnloadNow(), S_OK) << "no filter outlived the failed lookup";

    // Aggregated with IUnknown: the inner object's own unknown, whose interfaces reach the outer.
    factory = module.Factory();
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)),
              S_OK);
    factory->Release();
    ISplitterControl* control = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_ISplitterControl, reinterpret_cast<void**>(&control)),
              S_OK);
    EXPECT_EQ(outer.addRefs, 1);
    control->Release();
    EXPECT_EQ(outer.releases, 1);
    EXPECT_EQ(module.canUnloadNow(), S_FALSE) << "a live filter holds the module";
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(module.canUnloadNow(), S_OK);

    // On its own, the filter answers its interfaces on one identity.
    factory = module.Factory();
    IBaseFilter* filter = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)),
              S_OK);
    factory->Release();
    CLSID clsid{};
    EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_KorvoSplitter);
    EXPECT_EQ(filter->Release(), 0u);
    EXPECT_EQ(module.canUnloadNow(), S_OK);
}

TEST_F(ModuleTest, AnUnlockWithoutALockLeavesTheNextLockInForce) {
    IClassFactory* factory = module.Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(module.canUnloadNow(), S_FALSE) << "the one lock outstanding holds the module";
    factory = module.Factory();
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(module.canUnloadNow(), S_OK);
}

TEST_F(ModuleTest, RegistrationWritesTheClassAndTheMapperEntry) {
    const std::string path = ModulePath();
    ASSERT_EQ(module.registerServer(), S_OK);
    EXPECT_EQ(store.Contents(), RegisteredStore(path));
    // Again: the same keys and values, the mapper entry removed and written afresh.
    ASSERT_EQ(module.registerServer(), S_OK);
    EXPECT_EQ(store.Contents(), RegisteredStore(path));

    ASSERT_EQ(module.unregisterServer(), S_OK);
    EXPECT_EQ(store.Contents(), kUnregisteredStore);
    // Nothing there any more: the mapper's not-found counts as success, the key is passed over.
    EXPECT_EQ(module.unregisterServer(), S_OK);
    EXPECT_EQ(store.Contents(), kUnregisteredStore);
    EXPECT_EQ(module.canUnloadNow(), S_OK);
}

// A child process that runs `call` `rounds` times, each when a byte arrives on `go`, and writes
// each result to `done`.
pid_t StartCaller(HRESULT (*call)(), int rounds, int go, int done) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);  // a lock that is never released shows as a failure, not as a hung test
        char byte = 0;
        for (int round = 0; round < rounds && read(go, &byte, 1) == 1; ++round) {
            const HRESULT hr = call();
            if (write(done, &hr, sizeof(hr)) != sizeof(hr)) {
                break;
            }
        }
        _exit(0);
    }
    return pid;
}

TEST_F(ModuleTest, RegistrationAndUnregistrationInTwoProcessesEachTakeEffectWhole) {
    // Each round starts a registration in one process and an unregistration in another at the
    // same moment. Whichever ends last decides the store: wholly registered, or wholly not.
    const std::string registered = RegisteredStore(ModulePath());
    HRESULT (*const calls[2])() = {module.registerServer, module.unregisterServer};
    constexpr int kRounds = 100;
    int go[2][2];
    int done[2][2];
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(pipe(go[i]), 0);
        ASSERT_EQ(pipe(done[i]), 0);
        children[i] = StartCaller(calls[i], kRounds, go[i][0], done[i][1]);
        ASSERT_GT(children[i], 0);
        close(go[i][0]);
        close(done[i][1]);
    }
    int torn = 0;
    int failed = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(write(go[i][1], "g", 1), 1);
        }
        for (int i = 0; i < 2; ++i) {
            HRESULT hr = E_UNEXPECTED;
            ASSERT_EQ(read(done[i][0], &hr, sizeof(hr)), static_cast<ssize_t>(sizeof(hr)));
            if (hr != S_OK) {
                ADD_FAILURE() << (i == 0 ? "registration" : "unregistration") << " in round "
                              << round << ": 0x" << std::hex << hr;
                ++failed;
            }
        }
        const std::string contents = store.Contents();
        if (contents != registered && contents != kUnregisteredStore) {
            if (torn++ == 0) {
                ADD_FAILURE() << "round " << round << " left:\n" << contents;
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        close(go[i][1]);
        close(done[i][0]);
        int status = 0;
        waitpid(children[i], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(torn, 0) << "rounds that left part of a registration";
    EXPECT_EQ(failed, 0);
}

TEST_F(ModuleTest, UnregisteringAModuleNeverRegisteredWritesNothing) {
    EXPECT_EQ(module.unregisterServer(), S_OK);
    EXPECT_EQ(store.Contents(), "");
}

TEST_F(ModuleTest, StoreThatCannotBeWrittenKeepsWhatWasWritten) {
    const HRESULT kDiskFull = MakeHresult(0x80070070u);  // 0x80070000 + ERROR_DISK_FULL
    // After the class key and its name, the InprocServer32 key would make the file grow.
    const std::string classKeyOnly =
        "KORVO REGISTRY 1\n"
        "\n[HKEY_CLASSES_ROOT]\n"
        "\n[HKEY_CLASSES_ROOT\\CLSID]\n"
        "\n[HKEY_CLASSES_ROOT\\CLSID\\{06D96276-112C-49B6-BDC7-8668A3001FEF}]\n"
        "@=\"Korvo Splitter\"\n";
    EXPECT_EQ(CallWithFileSizeLimit(module.registerServer, classKeyOnly.size()), kDiskFull);
    EXPECT_EQ(store.Contents(), classKeyOnly);

    // No growth at all: the first write fails and the file stays as it was.
    EXPECT_EQ(CallWithFileSizeLimit(module.registerServer, 0), kDiskFull);
    EXPECT_EQ(store.Contents(), classKeyOnly);

    // Unregistration with the mapper entry already gone and a key tree that cannot be deleted:
    // the walk gives up on the subkey that stays, reports nothing, and keeps the store.
    ASSERT_EQ(module.registerServer(), S_OK);
    IFilterMapper2* mapper = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IFilterMapper2, reinterpret_cast<void**>(&mapper)),
              S_OK);
    ASSERT_EQ(mapper->UnregisterFilter(nullptr, nullptr, CLSID_KorvoSplitter), S_OK);
    mapper->Release();
    const std::string before = store.Contents();
    EXPECT_EQ(CallWithFileSizeLimit(module.unregisterServer, 0), S_OK);
    EXPECT_EQ(store.Contents(), before);
}

// `text` without the first occurrence of `part`, which must be there.
std::string Without(std::string text, const std::string& part) {
    const std::size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    if (at != std::string::npos) {
        text.erase(at, part.size());
    }
    return text;
}

const std::string kClassKey = "HKEY_CLASSES_ROOT\\CLSID\\{06D96276-112C-49B6-BDC7-8668A3001FEF}";
const std::string kMapperEntry =
    "HKEY_CLASSES_ROOT\\CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\"
    "{06D96276-112C-49B6-BDC7-8668A3001FEF}";

TEST_F(ModuleTest, RegistrationStopsAtTheFirstRegistryFailure) {
    // Each store lacks one item of InprocServer32 and holds everything else, the mapper entry
    // included; files may not grow. Writing the missing item fails; the mapper step after it
    // would succeed (it removes and rewrites its entry at the same size), so only a registration
    // that stops at the first failure reports it.
    const HRESULT kDiskFull = MakeHresult(0x80070070u);
    const std::string full = RegisteredStore(ModulePath());
    const std::string server = "\n[" + kClassKey + "\\InprocServer32]\n";
    const std::string fileValue = "@=\"" + ModulePath() + "\"\n";
    const std::string threading = "\"ThreadingModel\"=\"Both\"\n";
    const struct {
        const char* what;
        std::string store;
    } cases[] = {
        {"the key", Without(Without(Without(full, server), fileValue), threading)},
        {"the module's file name", Without(full, fileValue)},
        {"the threading model", Without(full, threading)},
    };
    for (const auto& c : cases) {
        store.Write(c.store);
        EXPECT_EQ(CallWithFileSizeLimit(module.registerServer, c.store.size()), kDiskFull)
            << c.what;
        EXPECT_EQ(store.Contents(), c.store) << c.what;
    }
}

TEST_F(ModuleTest, UnregistrationKeepsTheClassKeyWhenTheMapperStepFails) {
    // The class key carries a large extra subkey, so that files may shrink by that much but not by
    // the mapper entry's size alone: removing the mapper entry fails, while deleting the class
    // key, starting with the large subkey, could go ahead.
    const std::string registered = RegisteredStore(ModulePath());
    const std::string extra =
        "\n[" + kClassKey + "\\Extra]\n\"Blob\"=hex:" + std::string(4000 * 3 - 1, '0') + "\n";
    std::string withExtra = registered;
    withExtra.insert(withExtra.find("\n[" + kClassKey + "\\InprocServer32]"), extra);
    for (std::size_t i = 0; i < 4000 - 1; ++i) {
        withExtra[withExtra.find("hex:") + 4 + i * 3 + 2] = ',';
    }
    store.Write(withExtra);
    ASSERT_EQ(store.Contents(), withExtra);
    EXPECT_EQ(CallWithFileSizeLimit(module.unregisterServer, withExtra.size() - extra.size()),
              MakeHresult(0x80070070u));
    EXPECT_EQ(store.Contents(), withExtra);
}

TEST_F(ModuleTest, RegisteringAgainReplacesAStaleMapperEntry) {
    // An entry left by an older registration, with a value and a subkey of its own.
    std::string stale = RegisteredStore(ModulePath());
    stale.insert(stale.find("\"FilterData\""), "\"Extra\"=\"stale\"\n");
    stale += "\n[" + kMapperEntry + "\\Pins]\n@=\"stale\"\n";
    store.Write(stale);
    ASSERT_EQ(module.registerServer(), S_OK);
    EXPECT_EQ(store.Contents(), RegisteredStore(ModulePath()));
}

TEST_F(ModuleTest, RegistrationRefusesAFileNameItCannotRecordFaithfully) {
    const struct {
        const char* what;
        std::string dir;
        HRESULT expected;
    } cases[] = {
        // GetModuleFileNameA fills its 260 bytes: the name would be cut short.
        {"long path", store.Dir() + "/" + std::string(120, 'a') + "/" + std::string(120, 'b'),
         HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
        // The store keeps UTF-8; this name could never be found again.
        {"not UTF-8", store.Dir() + "/bad\xFF", HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(c.dir);
        const std::string copy = c.dir + "/libkorvo_splitter.so";
        std::filesystem::copy_file(ModulePath(), copy);
        Module other(copy);
        ASSERT_NE(other.registerServer, nullptr) << c.what;
        EXPECT_EQ(other.registerServer(), c.expected) << c.what;
        EXPECT_EQ(store.Contents(), "") << c.what;
    }
}

TEST_F(ModuleTest, FilterSetupRegistersNothing) {
    IClassFactory* factory = module.Factory();
    IAMovieSetup* setup = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAMovieSetup, reinterpret_cast<void**>(&setup)),
              S_OK);
    factory->Release();
    EXPECT_EQ(setup->Register(), S_FALSE);
    EXPECT_EQ(setup->Unregister(), S_FALSE);
    EXPECT_EQ(setup->Release(), 0u);
    EXPECT_FALSE(std::filesystem::exists(store.Path()));
}

bool IsLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

TEST(ModuleUnload, CreatorsAndAnUnloaderTogether) {
    // Three threads create the splitter by its class identifier, make a few calls and release
    // it, while a fourth keeps asking the runtime to free unused modules. The object count falls
    // to zero inside the last release's destructor chain, so a runtime that unloaded the module
    // at its first S_OK would unmap code that a releasing thread is still running (a crash, under
    // ThreadSanitizer within seconds to a minute). Bounded by time; nothing may fail.
    TempRegistry store;
    const std::string path = ModulePath();
    {
        Module registering(path);
        ASSERT_NE(registering.registerServer, nullptr);
        ASSERT_EQ(registering.registerServer(), S_OK);
    }
    ASSERT_FALSE(IsLoaded(path)) << "only the runtime may hold the module";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::atomic<long> created{0};
    std::atomic<long> failures{0};
    const auto creator = [&] {
        while (std::chrono::steady_clock::now() < deadline) {
            IBaseFilter* filter = nullptr;
            if (CoCreateInstance(CLSID_KorvoSplitter, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IBaseFilter, reinterpret_cast<void**>(&filter)) != S_OK) {
                ++failures;
                continue;
            }
            ISplitterControl* control = nullptr;
            if (filter->QueryInterface(IID_ISplitterControl, reinterpret_cast<void**>(&control)) ==
                S_OK) {
                control->SetOutputFormat(3);
                control->RequestHeaderCapture(1);
                LONG captured = -1;
                control->GetHeaderCaptured(&captured);
                control->Release();
            } else {
                ++failures;
            }
            FILTER_STATE state = State_Running;
            filter->GetState(0, &state);
            filter->Release();
            ++created;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back(creator);
    }
    threads.emplace_back([&] {
        while (std::chrono::steady_clock::now() < deadline) {
            CoFreeUnusedLibraries();
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(created.load(), 0);

    // Every filter gone: marked idle, then freed (no delay: the threads have ended).
    CoFreeUnusedLibrariesEx(0, 0);
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(IsLoaded(path));
}

}  // namespace
