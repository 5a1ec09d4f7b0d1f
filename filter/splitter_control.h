#pragma once
// The splitter's private control interface and the identifiers a host needs to create the filter
// and connect a super-frame source to it. Hosts include this header only; it depends on nothing
// but the COM basics.
//
// Every method returns the 32-bit value 1 (S_FALSE, a success code) whatever its argument and
// whatever happened, checks no filter state, and may be called from any thread at any time:
// before connection, stopped, paused or running.

#include "platform/com_base.h"

// The filter's class identifier, {06D96276-112C-49B6-BDC7-8668A3001FEF}.
inline constexpr CLSID CLSID_KorvoSplitter = {
    0x06D96276, 0x112C, 0x49B6, {0xBD, 0xC7, 0x86, 0x68, 0xA3, 0x00, 0x1F, 0xEF}};

// ISplitterControl, {604733AE-848C-49CC-A27F-D5B558828EEC}.
inline constexpr IID IID_ISplitterControl = {
    0x604733AE, 0x848C, 0x49CC, {0xA2, 0x7F, 0xD5, 0xB5, 0x58, 0x82, 0x8E, 0xEC}};

// Input subtype under MEDIATYPE_Stream: one DAB+ audio super frame per sample,
// {BA04A30B-BD74-442C-A948-9C94873D817E}.
inline constexpr GUID MEDIASUBTYPE_AudioSuperFrame = {
    0xBA04A30B, 0xBD74, 0x442C, {0xA9, 0x48, 0x9C, 0x94, 0x87, 0x3D, 0x81, 0x7E}};

struct ISplitterControl : public IUnknown {
    // Exactly 1: output samples carry the access units and a start time. Any other value: every
    // accepted super frame still yields one sample, delivered empty with the input's times.
    // Takes effect with the next input sample.
    virtual HRESULT STDMETHODCALLTYPE SetPayloadEnabled(LONG value) = 0;

    // The low 8 bits of `value` become the capture request and clear the captured flag: nonzero
    // captures the stream parameters from the next super frame that begins 0x00 0xFF, zero
    // withdraws a pending request.
    virtual HRESULT STDMETHODCALLTYPE RequestHeaderCapture(LONG value) = 0;

    // Writes 1 through `captured` if a capture took place since the last request, else 0. A null
    // pointer is not written through.
    virtual HRESULT STDMETHODCALLTYPE GetHeaderCaptured(LONG* captured) = 0;

    // The low 8 bits of `value` select the output format block: 1 to 4 its variants, anything
    // else the fixed default. Affects only media types proposed afterwards, never a connection
    // already made.
    virtual HRESULT STDMETHODCALLTYPE SetOutputFormat(LONG value) = 0;

    // The low 8 bits of `value` become the dump switch; only a switch of exactly 1 writes. Then
    // exactly 1 (all 32 bits) opens "AudioStream.aac" in the current directory afresh (emptied,
    // closing and flushing a file already open), exactly 0 closes an open file, and any other
    // value opens or closes nothing. A file that cannot be created leaves the dump closed.
    virtual HRESULT STDMETHODCALLTYPE SetDumpEnabled(LONG value) = 0;

  protected:
    ~ISplitterControl() = default;
};
