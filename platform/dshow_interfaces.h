/*
 * Sets the call contracts between a graph, its filters, their pins and the allocators that feed
 * them. A graph joins filters, connects an output pin to an input pin and then drives the filters'
 * states. While streaming, an output pin takes a sample from the allocator, fills it and hands it
 * to the peer's Receive; the sample returns to its allocator with its last release. Events go from
 * the filters to the graph's event sink. The order of the virtual methods fixes the vtable layout,
 * so moving or inserting one breaks callers built separately.
 */
#pragma once
// The DirectShow interfaces that a filter, its pins, its allocators and its graph speak to each
// other, with their published identifiers. Every interface is a plain abstract struct on IUnknown;
// the objects that implement them live in the other platform headers.

#include "platform/com_runtime.h"
#include "platform/dshow_types.h"

struct IPin;
struct IEnumPins;
struct IEnumMediaTypes;
struct IMemAllocator;
struct IMediaSample;

// ---- Identifiers ----------------------------------------------------------------------------

inline constexpr IID IID_IPin = {
    0x56A86891, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IEnumPins = {
    0x56A86892, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IEnumMediaTypes = {
    0x89C31040, 0x846B, 0x11CE, {0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr IID IID_IBaseFilter = {
    0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IReferenceClock = {
    0x56A86897, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaFilter = {
    0x56A86899, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaSample = {
    0x56A8689A, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMemAllocator = {
    0x56A8689C, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMemInputPin = {
    0x56A8689D, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IFilterGraph = {
    0x56A8689F, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaEventSink = {
    0x56A868A2, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IQualityControl = {
    0x56A868A5, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaSample2 = {
    0x36B73884, 0xC2C8, 0x11CF, {0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60}};
inline constexpr IID IID_IAMovieSetup = {
    0xA3D8CEC0, 0x7E5A, 0x11CF, {0xBB, 0xC5, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x20}};
inline constexpr CLSID CLSID_MemoryAllocator = {
    0x1E651CC0, 0xB199, 0x11D0, {0x82, 0x12, 0x00, 0xC0, 0x4F, 0xC3, 0x2C, 0x45}};

// ---- Clock and quality ----------------------------------------------------------------------

// Filters accept and hand back a clock but never read it; a null clock is the normal case.
struct IReferenceClock : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* time) = 0;

  protected:
    // Protected and not virtual, here and in the interfaces below: objects end through Release, so
    // `delete` on an interface pointer must not compile, and a virtual destructor would add
    // entries to the vtable.
    ~IReferenceClock() = default;
};

struct IQualityControl : IUnknown {
    // A quality message from downstream; pins pass it upstream when their filter ignores it.
    virtual HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality q) = 0;
    // Where this pin sends quality messages instead of upstream (null: upstream). Not counted.
    virtual HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* sink) = 0;

  protected:
    ~IQualityControl() = default;
};

// ---- Filters --------------------------------------------------------------------------------

struct IMediaFilter : IPersist {
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    // May return S_FALSE while the change is still under way, for example when a renderer waits
    // for its first sample; GetState can wait for the end.
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    // `start` is the clock time at which stream time is zero. With a start of 50,000,000, a sample
    // stamped 10,000,000 is due when the clock reads 60,000,000, one second into the run.
    virtual HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD timeoutMs, FILTER_STATE* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) = 0;

  protected:
    ~IMediaFilter() = default;
};

struct IBaseFilter : IMediaFilter {
    virtual HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) = 0;
    // The graph is not counted by the filter (the graph holds the filter).
    virtual HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* info) = 0;

  protected:
    ~IBaseFilter() = default;
};

struct IAMovieSetup : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Register() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unregister() = 0;

  protected:
    ~IAMovieSetup() = default;
};

// ---- Pins -----------------------------------------------------------------------------------

struct IPin : IUnknown {
    // Output pins: connect to `receivePin`, with `mt` or, when null or partial, a negotiated type.
    virtual HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) = 0;
    // Input pins: accept a connection from `connector` with the fully specified type `mt`.
    virtual HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector,
                                                        const AM_MEDIA_TYPE* mt) = 0;
    // Clears this end only. The peer needs its own call, or it goes on as if connected;
    // CFilterGraph::DisconnectBoth makes both.
    virtual HRESULT STDMETHODCALLTYPE Disconnect() = 0;
    // The peer comes with a reference. An unconnected pin fails and gives null, so the graph code
    // checks both before it uses the peer.
    virtual HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* dir) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) = 0;
    // A refusal is S_FALSE, which SUCCEEDED lets through; compare with S_OK.
    virtual HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** pins, ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndOfStream() = 0;
    // Must free a Receive that is blocked on the streaming thread, so it is called from another
    // thread. Samples are refused from here until EndFlush.
    virtual HRESULT STDMETHODCALLTYPE BeginFlush() = 0;
    virtual HRESULT STDMETHODCALLTYPE EndFlush() = 0;
    virtual HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop,
                                                 double rate) = 0;

  protected:
    ~IPin() = default;
};

