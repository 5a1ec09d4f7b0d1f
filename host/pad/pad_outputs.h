#pragma once
// What korvo-split makes of the PAD in the access units it writes:
//
//   sample + AU lengths --> PadOutputs --> PadDecoder --+--> label changes --> --dls FILE
//   (as the sink gets them)                             +--> complete slides --> --slides DIR
//
// The units are those that leave the splitter, split by the lengths from the super frame's AU
// table (host/feed/access_units.h), in order; both drivers hand the same samples here, so they
// write the same lines and files. Times are seconds of audio from the start of the output: a sample
// is one super frame of 120 ms, and its n units 120/n ms each. A DAB (MPEG Layer II) service hands
// its frames instead (WriteMpegFrame), each as long as its 1152 samples play.
//
// --dls FILE, JSON Lines, one line per change of the label (a removal is an empty text), written
// and flushed as it happens:
//   {"time": 12.36, "text": "Korvo Quartet - Morning Light",
//    "dl_plus": [{"type": "ITEM.ARTIST", "text": "Korvo Quartet"}, ...]}
// `dl_plus` only when the label has tags; `type` is the name ETSI TS 102 980 gives the content
// type, or its number for the few the list leaves reserved. A line equal to the one before (the
// same text and tags) is not written again.
//
// --slides DIR: see SlideDirectory.

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "host/sinks/output_file.h"
#include "pad/pad_decoder.h"

namespace korvo::host {

// The JSON line (no newline) of a label at `ticks` (100 ns units).
std::string LabelLine(std::int64_t ticks, const korvo::pad::DynamicLabel& label);

// The lowercase hexadecimal SHA-256 of `bytes`.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

// The slides of a run in one directory, and their log DIR/slides.jsonl:
//   {"time": 2.52, "file": "0000.jpg", "content_name": "0000.jpg", "mime_type": "image/jpeg",
//    "bytes": 9112, "sha256": "da41..."}
// one line per completed transmission, repetitions included, flushed as it happens.
//
// A slide is named from its ContentName made safe (SanitizeSlideName; without a name
// "slide.<ext>" by its MIME type). A name that already holds other bytes (in this run or before
// it, or anything that is not a regular file, a link included) gets a suffix: "name-2.jpg",
// "name-3.jpg", ...; a name that holds the same bytes is logged and not written again.
//
// Nothing leaves DIR and no link is followed inside it: every file is reached through the
// directory's descriptor by a single safe name; a slide is written whole to a temporary name
// (".slide-...", which no safe name can be) and then linked or renamed to its name without
// replacing anything there, so an incomplete object never appears under a slide's name.
// slides.jsonl is started empty by renaming a new file over the name, which replaces a link
// planted there rather than writing through it.
class SlideDirectory {
  public:
    SlideDirectory() = default;
    ~SlideDirectory();  // Close()
    SlideDirectory(const SlideDirectory&) = delete;
    SlideDirectory& operator=(const SlideDirectory&) = delete;

    // Creates `path` (and its parents) when missing, opens it and starts slides.jsonl. False with
    // Error() set when it is not a directory or cannot be written.
    bool Open(const std::string& path);

    struct Stored {
        std::string file;      // the name in DIR
        bool written = false;  // false: the name held these bytes already
        std::string sha256;
    };
    // Stores one complete slide received at `ticks` and logs it. False with Error() set when the
    // file or the log line cannot be written; the slide's name then holds nothing of it.
    // `fields` go at the end of its log line (PadSettings::timeFields).
    bool Store(std::int64_t ticks, const korvo::pad::SlideComplete& slide, Stored* stored = nullptr,
               const std::string& fields = {});

    // Closes the log and the directory. False when the log could not be closed cleanly.
    bool Close();

    bool IsOpen() const { return dirFd >= 0; }
    const std::string& Error() const { return error; }

    static constexpr const char* kLogName = "slides.jsonl";

  private:
    enum class Probe { kFree, kSameBytes, kTaken, kFailed };
    Probe Examine(const std::string& name, std::span<const std::uint8_t> bytes,
                  const std::string& sha);
    bool WriteNew(const std::string& name, std::span<const std::uint8_t> bytes, bool* taken);
    // Writes `bytes` to a new temporary file in DIR; `shown` names it in messages.
    bool WriteTemporary(std::span<const std::uint8_t> bytes, const std::string& shown,
                        std::string* temporary);
    bool Fail(const std::string& what, int err);

