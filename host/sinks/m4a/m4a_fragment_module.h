#pragma once
// The contract between the host layer and libkorvo_m4a.so, the module that writes fragmented
// M4A with libavformat. Only a non-seekable output (a pipe) needs it; the module, and libav with
// it, is loaded on demand (host/sinks/m4a/m4a_module_loader.h), so no other run pays for loading
// libav.
//
// The module exports one C function, KorvoFragmentModuleEntry, that returns this table. A writer
// muxes one AAC track: an empty moov (with mvex) first, then a moof/mdat pair about every
// second, so a reader can play the stream up to any cut. Each sample is one access unit of
// `unitDuration` ticks of `timescale` (host/sinks/m4a/m4a_sink.h says which). The bytes go out
// through `write`, in order and never rewritten.
//
// Results: 1 done, 0 failed with a one-line text in `error` (NUL-terminated, cut to
// `errorSize`). After a failed `write` the writer reports failure; the caller says more about
// it than the muxer can.

#include <cstdint>

extern "C" {

struct KorvoFragmentWriter;

// Writes `size` bytes; 1 when all were written, 0 otherwise.
typedef std::int32_t (*KorvoWriteBytes)(void* opaque, const std::uint8_t* data, std::int32_t size);

struct KorvoFragmentModule {
    std::uint32_t version;  // kKorvoFragmentModuleVersion

    // A writer for the AudioSpecificConfig `asc` (without padding), with the track header
    // already written; null with `error` set when it cannot be made or written.
    KorvoFragmentWriter* (*open)(const std::uint8_t* asc, std::int32_t ascSize,
                                 std::uint32_t timescale, std::uint32_t unitDuration,
                                 std::int32_t channels, KorvoWriteBytes write, void* opaque,
                                 char* error, std::int32_t errorSize);
    // The next access unit as the next sample, `gapTicks` after the end of the one before: the
    // time of a gap, which the track keeps without data.
    std::int32_t (*writeUnit)(KorvoFragmentWriter* writer, const std::uint8_t* unit,
                              std::int32_t size, std::int64_t gapTicks, char* error,
                              std::int32_t errorSize);
    // The last fragment; the writer stays to be closed.
    std::int32_t (*finish)(KorvoFragmentWriter* writer, char* error, std::int32_t errorSize);
    // Frees the writer (finished or not). Null is harmless.
    void (*close)(KorvoFragmentWriter* writer);
};

const KorvoFragmentModule* KorvoFragmentModuleEntry(void);

}  // extern "C"

inline constexpr std::uint32_t kKorvoFragmentModuleVersion = 3;
inline constexpr const char* kKorvoFragmentModuleFile = "libkorvo_m4a.so";
inline constexpr const char* kKorvoFragmentModuleSymbol = "KorvoFragmentModuleEntry";