struct IEnumPins : IUnknown {
    // S_OK means that all `count` pins were delivered. With two left and a count of three, the
    // result is S_FALSE and `fetched` is 2, and those two still carry references to release.
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumPins** copy) = 0;

  protected:
    ~IEnumPins() = default;
};

// Each type handed out is task-allocator memory, for the caller to free with DeleteMediaType.
struct IEnumMediaTypes : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** copy) = 0;

  protected:
    ~IEnumMediaTypes() = default;
};

// ---- Samples and allocators -----------------------------------------------------------------

struct IMediaSample : IUnknown {
    // The pointer is good only while the caller holds the sample; after the last release the
    // allocator may hand the same memory out again.
    virtual HRESULT STDMETHODCALLTYPE GetPointer(BYTE** buffer) = 0;
    // The buffer's capacity, returned directly and not as an HRESULT. GetActualDataLength gives
    // the part that holds data, which cannot exceed it.
    virtual LONG STDMETHODCALLTYPE GetSize() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
    // The answer is in the code, S_OK for yes and S_FALSE for no, as with IsPreroll and
    // IsDiscontinuity; SUCCEEDED would take both for yes.
    virtual HRESULT STDMETHODCALLTYPE IsSyncPoint() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL syncPoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsPreroll() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPreroll(BOOL preroll) = 0;
    virtual LONG STDMETHODCALLTYPE GetActualDataLength() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) = 0;
    // S_FALSE with null when the type did not change with this sample.
    virtual HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** mt) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsDiscontinuity() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL discontinuity) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* start, LONGLONG* stop) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* start, LONGLONG* stop) = 0;

  protected:
    ~IMediaSample() = default;
};

// Moves the sample's fields in one call. The record is cut at `size`: 12 bytes reach cbData,
// dwTypeSpecificFlags and dwSampleFlags, three fields of four bytes, and leave out lActual.
struct IMediaSample2 : IMediaSample {
    // Copies the first `size` bytes of the sample's AM_SAMPLE2_PROPERTIES.
    virtual HRESULT STDMETHODCALLTYPE GetProperties(DWORD size, BYTE* properties) = 0;
    // Takes the first `size` bytes of an AM_SAMPLE2_PROPERTIES.
    virtual HRESULT STDMETHODCALLTYPE SetProperties(DWORD size, const BYTE* properties) = 0;

  protected:
    ~IMediaSample2() = default;
};

struct IMemAllocator : IUnknown {
    // `actual` may differ from `request`, so the caller must check it before relying on a size or
    // count. Call before Commit.
    virtual HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request,
                                                    ALLOCATOR_PROPERTIES* actual) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* props) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
    // Wakes a GetBuffer that is waiting, which then fails. Samples still held downstream stay
    // usable and come back through ReleaseBuffer later.
    virtual HRESULT STDMETHODCALLTYPE Decommit() = 0;
    // By default this waits for a free buffer; it fails while the allocator is not committed.
    // `start` and `stop` may be null.
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME* start,
                                                REFERENCE_TIME* stop, DWORD flags) = 0;
    // Called by a sample when its last reference goes.
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) = 0;

  protected:
    ~IMemAllocator() = default;
};

struct IMemInputPin : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** allocator) = 0;
    // Tells the input pin which allocator the output pin chose. With `readOnly` set, the receiver
    // must not change sample data in place.
    virtual HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) = 0;
    // S_FALSE asks the sender to stop sending, as an error does, so continue on S_OK only. A
    // receiver that keeps the sample after returning must add its own reference.
    virtual HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, LONG count,
                                                      LONG* processed) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReceiveCanBlock() = 0;

  protected:
    ~IMemInputPin() = default;
};

// ---- Graph ----------------------------------------------------------------------------------

struct IFilterGraph : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* filter) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* output, IPin* input,
                                                    const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Disconnect(IPin* pin) = 0;

  protected:
    ~IFilterGraph() = default;
};

struct IMediaEventSink : IUnknown {
    // For EC_COMPLETE, param2 must be the sender's IBaseFilter pointer as an integer: CFilterGraph
    // compares it with the pointers in its list, and another interface of the same object may have
    // another address.
    virtual HRESULT STDMETHODCALLTYPE Notify(LONG code, LONG_PTR param1, LONG_PTR param2) = 0;

  protected:
    ~IMediaEventSink() = default;
};
