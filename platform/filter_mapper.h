#pragma once
// The filter mapper: a built-in class of the COM runtime that records filters in the registry
// store. Create it with CoCreateInstance as CLSID_FilterMapper2 / IID_IFilterMapper2 or as
// CLSID_FilterMapper / IID_IFilterMapper; both give the same object, which answers IUnknown and
// both interfaces.
//
// A filter's entry is the key
//   HKEY_CLASSES_ROOT\CLSID\{category}\Instance\{instance}
// where the category defaults to CLSID_LegacyAmFilterCategory and the instance name to the filter's
// class identifier in registry form. Its values:
//   "FriendlyName"  REG_SZ      the filter's name
//   "CLSID"         REG_SZ      the filter's class identifier in registry form
//   "FilterData"    REG_BINARY  12 bytes, three little-endian 32-bit words:
//                               +0 REGFILTER2 version (1 or 2; IFilterMapper writes 1)
//                               +4 merit
//                               +8 pin count (the pins themselves are not described)

#include "platform/com_base.h"

struct IMoniker;

// ---- Identifiers ----------------------------------------------------------------------------

inline constexpr CLSID CLSID_FilterMapper = {
    0xE436EBB2, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr CLSID CLSID_FilterMapper2 = {
    0xCDA42200, 0xBD88, 0x11D0, {0xBD, 0x4E, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr IID IID_IFilterMapper = {
    0x56A868A3, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IFilterMapper2 = {
    0xB79BB0B0, 0x33C1, 0x11D1, {0xAB, 0xE1, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75}};
// The category under which the platform keeps DirectShow filters.
inline constexpr CLSID CLSID_LegacyAmFilterCategory = {
    0x083863F1, 0x70DE, 0x11D0, {0xBD, 0x40, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};

// ---- Merit ----------------------------------------------------------------------------------

inline constexpr DWORD MERIT_PREFERRED = 0x00800000;
inline constexpr DWORD MERIT_NORMAL = 0x00600000;
inline constexpr DWORD MERIT_UNLIKELY = 0x00400000;
inline constexpr DWORD MERIT_DO_NOT_USE = 0x00200000;
inline constexpr DWORD MERIT_SW_COMPRESSOR = 0x00100000;
inline constexpr DWORD MERIT_HW_COMPRESSOR = 0x00100050;

// ---- Registration records -------------------------------------------------------------------

struct REGPINTYPES {
    const CLSID* clsMajorType;
    const CLSID* clsMinorType;
};

struct REGFILTERPINS {
    LPCWSTR strName;
    BOOL bRendered;
    BOOL bOutput;
    BOOL bZero;
    BOOL bMany;
    const CLSID* clsConnectsToFilter;
    LPCWSTR strConnectsToPin;
    UINT nMediaTypes;
    const REGPINTYPES* lpMediaType;
};

struct REGPINMEDIUM {
    CLSID clsMedium;
    DWORD dw1;
    DWORD dw2;
};

inline constexpr DWORD REG_PINFLAG_B_ZERO = 0x1;
inline constexpr DWORD REG_PINFLAG_B_RENDERER = 0x2;
inline constexpr DWORD REG_PINFLAG_B_MANY = 0x4;
inline constexpr DWORD REG_PINFLAG_B_OUTPUT = 0x8;

struct REGFILTERPINS2 {
    DWORD dwFlags;
    UINT cInstances;
    UINT nMediaTypes;
    const REGPINTYPES* lpMediaType;
    UINT nMediums;
    const REGPINMEDIUM* lpMedium;
    const CLSID* clsPinCategory;
};

// Version 1 uses cPins/rgPins, version 2 cPins2/rgPins2.
struct REGFILTER2 {
    DWORD dwVersion;
    DWORD dwMerit;
    union {
        ULONG cPins;
        ULONG cPins2;
    };
    union {
        const REGFILTERPINS* rgPins;
        const REGFILTERPINS2* rgPins2;
    };
};

// ---- Interfaces -----------------------------------------------------------------------------

struct IFilterMapper2 : IUnknown {
    // Records the category key CLSID\{category} with "FriendlyName" and "Merit" (REG_DWORD).
    virtual HRESULT STDMETHODCALLTYPE CreateCategory(REFCLSID category, DWORD merit,
                                                     LPCWSTR description) = 0;
    // Removes the filter's entry (null category: the default; null instance: the class
    // identifier). 0x80070002 when there is none; a store failure as HRESULT_FROM_WIN32.
    virtual HRESULT STDMETHODCALLTYPE UnregisterFilter(const CLSID* category, LPCOLESTR instance,
                                                       REFCLSID filter) = 0;
    // Writes (or overwrites) the entry. `moniker` must be null (no moniker is handed back).
    // E_POINTER for a null `name` or `filterInfo`; E_INVALIDARG for a version other than 1 or 2
    // or a non-null `moniker`; a store failure as HRESULT_FROM_WIN32.
    virtual HRESULT STDMETHODCALLTYPE RegisterFilter(REFCLSID filter, LPCWSTR name,
                                                     IMoniker** moniker, const CLSID* category,
                                                     LPCOLESTR instance,
                                                     const REGFILTER2* filterInfo) = 0;

  protected:
    ~IFilterMapper2() = default;
};

struct IFilterMapper : IUnknown {
    // The entry in the default category, with version 1, `merit` and 0 pins.
    virtual HRESULT STDMETHODCALLTYPE RegisterFilter(CLSID filter, LPCWSTR name, DWORD merit) = 0;
    // Removes that entry; 0x80070002 when there is none.
    virtual HRESULT STDMETHODCALLTYPE UnregisterFilter(CLSID filter) = 0;

  protected:
    ~IFilterMapper() = default;
};
