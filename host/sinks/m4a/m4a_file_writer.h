#pragma once
// An M4A file (ISO BMFF, brand "M4A ") with one AAC track, written to a seekable output in the
// classic layout: the samples in one mdat, the moov with the whole sample table after them.
//
//   0  ftyp "M4A " 0x200 "M4A " "isom" "iso2"                          28 bytes
//   28 free (8 bytes; becomes the head of a 64-bit mdat past 4 GiB)
//   36 mdat: AU AU AU ...                                      chunks of at most 1 MiB
//      moov: mvhd (timescale 1000) | trak: tkhd | edts: elst | mdia: mdhd (the output rate) |
//            hdlr "soun" | minf: smhd | dinf: dref: url | stbl: stsd: mp4a: esds (the
//            AudioSpecificConfig, average bitrate) | stts (every sample one unit, a sample
//            before a gap longer) | stsc |
//            stsz | stco or co64 | sgpd + sbgp (AAC's roll distance -1)
//        udta: meta: hdlr "mdir" | ilst (empty)
//
// This is the layout, box for box and byte for byte, that libavformat's "ipod" muxer writes for
// such a track in bit-exact mode; unlike that muxer, which keeps an index entry of some 50 bytes
// per sample in memory until the end, this writer keeps the sample sizes in an unlinked
// temporary file and reads them back once for the moov. Its memory stays flat however long the
// run: a few counters and one entry per 1 MiB chunk.
//
// Errors are texts for the user ("cannot write out.m4a: No space left on device"); after the
// first one every call returns false.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvo::host {

class OutputFile;

class M4aFileWriter {
  public:
    explicit M4aFileWriter(OutputFile& file) : file(file) {}
    ~M4aFileWriter();
    M4aFileWriter(const M4aFileWriter&) = delete;
    M4aFileWriter& operator=(const M4aFileWriter&) = delete;

    // Writes ftyp, free and the mdat's head to `file`, which must be seekable and empty.
    // `asc` is the AudioSpecificConfig without padding (it goes into the esds), `timescale` the
    // rate the configuration names for the decoder's output and `sampleDuration` the ticks of it
    // one unit lasts (host/sinks/m4a/m4a_sink.h). False with Error() when the sample-size spool
    // cannot be created or the file not written.
    bool Open(std::span<const std::uint8_t> asc, std::uint32_t timescale,
              std::uint32_t sampleDuration);

    // Appends one access unit as the track's next sample, of `sampleDuration` ticks.
    bool WriteSample(std::span<const std::uint8_t> unit);
    // Makes the last sample `ticks` longer: the time of a gap after it, which the track keeps
    // without data (a reader's clock runs on over it). False before the first sample.
    bool ExtendLastSample(std::uint32_t ticks);

    // Completes the mdat's size and writes the moov. The file stays open (the caller closes it).
    // After a failed write (a full disk, a file size limit) it still finishes the file from the
    // spooled table, in the room the file already holds: the last samples make way for the moov
    // (as many as its size takes, about one in sixty), the file is cut behind it, and what is
    // left plays; it returns false with the write's error all the same.
    bool Finish();

    const std::string& Error() const { return error; }
    std::uint64_t Samples() const { return samples; }

  private:
    struct Chunk {
        std::uint64_t offset = 0;
        std::uint32_t samples = 0;
    };
    // A run of samples of one duration, as stts holds them.
    struct Run {
        std::uint32_t samples = 0;
        std::uint32_t duration = 0;
    };
    void AppendDuration(std::uint32_t duration);

    bool Fail(std::string text);
    bool FlushSizes();
    // Writes the moov, appended or (after a failed write) at `at`; with `measured`, only its
    // size is given there.
    bool WriteMoov(std::uint64_t* measured = nullptr, std::optional<std::uint64_t> at = {});
    // After a failed write: the samples that reached the disk whole, with a moov that fits.
    bool Salvage();
    bool WriteMdatSize();
    bool SampleSize(std::uint64_t index, std::uint32_t& size);  // from the spool
    void DropLastSample(std::uint32_t size);

    OutputFile& file;
    std::vector<std::uint8_t> asc;
    std::uint32_t timescale = 0;
    std::uint32_t sampleDuration = 0;
    bool opened = false;
    bool finished = false;
    std::string error;

    std::uint64_t mdatStart = 0;  // offset of the mdat box
    std::uint64_t dataBytes = 0;  // sample bytes in the mdat
    std::uint64_t samples = 0;
    std::uint64_t duration = 0;    // in the track's timescale
    std::vector<Run> durations;    // one run, and two more per gap
    std::uint64_t chunkBytes = 0;  // of the last chunk
    std::vector<Chunk> chunks;
    bool equalSizes = true;
    std::uint32_t firstSize = 0;

    std::FILE* sizes = nullptr;              // the spooled sample sizes, 4 bytes each
    std::vector<std::uint8_t> pendingSizes;  // not yet in `sizes`
};

}  // namespace korvo::host
