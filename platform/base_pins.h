#pragma once
// The pins of the base classes: CBasePin (connection, media types, identity), CBaseInputPin
// (IMemInputPin: allocator, sample checks, flushing and run-time-error state) and CBaseOutputPin
// (allocator negotiation and delivery downstream).
//
// A pin has no reference count of its own: AddRef and Release reach its filter, so a pin lives
// exactly as long as the filter that owns it. A connected pin holds a reference on its peer.
// Connection and disconnection run under the pin's lock (the filter lock) and only while the filter
// is stopped.
//
// Locks: the filter lock comes before the filter's receive lock and any lock of the filter's own,
// so a thread that holds those (a streaming thread, and a downstream filter that calls back into
// this pin from its Receive) must never wait for the filter lock: a Stop, or a type enumeration,
// holding it may be waiting for that very thread. The calls a downstream filter may make during
// delivery therefore work without the filter lock: ConnectedTo, ConnectionMediaType,
// QueryPinInfo, QueryDirection, QueryId, QueryAccept, SetSink, Notify, the filter's EnumPins and
// FindPin, and Connect, ReceiveConnection and Disconnect, which refuse at once while the filter is
// not stopped. Type enumeration (EnumMediaTypes) runs under the filter lock and is no call to make
// during delivery: the connection's type comes from ConnectionMediaType.
// The connection (the peer, the type, the quality sink) is guarded by the pin's own connection
// lock, which is taken last and held only while those fields are read or written. A connection
// being made takes its peer and type first (its checks and CompleteConnect may need them) and is
// published as a whole, under that lock, once CompleteConnect has succeeded: ConnectedTo and
// ConnectionMediaType from another thread see no connection, or one that holds with its type,
// never one still being made or rolled back.

#include <atomic>
#include <string>

#include "platform/base_filter.h"
#include "platform/media_type.h"

