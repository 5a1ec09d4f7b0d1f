#pragma once
// The DirectShow types and identifiers that the filter, the module and the hosts use: media types,
// allocator properties, time stamps, filter and pin states, sample flags, event codes, and the
// audio format header. Identifier values are the platform's published ones.

#include <bit>
#include <cstdint>

#include "platform/com_base.h"

struct IUnknown;
struct IFilterGraph;
struct IBaseFilter;

using LONG_PTR = std::intptr_t;

// Signed 64-bit count of 100 ns units.
using REFERENCE_TIME = LONGLONG;
inline constexpr REFERENCE_TIME kUnitsPerSecond = 10'000'000;

// ---- Media types ----------------------------------------------------------------------------

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;  // held with a reference while the type owns it
    ULONG cbFormat;  // length of pbFormat
    BYTE* pbFormat;  // task-allocator memory (CoTaskMemAlloc), owned by the type
};

inline constexpr GUID MEDIATYPE_Stream = {
    0xE436EB83, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID MEDIATYPE_Audio = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_RAW_AAC1 = {
    0x000000FF, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID FORMAT_WaveFormatEx = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID FORMAT_None = {
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// ---- Audio format header --------------------------------------------------------------------
// 18 bytes, packed, little-endian, as it stands at the start of a FORMAT_WaveFormatEx block:
//
//   +0 wFormatTag  +2 nChannels  +4 nSamplesPerSec  +8 nAvgBytesPerSec
//   +12 nBlockAlign  +14 wBitsPerSample  +16 cbSize (bytes that follow the header)

static_assert(std::endian::native == std::endian::little,
              "WAVEFORMATEX is overlaid on little-endian format blocks");

#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");

inline constexpr WORD WAVE_FORMAT_PCM = 0x0001;
inline constexpr WORD WAVE_FORMAT_RAW_AAC1 = 0x00FF;

// ---- Allocators and samples -----------------------------------------------------------------

struct ALLOCATOR_PROPERTIES {
    LONG cBuffers;  // number of buffers
    LONG cbBuffer;  // usable bytes per buffer
    LONG cbAlign;   // alignment of each buffer's start (a power of two)
    LONG cbPrefix;  // bytes reserved in front of each buffer
};

// IMediaSample2 properties, in this order; a caller may ask for a prefix of the record.
struct AM_SAMPLE2_PROPERTIES {
    DWORD cbData;  // bytes of this record that are valid
    DWORD dwTypeSpecificFlags;
    DWORD dwSampleFlags;  // AM_SAMPLE_*
    LONG lActual;
    REFERENCE_TIME tStart;
    REFERENCE_TIME tStop;
    DWORD dwStreamId;
    AM_MEDIA_TYPE* pMediaType;  // owned by the sample; valid while the caller holds it
    BYTE* pbBuffer;
    LONG cbBuffer;
};

inline constexpr DWORD AM_SAMPLE_SPLICEPOINT = 0x001;
inline constexpr DWORD AM_SAMPLE_PREROLL = 0x002;
inline constexpr DWORD AM_SAMPLE_DATADISCONTINUITY = 0x004;
inline constexpr DWORD AM_SAMPLE_TYPECHANGED = 0x008;
inline constexpr DWORD AM_SAMPLE_TIMEVALID = 0x010;
inline constexpr DWORD AM_SAMPLE_TIMEDISCONTINUITY = 0x040;
inline constexpr DWORD AM_SAMPLE_FLUSH_ON_PAUSE = 0x080;
inline constexpr DWORD AM_SAMPLE_STOPVALID = 0x100;
inline constexpr DWORD AM_SAMPLE_ENDOFSTREAM = 0x200;

inline constexpr DWORD AM_STREAM_MEDIA = 0;
inline constexpr DWORD AM_STREAM_CONTROL = 1;

// IMemAllocator::GetBuffer flags.
inline constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
inline constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;

// ---- Filters and pins -----------------------------------------------------------------------

enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

inline constexpr int MAX_PIN_NAME = 128;
inline constexpr int MAX_FILTER_NAME = 128;

struct PIN_INFO {
    IBaseFilter* pFilter;  // with a reference, for the caller to release
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
    WCHAR achName[MAX_FILTER_NAME];
    IFilterGraph* pGraph;  // with a reference when not null, for the caller to release
};

enum QualityMessageType { Famine = 0, Flood = 1 };

struct Quality {
    QualityMessageType Type;
    LONG Proportion;  // 1000 = as fast as now
    REFERENCE_TIME Late;
    REFERENCE_TIME TimeStamp;
};

// ---- Events ---------------------------------------------------------------------------------

// Param1: an HRESULT; param2: the IBaseFilter that completed (for EC_COMPLETE), else 0.
inline constexpr LONG EC_COMPLETE = 0x01;
inline constexpr LONG EC_USERABORT = 0x02;
inline constexpr LONG EC_ERRORABORT = 0x03;

// ---- Further codes --------------------------------------------------------------------------

inline constexpr HRESULT VFW_S_NO_STOP_TIME = MakeHresult(0x00040270u);
inline constexpr HRESULT VFW_E_SAMPLE_REJECTED = MakeHresult(0x8004022Bu);
inline constexpr HRESULT VFW_E_SAMPLE_REJECTED_EOS = MakeHresult(0x8004022Cu);
inline constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = MakeHresult(0x80040251u);
