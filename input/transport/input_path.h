#pragma once
// Opening what a command line names as the input: a path, or "-" for stdin, as a ByteReader.
// The checks come before anything is read, so that each failure has its own one-line reason.

#include <memory>
#include <string>

#include "input/source/super_frame_source.h"
#include "input/transport/byte_reader.h"

namespace korvo::input {

// Opens `path` ("-": stdin, read as it comes and never rewound). On failure *reader stays null and
// *message says why in one line that starts with the path: kMissingInput ("no such file"),
// kUnreadableInput (a directory, no permission) or kEmptyInput (a regular file of zero bytes).
OpenError OpenInputPath(const std::string& path, std::unique_ptr<ByteReader>* reader,
                        std::string* message);

}  // namespace korvo::input