class CBasePin : public CUnknown, public IPin, public IQualityControl {
  public:
    // `filter` owns the pin; `lock` is the filter lock.
    CBasePin(LPCWSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* result,
             LPCWSTR pinName, PIN_DIRECTION dir);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    // IPin, IQualityControl, IUnknown.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    // Forwarded to the filter.
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // IPin. Connect: E_POINTER for a null pin; VFW_E_ALREADY_CONNECTED; VFW_E_NOT_STOPPED. With
    // a fully specified `mt` (major type, subtype and format type all set) only that type is
    // tried; otherwise each of this pin's types, then each of the receiving pin's, that matches
    // the set fields of `mt`. VFW_E_NO_ACCEPTABLE_TYPES when every candidate was refused, or the
    // last failure other than a refusal of the type.
    HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) override;
    // E_POINTER; VFW_E_ALREADY_CONNECTED; VFW_E_NOT_STOPPED; VFW_E_INVALID_DIRECTION;
    // VFW_E_TYPE_NOT_ACCEPTED when CheckMediaType does not answer S_OK; CompleteConnect's failure.
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
    // This side only. S_FALSE when not connected; VFW_E_NOT_STOPPED unless the filter is stopped.
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    // The peer, counted, of a connection that holds; otherwise VFW_E_NOT_CONNECTED and null.
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override;
    // A deep copy of the type of a connection that holds (the caller frees it with
    // FreeMediaType); otherwise VFW_E_NOT_CONNECTED with the record cleared.
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* dir) override;
    // The pin's name, in task-allocator memory.
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) override;
    // S_OK when CheckMediaType accepts the type, else S_FALSE.
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* mt) override;
    // Enumerates GetMediaType from position 0 up to the first answer other than S_OK.
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) override;
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** pins, ULONG* count) override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return S_OK; }
    // Records the segment.
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop,
                                         double rate) override;

    // IQualityControl: E_NOTIMPL here; SetSink stores the sink without counting it.
    HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality q) override;
    HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* sink) override;

    // Overridables of connection and streaming.
    virtual HRESULT CheckMediaType(const CMediaType* mt) = 0;
    // Stores the type. Called once the pin is connected.
    virtual HRESULT SetMediaType(const CMediaType* mt);
    // Refuses a pin of the same direction (VFW_E_INVALID_DIRECTION).
    virtual HRESULT CheckConnect(IPin* pin);
    // Undoes CheckConnect and CompleteConnect; called on every failed or broken connection.
    virtual HRESULT BreakConnect() { return S_OK; }
    virtual HRESULT CompleteConnect(IPin*) { return S_OK; }
    // The proposed types, position by position: S_OK, VFW_S_NO_MORE_ITEMS past the last one.
    virtual HRESULT GetMediaType(int position, CMediaType* mt);
    // Called by the filter, under the filter lock, when it leaves or enters the stopped state,
    // for connected pins only.
    virtual HRESULT Active() { return S_OK; }
    virtual HRESULT Inactive() { return S_OK; }
    virtual HRESULT Run(REFERENCE_TIME) { return S_OK; }

    // Under the connection lock. The peer is not counted: it stays valid while the connection
    // does, that is while the filter is not stopped or under the filter lock. Inside a connection
    // attempt (under the filter lock) they name the peer being tried.
    bool IsConnected() const;
    IPin* GetConnected() const;
    bool IsStopped() const { return m_pFilter->IsStopped(); }
    // The connection type; stable while connected, so read it under the filter lock or while
    // streaming (ConnectionMediaType gives a copy from anywhere).
    const CMediaType& CurrentMediaType() const { return m_mt; }
    PIN_DIRECTION Direction() const { return m_dir; }
    const std::wstring& Name() const { return m_name; }
    REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
    REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
    double CurrentRate() const { return m_dRate; }

  protected:
    // Unlocked Disconnect, for pins that disconnect themselves.
    HRESULT DisconnectInternal();
    // The peer (counted) and, on clearing, its release and the type's reset, under the
    // connection lock. PublishConnection makes the peer and the type set before it visible to
    // ConnectedTo and ConnectionMediaType, at once; ClearConnection hides them again.
    void SetConnection(IPin* peer);
    void PublishConnection();
    void ClearConnection();

    CBaseFilter* const m_pFilter;
    CCritSec* const m_pLock;
    const std::wstring m_name;
    const PIN_DIRECTION m_dir;
    mutable CCritSec m_csConnection;
    IPin* m_Connected = nullptr;          // under m_csConnection
    bool m_bConnectionHolds = false;      // under m_csConnection: m_Connected and m_mt published
    CMediaType m_mt;                      // written under m_csConnection
    IQualityControl* m_pQSink = nullptr;  // under m_csConnection
    REFERENCE_TIME m_tStart = 0;
    REFERENCE_TIME m_tStop = 0x7FFFFFFFFFFFFFFF;
    double m_dRate = 1.0;

  private:
    HRESULT AttemptConnection(IPin* receivePin, const CMediaType* mt);
    // S_OK once connected; otherwise the failure to report (see Connect).
    HRESULT TryMediaTypes(IPin* receivePin, const AM_MEDIA_TYPE* mt, IEnumMediaTypes* types,
                          HRESULT* lastFailure);
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
  public:
    CBaseInputPin(LPCWSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* result,
                  LPCWSTR pinName);
    ~CBaseInputPin() override;

    DECLARE_IUNKNOWN
    // Adds IMemInputPin.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMemInputPin. GetAllocator: the allocator in use, else a new CMemAllocator of this pin.
    HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** allocator) override;
    // The allocator the upstream pin chose; kept with a reference. E_POINTER for null.
    HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
    // E_NOTIMPL: no requirements.
    HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
    // The checks every sample passes before a derived pin handles it, in this order:
    //   null sample: E_POINTER; CheckStreaming's answer when not S_OK; the sample's properties
    //   recorded (SampleProps), a failure of IMediaSample2::GetProperties returned unchanged;
    //   a type change that CheckMediaType does not accept: run-time-error state, EC_ERRORABORT
    //   (VFW_E_TYPE_NOT_ACCEPTED) to the graph, VFW_E_INVALIDMEDIATYPE returned.
    // S_OK when the sample may be processed.
    HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
    // Receive for each sample in turn, up to the first result other than S_OK, which is returned;
    // `processed` counts the samples that gave S_OK.
    HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, LONG count,
                                              LONG* processed) override;
    // S_OK when some connected downstream input pin of this filter may block, or no output pin
    // of this filter is connected; S_FALSE when every connected one says it will not block.
    HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override;

    // Flushing state only; samples are not refused for it here.
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;

    // VFW_E_WRONG_STATE while the filter is stopped, VFW_E_RUNTIME_ERROR in the run-time-error
    // state, else S_OK.
    virtual HRESULT CheckStreaming();
    // Clears the run-time-error and flushing states and decommits the allocator, which releases
    // an upstream thread waiting in GetBuffer.
    HRESULT Inactive() override;
    HRESULT BreakConnect() override;

    // Passes a quality message upstream: to the sink set by SetSink, else to the connected
    // pin's IQualityControl; VFW_E_NOT_FOUND when there is neither.
    HRESULT PassNotify(const Quality& q);

    // The properties of the sample being received, valid inside Receive.
    const AM_SAMPLE2_PROPERTIES* SampleProps() const { return &m_SampleProps; }
    bool IsFlushing() const { return m_bFlushing; }
    bool IsReadOnly() const { return m_bReadOnly; }
    bool HasRunTimeError() const { return m_bRunTimeError; }

  protected:
    IMemAllocator* m_pAllocator = nullptr;
    BOOL m_bReadOnly = FALSE;
    std::atomic<bool> m_bFlushing{false};
    std::atomic<bool> m_bRunTimeError{false};
    AM_SAMPLE2_PROPERTIES m_SampleProps{};

  private:
    // The type copy of a sample without IMediaSample2, alive until the next sample.
    AM_MEDIA_TYPE* m_pOwnedSampleType = nullptr;
};

