// CMemAllocator and CMediaSample under arbitrary sequences of calls: properties of any size and
// content, lengths, times, type changes, commits and decommits with samples still out. Checks that
// nothing is touched outside a buffer (ASan), that a sample's length never leaves [0, GetSize],
// and that every object is gone at the end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/media_type.h"
#include "platform/mem_allocator.h"

namespace {

class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_pos >= m_size; }
    std::uint8_t U8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    std::uint32_t U32() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | U8();
        }
        return value;
    }
    void Fill(void* target, std::size_t size) {
        auto* bytes = static_cast<std::uint8_t*>(target);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = U8();
        }
    }

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const LONG objects = CBaseObject::ObjectsActive();
    Reader in(data, size);
    CMediaType type;
    type.SetType(&MEDIATYPE_Audio);
    const BYTE format[5] = {1, 2, 3, 4, 5};
    type.SetFormat(format, sizeof(format));

    IMemAllocator* allocator = nullptr;
    Check(CreateMemoryAllocator(&allocator) == S_OK);
    ALLOCATOR_PROPERTIES request{1 + in.U8() % 4, static_cast<LONG>(in.U32() % 700),
                                 1 << (in.U8() % 7), in.U8() % 40};
    ALLOCATOR_PROPERTIES actual{};
    bool committed = false;
    std::vector<IMediaSample*> held;
    if (allocator->SetProperties(&request, &actual) == S_OK) {
        committed = allocator->Commit() == S_OK;
    }
    while (committed || !held.empty()) {
        if (in.Empty()) {
            break;
        }
        const std::uint8_t op = in.U8() % 10;
        IMediaSample* sample = held.empty() ? nullptr : held[in.U8() % held.size()];
        switch (op) {
            case 0:
                // Only while one is free: GetBuffer would wait for ever otherwise.
                if (static_cast<LONG>(held.size()) < actual.cBuffers) {
                    IMediaSample* got = nullptr;
                    const HRESULT hr = allocator->GetBuffer(&got, nullptr, nullptr, 0);
                    Check(committed ? hr == S_OK : hr == VFW_E_NOT_COMMITTED);
                    if (got != nullptr) {
                        held.push_back(got);
                    }
                }
                break;
            case 1:
                if (sample != nullptr) {
                    held.erase(std::find(held.begin(), held.end(), sample));
                    sample->Release();
                }
                break;
            case 2:
                if (sample != nullptr) {
                    sample->SetActualDataLength(static_cast<LONG>(in.U32()));
                }
                break;
            case 3:
                if (sample != nullptr) {
                    REFERENCE_TIME start = static_cast<std::int32_t>(in.U32());
                    REFERENCE_TIME stop = static_cast<std::int32_t>(in.U32());
                    const std::uint8_t which = in.U8() % 3;
                    sample->SetTime(which > 0 ? &start : nullptr, which > 1 ? &stop : nullptr);
                    REFERENCE_TIME s = 0;
                    REFERENCE_TIME e = 0;
                    const HRESULT hr = sample->GetTime(&s, &e);
                    Check(which == 0 ? hr == VFW_E_SAMPLE_TIME_NOT_SET
                                     : (which == 1 ? hr == VFW_S_NO_STOP_TIME && e == s + 1
                                                   : hr == S_OK && e == stop));
                }
                break;
            case 4:
                if (sample != nullptr) {
                    void* p = nullptr;
                    Check(sample->QueryInterface(IID_IMediaSample2, &p) == S_OK);
                    auto* sample2 = static_cast<IMediaSample2*>(p);
                    AM_SAMPLE2_PROPERTIES props{};
                    in.Fill(&props, sizeof(props));
                    // Pointers cannot come from the input: none, or a real type.
                    props.pMediaType = (in.U8() & 1) ? &type : nullptr;
                    props.pbBuffer = nullptr;
                    const DWORD length = in.U8() % (sizeof(props) + 8);
                    sample2->SetProperties(length, reinterpret_cast<const BYTE*>(&props));
                    sample2->Release();
                }
                break;
            case 5:
                if (sample != nullptr) {
                    void* p = nullptr;
                    Check(sample->QueryInterface(IID_IMediaSample2, &p) == S_OK);
                    auto* sample2 = static_cast<IMediaSample2*>(p);
                    BYTE buffer[sizeof(AM_SAMPLE2_PROPERTIES) + 16];
                    const DWORD length = in.U8() % sizeof(buffer);
                    const HRESULT hr = sample2->GetProperties(length, buffer);
                    Check((hr == S_OK) == (length <= sizeof(AM_SAMPLE2_PROPERTIES)));
                    sample2->Release();
                }
                break;
            case 6:
                if (sample != nullptr) {
                    BYTE* buffer = nullptr;
                    sample->GetPointer(&buffer);
                    std::memset(buffer - actual.cbPrefix, in.U8(),
                                static_cast<std::size_t>(actual.cbPrefix + sample->GetSize()));
                }
                break;
            case 7:
                Check(allocator->Decommit() == S_OK);
                committed = false;
                break;
            case 8:
                committed = allocator->Commit() == S_OK;
                break;
            case 9:
                if (sample != nullptr) {
                    sample->SetMediaType((in.U8() & 1) ? &type : nullptr);
                    AM_MEDIA_TYPE* copy = nullptr;
                    if (sample->GetMediaType(&copy) == S_OK) {
                        Check(CMediaType(*copy) == type);
                    }
                    DeleteMediaType(copy);
                }
                break;
        }
        if (sample != nullptr && op != 1) {
            const LONG length = sample->GetActualDataLength();
            Check(length >= 0 && length <= sample->GetSize());
        }
    }
    for (IMediaSample* sample : held) {
        sample->Release();
    }
    allocator->Decommit();
    allocator->Release();
    Check(CBaseObject::ObjectsActive() == objects);
    return 0;
}
