// korvo-regsvr run as its own process, and a process that never loads the module by name creating
// the filter through the registry store, by class identifier alone.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "filter/splitter_control.h"
#include "platform/com_runtime.h"
#include "platform/dshow_interfaces.h"
#include "platform/filter_graph.h"
#include "tests/platform/temp_registry.h"
#include "tests/support/super_frame_builder.h"
#include "tests/support/test_sink.h"
#include "tests/support/test_source.h"

namespace {

using korvo::testing::TempRegistry;

struct RunResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};

RunResult RunRegsvr(const std::string& arguments) {
    RunResult result;
    const std::string command = std::string("'") + KORVO_REGSVR + "' " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        result.output += buffer;
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string ModulePath() {
    char* resolved = realpath(KORVO_SPLITTER_MODULE, nullptr);
    std::string path = resolved != nullptr ? resolved : KORVO_SPLITTER_MODULE;
    std::free(resolved);
    return path;
}

bool IsLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

TEST(KorvoRegsvr, CommandLine) {
    TempRegistry store;
    const std::string text = store.Dir() + "/not-a-module.so";
    std::ofstream(text) << "text\n";
    const struct {
        std::string arguments;
        int status;
        const char* output;
    } cases[] = {
        {"--help", 0, "Usage: korvo-regsvr [-u] [--registry FILE] MODULE"},
        {"--version", 0, "korvo-regsvr 0."},
        {"", 2, "no module given"},
        {"--bogus x.so", 2, "unknown option: --bogus"},
        {"--registry", 2, "--registry needs a file"},
        {"a.so b.so", 2, "more than one module given"},
        {"'" + store.Dir() + "/missing.so'", 3, "cannot find module"},
        {"'" + text + "'", 3, "cannot load module"},
        {std::string("'") + KORVO_TEST_MODULE + "'", 3, "has no DllRegisterServer export"},
        {std::string("-u '") + KORVO_TEST_MODULE + "'", 3, "has no DllUnregisterServer export"},
    };
    for (const auto& c : cases) {
        const RunResult result = RunRegsvr(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments << "\n" << result.output;
        EXPECT_NE(result.output.find(c.output), std::string::npos) << c.arguments << "\n"
                                                                   << result.output;
    }
    EXPECT_EQ(store.Contents(), "") << "nothing above may touch the store";
}

// Registration in another process; here only the class identifier and the store.
TEST(KorvoRegsvr, RegisteredFilterIsCreatedByClassIdentifierAndStreams) {
    TempRegistry store;
    const std::string module = ModulePath();
    unsetenv("KORVO_REGISTRY");  // the tool must take the store from --registry
    RunResult result = RunRegsvr("--registry '" + store.Path() + "' '" + module + "'");
    setenv("KORVO_REGISTRY", store.Path().c_str(), 1);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "DllRegisterServer " + module + ": 0x00000000 (success)\n");
    ASSERT_FALSE(IsLoaded(module));

    CoInitialize(nullptr);
    IBaseFilter* splitter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_KorvoSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&splitter)),
              S_OK);
    EXPECT_TRUE(IsLoaded(module));
    ISplitterControl* control = nullptr;
    ASSERT_EQ(splitter->QueryInterface(IID_ISplitterControl, reinterpret_cast<void**>(&control)),
              S_OK);
    EXPECT_EQ(control->SetPayloadEnabled(1), 1);

    // source -> Korvo Splitter -> sink, one super frame.
    const korvo_test::SuperFrame frame = korvo_test::BuildSuperFrame({});
    ASSERT_TRUE(frame.ok());
    CMediaType input;
    input.SetType(&MEDIATYPE_Stream);
    input.SetSubtype(&MEDIASUBTYPE_AudioSuperFrame);
    auto* source =
        korvo::test::CTestSource::Create(input, {korvo::test::SourceItem::Sample(frame.bytes)});
    auto* sink = korvo::test::CTestSink::Create();
    CFilterGraph* graph = CFilterGraph::Create();
    ASSERT_TRUE(source != nullptr && sink != nullptr && graph != nullptr);
    ASSERT_EQ(graph->AddFilter(source, L"source"), S_OK);
    ASSERT_EQ(graph->AddFilter(splitter, L"splitter"), S_OK);
    ASSERT_EQ(graph->AddFilter(sink, L"sink"), S_OK);
    IPin* in = nullptr;
    IPin* out = nullptr;
    ASSERT_EQ(splitter->FindPin(L"XForm In", &in), S_OK);
    ASSERT_EQ(splitter->FindPin(L"XForm Out", &out), S_OK);
    ASSERT_EQ(graph->Connect(source->OutputPin(), in), S_OK);
    ASSERT_EQ(graph->Connect(out, sink->InputPin()), S_OK);
    in->Release();
    out->Release();
    ASSERT_EQ(graph->Run(), S_OK);
    LONG code = 0;
    EXPECT_EQ(graph->WaitForCompletion(10000, &code), S_OK);
    graph->Stop();

    const auto records = sink->Records();
    ASSERT_EQ(sink->SampleCount(), 1u);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].bytes, frame.units);
    EXPECT_EQ(records[0].start, REFERENCE_TIME{0});

    control->Release();
    splitter->Release();
    source->Release();
    sink->Release();
    graph->Release();  // disconnects and frees the filters

    // The last filter gone, the runtime unloads the module: marked idle by one call, freed by
    // the next (no delay asked for, this test being the module's only user).
    CoFreeUnusedLibrariesEx(0, 0);
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(IsLoaded(module));

    result = RunRegsvr("-u --registry '" + store.Path() + "' '" + module + "'");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "DllUnregisterServer " + module + ": 0x00000000 (success)\n");
    EXPECT_EQ(CoCreateInstance(CLSID_KorvoSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&splitter)),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

TEST(KorvoRegsvr, FailureIsReportedWithItsCode) {
    TempRegistry store;
    store.Write("damaged\n");
    std::string quotedModule = "'";
    quotedModule += ModulePath();
    quotedModule += '\'';
    const RunResult result = RunRegsvr(quotedModule);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "DllRegisterServer " + ModulePath() +
                  ": 0x800703F1 (Win32 error 1009: the registry store is damaged)\n");
    EXPECT_EQ(store.Contents(), "damaged\n");
}

}  // namespace