class CBaseOutputPin : public CBasePin {
  public:
    CBaseOutputPin(LPCWSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* result,
                   LPCWSTR pinName);
    ~CBaseOutputPin() override;

    // Needs the peer's IMemInputPin (E_NOINTERFACE without).
    HRESULT CheckConnect(IPin* pin) override;
    HRESULT BreakConnect() override;
    // DecideAllocator with the peer.
    HRESULT CompleteConnect(IPin* pin) override;

    // The peer's allocator requirements (alignment 0 raised to 1) go to DecideBufferSize with
    // the peer's allocator, then NotifyAllocator; if the peer has no allocator or either call
    // fails, once more with this pin's own allocator (InitAllocator). The last failure otherwise.
    virtual HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator);
    // Sets the allocator's properties from `request`.
    virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;
    // A new CMemAllocator.
    virtual HRESULT InitAllocator(IMemAllocator** allocator);

    // A buffer of the negotiated allocator; VFW_E_NO_ALLOCATOR before a connection.
    HRESULT GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                              DWORD flags);
    // The peer's Receive; VFW_E_NOT_CONNECTED without a peer.
    virtual HRESULT Deliver(IMediaSample* sample);
    // The same calls on the peer pin; VFW_E_NOT_CONNECTED without one.
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

    // Commits the allocator (VFW_E_NO_ALLOCATOR without one); Inactive decommits it.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // Output pins receive no stream calls: E_UNEXPECTED.
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE EndFlush() override { return E_UNEXPECTED; }

    IMemAllocator* Allocator() const { return m_pAllocator; }
    IMemInputPin* ConnectedIMemInputPin() const { return m_pInputPin; }

  protected:
    IMemAllocator* m_pAllocator = nullptr;
    IMemInputPin* m_pInputPin = nullptr;
};
