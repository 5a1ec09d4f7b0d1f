/*
 * Implements deep copying and freeing of media types, where each record owns a task-allocated
 * format block and one reference on pUnk. The class and the free functions share two primitives:
 * CopyMediaType, which fills a record without freeing what it held, and FreeMediaType, which drops
 * both resources. Code that replaces a live record must therefore free the old contents itself,
 * and does so once the new copy exists if failure must leave the old one intact.
 */
#include "platform/media_type.h"

#include <cstring>

#include "platform/com_runtime.h"

namespace {

// Overwrites the pointers without freeing them, so the record must own nothing when this is
// called.
void ClearMediaType(AM_MEDIA_TYPE& type) {
    std::memset(static_cast<void*>(&type), 0, sizeof(type));
    type.bFixedSizeSamples = TRUE;
    type.lSampleSize = 1;
}

}  // namespace

CMediaType::CMediaType() : AM_MEDIA_TYPE{} {
    ClearMediaType(*this);
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& type) : AM_MEDIA_TYPE{} {
    CopyMediaType(this, &type);
}

CMediaType::CMediaType(const CMediaType& type) : AM_MEDIA_TYPE{} {
    CopyMediaType(this, &type);
}

CMediaType::~CMediaType() {
    FreeMediaType(*this);
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& type) {
    if (Set(type) != S_OK && &type != this) {
        // Keep what needs no memory; the format block is lost rather than left stale.
        FreeMediaType(*this);
        // Assigning through the base type copies the plain fields and does not come back into this
        // operator. The copied pbFormat still belongs to `type`, so it is dropped at once, and
        // pUnk gets a reference of its own.
        AM_MEDIA_TYPE& self = *this;
        self = type;
        self.pbFormat = nullptr;
        self.cbFormat = 0;
        if (self.pUnk != nullptr) {
            self.pUnk->AddRef();
        }
    }
    return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& type) {
    // The cast selects the deep-copying overload; without it this operator would call itself.
    return *this = static_cast<const AM_MEDIA_TYPE&>(type);
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& type) {
    if (&type == this) {
        return S_OK;
    }
    AM_MEDIA_TYPE copy{};
    const HRESULT hr = CopyMediaType(&copy, &type);
    if (FAILED(hr)) {
        // A failed copy may already hold a pUnk reference, which has to be given back.
        FreeMediaType(copy);
        return hr;
    }
    FreeMediaType(*this);
    // Ownership moves with the fields: `copy` is a bare record without a destructor, so nothing is
    // freed twice.
    static_cast<AM_MEDIA_TYPE&>(*this) = copy;
    return S_OK;
}

bool CMediaType::operator==(const CMediaType& other) const {
    // Sample size, the fixed-size flag and temporal compression do not take part in the
    // comparison.
    if (majortype != other.majortype || subtype != other.subtype ||
        formattype != other.formattype || cbFormat != other.cbFormat) {
        return false;
    }
    return cbFormat == 0 || std::memcmp(pbFormat, other.pbFormat, cbFormat) == 0;
}

BOOL CMediaType::IsValid() const {
    return majortype != GUID_NULL ? TRUE : FALSE;
}

void CMediaType::SetSampleSize(ULONG size) {
    // Size 0 stands for samples of varying size.
    if (size == 0) {
        SetVariableSize();
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = size;
    }
}

void CMediaType::SetVariableSize() {
    // lSampleSize keeps its old value; GetSampleSize reports 0 while the flag is off.
    bFixedSizeSamples = FALSE;
}

BOOL CMediaType::SetFormat(const BYTE* format, ULONG length) {
    if (length == 0) {
        ResetFormatBuffer();
        return TRUE;
    }
    if (format == nullptr) {
        return FALSE;
    }
    BYTE* buffer = AllocFormatBuffer(length);
    if (buffer == nullptr) {
        return FALSE;
    }
    std::memmove(buffer, format, length);
    return TRUE;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
    if (length == cbFormat && pbFormat != nullptr) {
        return pbFormat;
    }
    // The old block goes only once the new one is there, so a failure changes nothing.
    auto* buffer = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (buffer == nullptr) {
        return nullptr;
    }
    CoTaskMemFree(pbFormat);
    pbFormat = buffer;
    cbFormat = length;
    return buffer;
}

void CMediaType::ResetFormatBuffer() {
    CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

void CMediaType::InitMediaType() {
    // Must come first, since clearing zeroes the pointers and would leak what they refer to.
    FreeMediaType(*this);
    ClearMediaType(*this);
}

void FreeMediaType(AM_MEDIA_TYPE& type) {
    CoTaskMemFree(type.pbFormat);
    type.pbFormat = nullptr;
    type.cbFormat = 0;
    if (type.pUnk != nullptr) {
        type.pUnk->Release();
        type.pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE* type) {
    if (type == nullptr) {
        return;
    }
    FreeMediaType(*type);
    CoTaskMemFree(type);
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source) {
    if (source == nullptr) {
        return nullptr;
    }
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (type == nullptr) {
        return nullptr;
    }
    if (FAILED(CopyMediaType(type, source))) {
        // When the copy fails, the record has no format block but may hold a pUnk reference, so it
        // is released before the record's memory goes.
        FreeMediaType(*type);
        CoTaskMemFree(type);
        return nullptr;
    }
    return type;
}

HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
    if (target == nullptr || source == nullptr) {
        return E_POINTER;
    }
    *target = *source;
    // Done before the format block is allocated, so that FreeMediaType is the right cleanup after
    // success and failure alike.
    if (target->pUnk != nullptr) {
        target->pUnk->AddRef();
    }
    // A length without a block, or a block without a length, is stored as no format at all.
    if (source->cbFormat == 0 || source->pbFormat == nullptr) {
        target->cbFormat = 0;
        target->pbFormat = nullptr;
        return S_OK;
    }
    target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
    if (target->pbFormat == nullptr) {
        target->cbFormat = 0;
        return E_OUTOFMEMORY;
    }
    std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
    return S_OK;
}
