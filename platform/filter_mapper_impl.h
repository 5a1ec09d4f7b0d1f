#pragma once
// The filter mapper object behind CLSID_FilterMapper2 and CLSID_FilterMapper, for the COM
// runtime's table of built-in classes.

#include "platform/com_base.h"

namespace korvo {

// Creates a mapper with one reference and hands out its `riid` interface (IUnknown,
// IFilterMapper2 or IFilterMapper). E_POINTER, E_NOINTERFACE, CLASS_E_NOAGGREGATION for an
// `outer`, E_OUTOFMEMORY.
HRESULT CreateFilterMapper(LPUNKNOWN outer, REFIID riid, void** ppv);

}  // namespace korvo
