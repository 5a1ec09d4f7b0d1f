/*
 * A renderer filter that logs what reaches its input pin and lets a test steer how samples are
 * answered. The pin handles allocator negotiation from settings kept in the sink; samples arrive
 * in DoRenderSample on the delivering thread, and stream calls pass through Record before the base
 * class sees them. Meanwhile the test thread changes the mode, waits, or reads copies of the log.
 * m_lock guards the log, the sample count, the mode and the blocked and stopping flags, and
 * m_signal wakes the waits on them.
 */
#include "tests/support/test_sink.h"

#include <chrono>

namespace korvo::test {

namespace {
// {7A1C0B52-1D0B-4E0B-9E4A-6C3F0D8E5A02}
constexpr CLSID kClsidTestSink = {
    0x7A1C0B52, 0x1D0B, 0x4E0B, {0x9E, 0x4A, 0x6C, 0x3F, 0x0D, 0x8E, 0x5A, 0x02}};
}  // namespace

// ---- CRecordingAllocator --------------------------------------------------------------------

HRESULT CRecordingAllocator::GetBuffer(IMediaSample** sample, REFERENCE_TIME* start,
                                       REFERENCE_TIME* stop, DWORD flags) {
    {
        // The call is logged before the base class runs, so one that fails or still waits for a
        // free buffer is listed too. The lock ends with this scope; held across a waiting
        // GetBuffer, it would stall Calls().
        std::lock_guard<std::mutex> lock(m_callLock);
        GetBufferCall call;
        if (start != nullptr) {
            call.start = *start;
        }
        if (stop != nullptr) {
            call.stop = *stop;
        }
        call.flags = flags;
        m_calls.push_back(call);
    }
    return CMemAllocator::GetBuffer(sample, start, stop, flags);
}

std::vector<GetBufferCall> CRecordingAllocator::Calls() {
    std::lock_guard<std::mutex> lock(m_callLock);
    return m_calls;
}

// ---- The sink's pin -------------------------------------------------------------------------

class CTestSink::Pin : public CRendererInputPin {
  public:
    Pin(CTestSink* sink, HRESULT* result) : CRendererInputPin(sink, result), m_pSink(sink) {}

    HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** allocator) override {
        if (allocator == nullptr) {
            return E_POINTER;
        }
        CAutoLock lock(m_pLock);
        // An allocator set by UseAllocator wins over the sink's own. Either way the caller gets
        // its own reference besides the one the sink keeps.
        if (m_pSink->m_pGivenAllocator != nullptr) {
            *allocator = m_pSink->m_pGivenAllocator;
            (*allocator)->AddRef();
            return S_OK;
        }
        // Made on the first request and reused later, so its log spans reconnections. It starts
        // without references; the AddRef here is the sink's.
        if (m_pSink->m_pOwnAllocator == nullptr) {
            m_pSink->m_pOwnAllocator = new CRecordingAllocator();
            m_pSink->m_pOwnAllocator->AddRef();
        }
        *allocator = m_pSink->m_pOwnAllocator;
        (*allocator)->AddRef();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override {
        // The null test matters: until the own allocator exists its pointer is null as well, and a
        // null argument would compare equal to it.
        if (m_pSink->m_ownAllocatorRefusal != S_OK && allocator != nullptr &&
            allocator == static_cast<IMemAllocator*>(m_pSink->m_pOwnAllocator)) {
            return m_pSink->m_ownAllocatorRefusal;
        }
        return CRendererInputPin::NotifyAllocator(allocator, readOnly);
    }

    HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override {
        if (!m_pSink->m_requirements) {
            return E_NOTIMPL;
        }
        *props = *m_pSink->m_requirements;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override {
        return m_pSink->m_canBlock ? S_OK : S_FALSE;
    }

    IMemAllocator* Current() const { return m_pAllocator; }

  private:
    CTestSink* const m_pSink;
};

// ---- CTestSink ------------------------------------------------------------------------------

CTestSink::CTestSink() : CBaseRenderer(kClsidTestSink, L"test sink", nullptr) {}

CTestSink::~CTestSink() {
    // The pin goes first: it may still hold the allocator.
    delete m_pInputPin;
    // Cleared because the base class destructor runs next and would delete the pin a second time.
    m_pInputPin = nullptr;
    if (m_pOwnAllocator != nullptr) {
        m_pOwnAllocator->Release();
    }
    if (m_pGivenAllocator != nullptr) {
        m_pGivenAllocator->Release();
    }
}

void CTestSink::UseAllocator(IMemAllocator* allocator) {
    // Taking the new reference before releasing the old one keeps the allocator alive when the
    // same one is set again. The argument must not be null.
    allocator->AddRef();
    if (m_pGivenAllocator != nullptr) {
        m_pGivenAllocator->Release();
    }
    m_pGivenAllocator = allocator;
}

CTestSink* CTestSink::Create() {
    auto* sink = new CTestSink();
    sink->AddRef();
    return sink;
}

IPin* CTestSink::InputPin() {
    return GetPin(0);
}

CRendererInputPin* CTestSink::CreateInputPin(HRESULT* result) {
    return new Pin(this, result);
}

// Also affects a sample that is already blocked: it wakes and reads the mode again, so switching
// from Block to Fail makes that sample return `failure`.
void CTestSink::SetMode(Mode mode, HRESULT failure) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_mode = mode;
    m_failure = failure;
    m_signal.notify_all();
}

void CTestSink::Unblock() {
    SetMode(Mode::Accept);
}

bool CTestSink::WaitUntilBlocked(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_signal.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return m_blocked; });
}

