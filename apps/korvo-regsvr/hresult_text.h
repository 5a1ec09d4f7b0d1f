#pragma once
// Short English meanings of the result codes that registration and COM loading give.

#include <string>

#include "platform/com_base.h"

// "success", "the class is not registered", "Win32 error 1009: the registry store is damaged",
// ...; a code this table does not know gives "failure" or "success" by its severity bit.
std::string HresultMeaning(HRESULT hr);

// The code as the platform writes it: "0x80070002".
std::string HresultHex(HRESULT hr);
