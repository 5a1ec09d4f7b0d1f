#pragma once
// CMediaType: an AM_MEDIA_TYPE that owns its format block (task-allocator memory) and its pUnk
// reference, with deep copy and comparison. Plus the helpers for bare AM_MEDIA_TYPE records that
// cross interfaces (enumerators, ConnectionMediaType, IMediaSample::GetMediaType).

#include "platform/dshow_types.h"

class CMediaType : public AM_MEDIA_TYPE {
  public:
    // InitMediaType's state: everything cleared, fixed-size samples of 1 byte.
    CMediaType();
    // A copy of `type` (format block and pUnk reference included). When the format block cannot
    // be copied the new type has none (cbFormat 0, pbFormat null).
    explicit CMediaType(const AM_MEDIA_TYPE& type);
    CMediaType(const CMediaType& type);
    ~CMediaType();

    // Deep copies as above; on allocation failure the target keeps the majortype, subtype and
    // formattype but no format block. Use Set to learn of the failure.
    CMediaType& operator=(const AM_MEDIA_TYPE& type);
    CMediaType& operator=(const CMediaType& type);
    // Deep copy with a result: S_OK, or E_OUTOFMEMORY with this type unchanged.
    HRESULT Set(const AM_MEDIA_TYPE& type);

    // Equal major type, subtype, format type and format block (length and bytes).
    bool operator==(const CMediaType& other) const;
    bool operator!=(const CMediaType& other) const { return !(*this == other); }
    // A major type is set.
    BOOL IsValid() const;

    const GUID* Type() const { return &majortype; }
    const GUID* Subtype() const { return &subtype; }
    const GUID* FormatType() const { return &formattype; }
    BYTE* Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }

    void SetType(const GUID* type) { majortype = *type; }
    void SetSubtype(const GUID* type) { subtype = *type; }
    void SetFormatType(const GUID* type) { formattype = *type; }
    void SetSampleSize(ULONG size);
    void SetVariableSize();
    void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }
    BOOL IsFixedSize() const { return bFixedSizeSamples; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }
    ULONG GetSampleSize() const { return bFixedSizeSamples ? lSampleSize : 0; }

    // Copies `length` bytes from `format` into a format buffer of exactly that length. A buffer
    // of the same length is kept and overwritten; otherwise a new one comes from the task
    // allocator. FALSE, with the type unchanged, when no buffer can be had or `format` is null
    // with a nonzero length. Length 0 frees the block.
    BOOL SetFormat(const BYTE* format, ULONG length);
    // A format buffer of `length` bytes (contents undefined), kept when the length is unchanged;
    // null, with the type unchanged, when none can be had.
    BYTE* AllocFormatBuffer(ULONG length);
    // Frees the format block.
    void ResetFormatBuffer();
    // Frees the format block and the pUnk reference, then InitMediaType.
    void InitMediaType();
};

// Frees the format block and releases pUnk; the record itself stays (cleared of both).
void FreeMediaType(AM_MEDIA_TYPE& type);
// FreeMediaType, then frees the record (task-allocator memory). Null is ignored.
void DeleteMediaType(AM_MEDIA_TYPE* type);
// A task-allocated deep copy of `source`; null when memory runs out or `source` is null.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source);
// Deep copy into a record whose own contents are ignored (not freed). E_OUTOFMEMORY leaves
// `target` without a format block; E_POINTER for null arguments.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);