// Counts accepted samples since the sink was created; nothing resets the count. After 3 accepted
// samples, waiting for 2 more means asking for 5. Returns false on timeout.
bool CTestSink::WaitForSamples(std::size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_signal.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return m_samples >= count; });
}

void CTestSink::SetTypeCheck(std::function<HRESULT(const CMediaType&)> check) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_typeCheck = std::move(check);
}

void CTestSink::SetAllocatorRequirements(std::optional<ALLOCATOR_PROPERTIES> props) {
    m_requirements = props;
}

void CTestSink::RefuseOwnAllocator(HRESULT failure) {
    m_ownAllocatorRefusal = failure;
}

std::vector<SinkRecord> CTestSink::Records() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_records;
}

std::size_t CTestSink::SampleCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_samples;
}

CMediaType CTestSink::ConnectionType() {
    CAutoLock lock(&m_csFilter);
    return GetPin(0) != nullptr ? m_pInputPin->CurrentMediaType() : CMediaType();
}

CRecordingAllocator* CTestSink::OwnAllocator() {
    return m_pOwnAllocator;
}

IMemAllocator* CTestSink::NotifiedAllocator() {
    // GetPin(0) creates the pin on first use, so m_pInputPin is set before the cast. No reference
    // is added for the caller.
    GetPin(0);
    return static_cast<Pin*>(m_pInputPin)->Current();
}

HRESULT CTestSink::Stop() {
    {
        // A blocked sample must give way, or the stop would wait for it for ever.
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
        m_signal.notify_all();
    }
    // Called without m_lock, because the woken sample needs it to finish; with the mode still
    // Block, that sample is recorded and accepted. The flag is cleared afterwards so that Block
    // works again in the next run.
    const HRESULT hr = CBaseRenderer::Stop();
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopping = false;
    return hr;
}

HRESULT CTestSink::CheckMediaType(const CMediaType* mt) {
    // The check runs with m_lock held, and std::mutex is not recursive, so the callback must not
    // call sink methods that take it, such as Records or SetMode.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_typeCheck ? m_typeCheck(*mt) : S_OK;
}

HRESULT CTestSink::DoRenderSample(IMediaSample* sample) {
    SinkRecord record;
    BYTE* buffer = nullptr;
    sample->GetPointer(&buffer);
    const LONG length = sample->GetActualDataLength();
    if (buffer != nullptr && length > 0) {
        record.bytes.assign(buffer, buffer + length);
    }
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    const HRESULT timeResult = sample->GetTime(&start, &stop);
    // A success code other than S_OK means that the sample has a start but no valid stop, so the
    // record's stop stays unset.
    if (SUCCEEDED(timeResult)) {
        record.start = start;
        if (timeResult == S_OK) {
            record.stop = stop;
        }
    }
    record.syncPoint = sample->IsSyncPoint() == S_OK;
    record.discontinuity = sample->IsDiscontinuity() == S_OK;
    record.preroll = sample->IsPreroll() == S_OK;
    LONGLONG mediaStart = 0;
    LONGLONG mediaStop = 0;
    if (sample->GetMediaTime(&mediaStart, &mediaStop) == S_OK) {
        record.mediaStart = mediaStart;
        record.mediaStop = mediaStop;
    }
    AM_MEDIA_TYPE* type = nullptr;
    if (sample->GetMediaType(&type) == S_OK && type != nullptr) {
        // The record keeps its own copy; the structure returned by GetMediaType belongs to the
        // caller and is freed here.
        record.mediaType.emplace(*type);
        DeleteMediaType(type);
    }

    // The wait below releases the lock, so other calls can be recorded while a sample is blocked.
    // A BeginFlush arriving then is listed ahead of that sample.
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_mode == Mode::Block) {
        m_blocked = true;
        m_signal.notify_all();
        m_signal.wait(lock, [this] { return m_mode != Mode::Block || m_stopping; });
        m_blocked = false;
    }
    // Refused and failed samples return from here and leave neither a record nor a count.
    switch (m_mode) {
        case Mode::Refuse:
            return S_FALSE;
        case Mode::Fail:
            return m_failure;
        default:
            break;
    }
    record.thread = std::this_thread::get_id();
    m_records.push_back(std::move(record));
    ++m_samples;
    m_signal.notify_all();
    return S_OK;
}

// Leaves m_samples alone, so stream calls never satisfy WaitForSamples. Callers record first and
// forward afterwards, so the log shows the arrival whatever the base class returns.
void CTestSink::Record(SinkRecord record) {
    record.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(m_lock);
    m_records.push_back(std::move(record));
    m_signal.notify_all();
}

HRESULT CTestSink::EndOfStream() {
    SinkRecord record;
    record.kind = SinkRecord::Kind::EndOfStream;
    Record(std::move(record));
    return CBaseRenderer::EndOfStream();
}

HRESULT CTestSink::BeginFlush() {
    SinkRecord record;
    record.kind = SinkRecord::Kind::BeginFlush;
    Record(std::move(record));
    return CBaseRenderer::BeginFlush();
}

HRESULT CTestSink::EndFlush() {
    SinkRecord record;
    record.kind = SinkRecord::Kind::EndFlush;
    Record(std::move(record));
    return CBaseRenderer::EndFlush();
}

HRESULT CTestSink::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    SinkRecord record;
    record.kind = SinkRecord::Kind::NewSegment;
    record.segmentStart = start;
    record.segmentStop = stop;
    record.rate = rate;
    Record(std::move(record));
    return CBaseRenderer::NewSegment(start, stop, rate);
}

}  // namespace korvo::test