    int dirFd = -1;
    int logFd = -1;
    std::string path;
    std::string error;
    std::uint64_t temporaries = 0;
    // What is known of DIR's names saves looking again; forgetting it changes no result (the
    // names are examined on disk again), so a run of many slides keeps a bounded memory.
    static constexpr std::size_t kMaxRememberedNames = 10000;
    void ForgetNames();
    // Names of DIR examined or written so far: the SHA-256 of the bytes they hold, empty for a
    // name that holds something else.
    std::unordered_map<std::string, std::string> names;
    // Per safe name: the first suffix not yet examined, and where each SHA-256 went.
    std::unordered_map<std::string, int> nextSuffix;
    std::unordered_map<std::string, std::string> fileOfBytes;  // safe name + '/' + sha256
};

struct PadSettings {
    PadSettings(std::string dlsPath = {}, std::string slidesDir = {},
                std::function<std::string()> timeFields = nullptr)
        : dlsPath(std::move(dlsPath)),
          slidesDir(std::move(slidesDir)),
          timeFields(std::move(timeFields)) {}

    std::string dlsPath;    // empty: no label file; "-": stdout
    std::string slidesDir;  // empty: no slides
    // Fields added to each label line and slides.jsonl line (", \"utc\": ..." pairs, JSON
    // already), asked for as the line is written; unset: none.
    std::function<std::string()> timeFields;
};

// Owns the PAD decoder of a run and its two outputs.
//
// Threads: Begin, Write, SuperFramesLost and Finish come from one thread at a time (the writer
// thread in the graph, the loop in --fast), never at once; TakeLabelChange from any thread.
class PadOutputs {
  public:
    explicit PadOutputs(PadSettings settings);

    // Creates the files asked for. False with Error() set; a label file that was there is
    // emptied only once the slide directory could be made too.
    bool Begin();
    // The same, with the outputs of `outputs` instead of the constructor's.
    bool Begin(PadSettings outputs);
    // Closes the current label file and slide folder and goes on into those of `outputs` (a
    // new segment), the decoder's state kept: data in flight completes in the new ones. The label
    // on air is written again at the start of a new label file, so that each file says what was
    // shown from its start. False with Error() set.
    bool Reopen(PadSettings outputs);

    // One output sample as the sink gets it. An empty sample (payload off) adds nothing; one whose
    // lengths do not fit it counts as its super frame's time but breaks the PAD's continuity, as
    // its units cannot be told apart. False with Error() set when an output cannot be written.
    bool Write(std::span<const std::uint8_t> sample, std::span<const std::int32_t> unitLengths);

    // One frame of a DAB service, as its frame sync delivers it, with the ScF-CRC length of its
    // header (korvo::pad::MpegScfCrcBytes) and its playing time in 100 ns units. False with
    // Error() set when an output cannot be written. A run gives either samples or frames.
    bool WriteMpegFrame(std::span<const std::uint8_t> frame, int scfCrcBytes,
                        std::int64_t frameTicks);

    // Super frames (or a DAB service's frames) were lost before the next sample: data groups in
    // progress are dropped.
    void SuperFramesLost();

    // Ends the stream (a label still waiting is reported, objects in flight are counted as
    // incomplete) and closes the outputs. False with Error() set when anything could not be
    // written. Harmless without Begin, and a second time.
    bool Finish();

    const korvo::pad::PadStats& Stats() const { return decoder.Stats(); }
    // The label text, when it changed since the last call. Any thread.
    bool TakeLabelChange(std::string& text);
    const std::string& Error() const { return error; }

  private:
    bool Deliver();
    // `line` (a JSON object) with the time fields, when there are any.
    std::string WithTimes(std::string line) const;
    bool WriteLabel(std::int64_t ticks, const korvo::pad::DynamicLabel& label);
    std::int64_t TicksOf(std::int64_t accessUnit) const;
    bool Fail(const std::string& message);

    PadSettings settings;
    korvo::pad::PadDecoder decoder;
    OutputFile dls;
    SlideDirectory slides;
    bool begun = false;
    bool finished = false;
    std::string error;

    // Where the last sample's units lie, in the decoder's count and in time.
    std::int64_t samples = 0;  // payload samples so far
    std::int64_t sampleFirstUnit = 0;
    std::int64_t sampleUnits = 0;
    std::int64_t sampleStart = 0;  // 100 ns units
    std::int64_t mpegTicks = 0;    // the DAB frames' playing time so far

    bool anyLabelWritten = false;
    korvo::pad::DynamicLabel lastWritten;

    std::mutex labelLock;
    std::string labelText;  // under labelLock
    bool labelChanged = false;
};

}  // namespace korvo::host
