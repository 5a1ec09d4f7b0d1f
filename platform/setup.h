#pragma once
// The setup records through which a module describes its filters for registration.

#include "platform/filter_mapper.h"

using AMOVIESETUP_MEDIATYPE = REGPINTYPES;
using LPAMOVIESETUP_MEDIATYPE = AMOVIESETUP_MEDIATYPE*;

using AMOVIESETUP_PIN = REGFILTERPINS;
using LPAMOVIESETUP_PIN = AMOVIESETUP_PIN*;

struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    LPCWSTR strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};
using LPAMOVIESETUP_FILTER = AMOVIESETUP_FILTER*;
