// The connection state of CBasePin as another thread sees it while a connection is being made.

#include "platform/base_pins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/platform/dshow_fixtures.h"
#include "tests/support/test_sink.h"
#include "tests/support/test_source.h"

namespace korvo::test {
namespace {

// Holds the receiving pin's type check (inside ReceiveConnection, so after the connecting pin
// has taken its peer and type) until the test gives the verdict.
class HeldTypeCheck {
  public:
    HRESULT operator()() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_held = true;
        m_signal.notify_all();
        m_signal.wait(lock, [this] { return m_verdict.has_value(); });
        const HRESULT verdict = *m_verdict;
        m_verdict.reset();
        m_held = false;
        return verdict;
    }
    void WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_signal.wait(lock, [this] { return m_held; });
    }
    void Release(HRESULT verdict) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_verdict = verdict;
        m_signal.notify_all();
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_signal;
    bool m_held = false;
    std::optional<HRESULT> m_verdict;
};

TEST(BasePinTest, AConnectionIsSeenOnlyOnceItHoldsAndThenWithItsType) {
    // A reader asks the connecting pin for its peer and type over and over while one connection
    // is refused by the receiving pin (and rolled back) and a second one is made. Before the
    // second holds, no answer may name a peer; once it holds, the type comes whole.
    const CMediaType type = StreamType();
    CTestSource* source = CTestSource::Create(type);
    CTestSink* sink = CTestSink::Create();
    HeldTypeCheck check;
    sink->SetTypeCheck([&check](const CMediaType&) { return check(); });
    IPin* output = source->OutputPin();

    std::atomic<bool> connectionHolds{false};
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<long> peersTooEarly{0};
    std::atomic<long> typesTooEarly{0};
    std::atomic<long> wrongTypes{0};
    std::atomic<bool> sawWholeType{false};
    std::thread reader([&] {
        while (!stop) {
            AM_MEDIA_TYPE mt{};
            const HRESULT typeResult = output->ConnectionMediaType(&mt);
            IPin* peer = nullptr;
            const HRESULT peerResult = output->ConnectedTo(&peer);
            // Read after the calls: a connection seen before the flag was set is one too early.
            const bool holds = connectionHolds;
            if (peerResult == S_OK) {
                peer->Release();
                peersTooEarly += holds ? 0 : 1;
            }
            if (typeResult == S_OK) {
                typesTooEarly += holds ? 0 : 1;
                const bool whole = mt.majortype == type.majortype && mt.subtype == type.subtype &&
                                   mt.formattype == type.formattype;
                wrongTypes += whole ? 0 : 1;
                sawWholeType = sawWholeType || whole;
                FreeMediaType(mt);
            }
            ++reads;
        }
    });
    // Lets the reader look a good many times at the state as it is now.
    const auto letTheReaderLook = [&reads] {
        const long until = reads + 1000;
        while (reads < until) {
            std::this_thread::yield();
        }
    };

    std::thread refused(
        [&] { EXPECT_EQ(output->Connect(sink->InputPin(), &type), VFW_E_TYPE_NOT_ACCEPTED); });
    check.WaitUntilHeld();
    letTheReaderLook();
    check.Release(VFW_E_TYPE_NOT_ACCEPTED);
    refused.join();
    letTheReaderLook();

    std::thread accepted([&] { EXPECT_EQ(output->Connect(sink->InputPin(), &type), S_OK); });
    check.WaitUntilHeld();
    letTheReaderLook();
    connectionHolds = true;  // from here on the connection may appear
    check.Release(S_OK);
    accepted.join();
    while (!sawWholeType) {
        std::this_thread::yield();
    }
    stop = true;
    reader.join();

    EXPECT_EQ(peersTooEarly, 0) << "a peer was seen before its connection held";
    EXPECT_EQ(typesTooEarly, 0) << "a type was seen before its connection held";
    EXPECT_EQ(wrongTypes, 0) << "a connection was seen without its whole type";
    EXPECT_EQ(output->Disconnect(), S_OK);
    EXPECT_EQ(sink->InputPin()->Disconnect(), S_OK);
    source->Release();
    sink->Release();
}

}  // namespace
}  // namespace korvo::test
