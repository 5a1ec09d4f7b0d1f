#pragma once
// Finding and loading libkorvo_m4a.so (host/sinks/m4a/m4a_fragment_module.h) on first use, so that
// only a run that writes fragmented M4A loads libav.
//
// Looked for, like the splitter module, beside the program: ./ (an installed tree's bin/ holding
// it, or a copy beside the program), ../../host/ (the build tree, where korvo-split lies in
// apps/korvo-split/), ../lib/ (an installed tree), each relative to the directory of
// /proc/self/exe. A module once loaded stays loaded for the process.

#include <string>

#include "host/sinks/m4a/m4a_fragment_module.h"

namespace korvo::host {

// The module's table, loading it on the first call: from `path` when not empty, else from the
// first candidate that loads. Null with `error` set (one line) when none does. Thread-safe.
const KorvoFragmentModule* LoadFragmentModule(const std::string& path, std::string& error);

}  // namespace korvo::host
