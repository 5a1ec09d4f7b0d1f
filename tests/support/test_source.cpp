/*
 * A push source that plays a scripted list of items from its single output pin. The streaming
 * thread asks FillBuffer for one sample at a time; FillBuffer walks the script from m_next, issues
 * stream calls on the way and returns at the next sample. Script and position have no lock, so the
 * script may be replaced only while the filter is stopped.
 */
#include "tests/support/test_source.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace korvo::test {

namespace {
// {7A1C0B52-1D0B-4E0B-9E4A-6C3F0D8E5A01}
constexpr CLSID kClsidTestSource = {
    0x7A1C0B52, 0x1D0B, 0x4E0B, {0x9E, 0x4A, 0x6C, 0x3F, 0x0D, 0x8E, 0x5A, 0x01}};
}  // namespace

SourceItem SourceItem::Sample(std::vector<std::uint8_t> bytes, std::optional<REFERENCE_TIME> start,
                              std::optional<REFERENCE_TIME> stop) {
    SourceItem item;
    item.bytes = std::move(bytes);
    item.start = start;
    item.stop = stop;
    return item;
}

SourceItem SourceItem::Of(Kind kind) {
    SourceItem item;
    item.kind = kind;
    return item;
}

SourceItem SourceItem::Segment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    SourceItem item = Of(Kind::NewSegment);
    item.segmentStart = start;
    item.segmentStop = stop;
    item.rate = rate;
    return item;
}

class CTestSource::Stream : public CSourceStream {
  public:
    Stream(CTestSource* filter, HRESULT* result, const CMediaType& type,
           std::vector<SourceItem> script, ALLOCATOR_PROPERTIES request)
        : CSourceStream(L"test source stream", result, filter, L"Out"),
          m_type(type),
          m_script(std::move(script)),
          m_request(request) {}

    void SetScript(std::vector<SourceItem> script) { m_script = std::move(script); }

    HRESULT GetMediaType(int position, CMediaType* mt) override {
        if (position < 0) {
            return E_INVALIDARG;
        }
        if (position > 0) {
            return VFW_S_NO_MORE_ITEMS;
        }
        return mt->Set(m_type);
    }

    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
        ALLOCATOR_PROPERTIES wanted = m_request;
        // Downstream alignment and prefix replace the requested ones, and an alignment below 1 is
        // raised to 1. A request of {4, 4096, 1, 0} that meets alignment 16 and prefix 0 asks for
        // {4, 4096, 16, 0}.
        wanted.cbAlign = std::max<LONG>(request->cbAlign, 1);
        wanted.cbPrefix = request->cbPrefix;
        ALLOCATOR_PROPERTIES actual{};
        const HRESULT hr = allocator->SetProperties(&wanted, &actual);
        if (FAILED(hr)) {
            return hr;
        }
        // SetProperties can succeed with less than was asked. Smaller buffers are turned down
        // here, while a lower buffer count is accepted.
        return actual.cbBuffer < m_request.cbBuffer ? E_FAIL : S_OK;
    }

    HRESULT OnThreadCreate() override {
        m_next = 0;
        return S_OK;
    }

    HRESULT FillBuffer(IMediaSample* sample) override {
        // Stream calls don't use up the sample passed in; the loop goes on until an item fills it.
        // For NewSegment, Sample, EndOfStream the first call delivers the segment, fills the
        // sample and leaves m_next at 2; the second returns S_FALSE, on which the base class sends
        // end of stream.
        while (m_next < m_script.size()) {
            const SourceItem& item = m_script[m_next++];
            switch (item.kind) {
                case SourceItem::Kind::EndOfStream:
                    // Items behind this one are not reached in the same run, since S_FALSE ends
                    // the base class's loop.
                    return S_FALSE;
                case SourceItem::Kind::BeginFlush:
                    DeliverBeginFlush();
                    continue;
                case SourceItem::Kind::EndFlush:
                    DeliverEndFlush();
                    continue;
                case SourceItem::Kind::NewSegment:
                    DeliverNewSegment(item.segmentStart, item.segmentStop, item.rate);
                    continue;
                case SourceItem::Kind::Sample:
                    return Fill(item, sample);
            }
        }
        return S_FALSE;
    }

  private:
    static HRESULT Fill(const SourceItem& item, IMediaSample* sample) {
        BYTE* buffer = nullptr;
        sample->GetPointer(&buffer);
        const auto length = static_cast<LONG>(item.bytes.size());
        // An item larger than the buffer fails instead of being cut: 4097 bytes for a 4096-byte
        // buffer give E_FAIL.
        if (length > sample->GetSize()) {
            return E_FAIL;
        }
        // An empty vector may return null from data(), which memcpy must not be given even for
        // zero bytes.
        if (length > 0) {
            std::memcpy(buffer, item.bytes.data(), item.bytes.size());
        }
        sample->SetActualDataLength(length);
        REFERENCE_TIME start = item.start.value_or(0);
        REFERENCE_TIME stop = item.stop.value_or(0);
        // Missing times are passed as null, which keeps an untimed sample distinct from one that
        // starts at 0.
        sample->SetTime(item.start ? &start : nullptr, item.stop ? &stop : nullptr);
        sample->SetSyncPoint(item.syncPoint ? TRUE : FALSE);
        sample->SetDiscontinuity(item.discontinuity ? TRUE : FALSE);
        sample->SetPreroll(item.preroll ? TRUE : FALSE);
        if (item.mediaType) {
            CMediaType type(*item.mediaType);
            sample->SetMediaType(&type);
        }
        return S_OK;
    }

    const CMediaType m_type;
    std::vector<SourceItem> m_script;  // streaming thread while running, else the host
    const ALLOCATOR_PROPERTIES m_request;
    std::size_t m_next = 0;
};

CTestSource::CTestSource(const CMediaType& type, std::vector<SourceItem> script,
                         ALLOCATOR_PROPERTIES request)
    : CSource(L"test source", nullptr, kClsidTestSource) {
    HRESULT hr = S_OK;
    m_pStream = new Stream(this, &hr, type, std::move(script), request);
}

CTestSource* CTestSource::Create(const CMediaType& type, std::vector<SourceItem> script,
                                 ALLOCATOR_PROPERTIES request) {
    auto* source = new CTestSource(type, std::move(script), request);
    // The object starts without references; this one belongs to the caller, who gives it back with
    // Release.
    source->AddRef();
    return source;
}

void CTestSource::SetScript(std::vector<SourceItem> script) {
    m_pStream->SetScript(std::move(script));
}

IPin* CTestSource::OutputPin() {
    return m_pStream;
}

}  // namespace korvo::test
