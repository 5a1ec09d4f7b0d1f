#pragma once
// Creating the Korvo Splitter the COM way: by class identifier through the registry store, or,
// when the class is not registered there, from its module file loaded directly.
//
// The module is looked for beside the program: ../../module/ (the build tree, where the program
// lies in apps/korvo-split/), ./ and ../lib/ (an installed tree), each relative to the directory
// of /proc/self/exe. An explicit --module path is used instead of all of these.

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/dshow_interfaces.h"

namespace korvo::host {

struct SplitterInstance {
    IBaseFilter* filter = nullptr;  // one reference, owned by the caller
    std::string origin;             // "registered class" or the module path, for messages
};

// Creates the splitter. With `modulePath` empty: the registered class first, then the module
// found beside the program. False with `error` set (one line) when neither works.
bool CreateSplitter(const std::string& modulePath, SplitterInstance& instance, std::string& error);

// The candidate module paths beside the program, in search order.
std::vector<std::string> ModuleCandidates();

// `name` in each of `dirs`, taken relative to the directory of /proc/self/exe, in that order.
std::vector<std::string> FilesBesideProgram(const char* name,
                                            std::initializer_list<const char*> dirs);

}  // namespace korvo::host
