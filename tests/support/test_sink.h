#pragma once
// CTestSink: a renderer for tests that records everything its input pin ("In") receives, in
// order: samples (bytes, times, flags, announced type), end of stream, flushes, new segments. On
// request it refuses samples (S_FALSE), fails them (a given code) or blocks in them until
// Unblock or a stop. Its pin can also report allocator requirements, fail NotifyAllocator, and
// hands out an allocator that records the arguments of every GetBuffer.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/mem_allocator.h"
#include "platform/renderer.h"

namespace korvo::test {

struct SinkRecord {
    enum class Kind { Sample, EndOfStream, BeginFlush, EndFlush, NewSegment };

    Kind kind = Kind::Sample;
    std::vector<std::uint8_t> bytes;
    std::optional<REFERENCE_TIME> start;
    std::optional<REFERENCE_TIME> stop;
    bool syncPoint = false;
    bool discontinuity = false;
    bool preroll = false;
    std::optional<CMediaType> mediaType;  // the sample's type change
    std::optional<LONGLONG> mediaStart;
    std::optional<LONGLONG> mediaStop;
    REFERENCE_TIME segmentStart = 0;
    REFERENCE_TIME segmentStop = 0;
    double rate = 0;
    std::thread::id thread;  // the thread that delivered it
};

// The arguments of one GetBuffer on the sink's own allocator.
struct GetBufferCall {
    std::optional<REFERENCE_TIME> start;
    std::optional<REFERENCE_TIME> stop;
    DWORD flags = 0;
};

class CRecordingAllocator : public CMemAllocator {
  public:
    CRecordingAllocator() : CMemAllocator(L"recording allocator") {}
    HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME* start,
                                        REFERENCE_TIME* stop, DWORD flags) override;
    std::vector<GetBufferCall> Calls();

  private:
    std::mutex m_callLock;
    std::vector<GetBufferCall> m_calls;
};

class CTestSink : public CBaseRenderer {
  public:
    enum class Mode { Accept, Refuse, Fail, Block };

    // A new sink with one reference.
    static CTestSink* Create();

    IPin* InputPin();
    // Accept: S_OK; Refuse: S_FALSE; Fail: `failure`; Block: waits (then records and accepts).
    void SetMode(Mode mode, HRESULT failure = E_FAIL);
    // Lets a blocked sample (and later ones) through.
    void Unblock();
    // True once a sample waits in Block mode.
    bool WaitUntilBlocked(int timeoutMs);
    bool WaitForSamples(std::size_t count, int timeoutMs);
    // Accepts every type when unset.
    void SetTypeCheck(std::function<HRESULT(const CMediaType&)> check);
    // Reported by GetAllocatorRequirements (E_NOTIMPL when unset).
    void SetAllocatorRequirements(std::optional<ALLOCATOR_PROPERTIES> props);
    // NotifyAllocator fails with `failure` for the sink's own allocator (the one GetAllocator
    // hands out), so that the upstream pin falls back to its own.
    void RefuseOwnAllocator(HRESULT failure);
    // GetAllocator hands out `allocator` (kept with a reference) instead of its own.
    void UseAllocator(IMemAllocator* allocator);
    // The pin's ReceiveCanBlock answer (S_OK unless set).
    void SetCanBlock(bool canBlock) { m_canBlock = canBlock; }

    std::vector<SinkRecord> Records();
    std::size_t SampleCount();
    CMediaType ConnectionType();
    CRecordingAllocator* OwnAllocator();  // null until GetAllocator was asked
    IMemAllocator* NotifiedAllocator();   // the allocator in use, or null

    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT DoRenderSample(IMediaSample* sample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
    CRendererInputPin* CreateInputPin(HRESULT* result) override;

  private:
    class Pin;
    CTestSink();
    ~CTestSink() override;
    void Record(SinkRecord record);

    std::mutex m_lock;
    std::condition_variable m_signal;
    Mode m_mode = Mode::Accept;
    HRESULT m_failure = E_FAIL;
    bool m_blocked = false;
    bool m_stopping = false;
    std::vector<SinkRecord> m_records;
    std::size_t m_samples = 0;
    std::function<HRESULT(const CMediaType&)> m_typeCheck;
    std::optional<ALLOCATOR_PROPERTIES> m_requirements;
    HRESULT m_ownAllocatorRefusal = S_OK;
    bool m_canBlock = true;
    CRecordingAllocator* m_pOwnAllocator = nullptr;  // counted
    IMemAllocator* m_pGivenAllocator = nullptr;      // counted
};

}  // namespace korvo::test
