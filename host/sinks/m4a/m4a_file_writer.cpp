#include "host/sinks/m4a/m4a_file_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/sinks/output_file.h"

namespace korvo::host {

namespace {

// A chunk is closed before it would reach 1 MiB, as the muxer whose layout this is does it.
constexpr std::uint64_t kMaxChunkBytes = 1u << 20;
constexpr std::uint32_t kMovieTimescale = 1000;
constexpr std::size_t kSizesPerFlush = 16384;
constexpr std::uint64_t kFtypBytes = 28;
constexpr std::uint64_t kFreeBytes = 8;

// Big-endian box bytes in memory. Boxes nest through Begin/End; a gap stands for bytes that are
// written separately (the sample-size table), counted in the sizes of the boxes around it.
class Boxes {
  public:
    void U8(std::uint32_t v) { bytes.push_back(static_cast<std::uint8_t>(v)); }
    void U16(std::uint32_t v) {
        U8(v >> 8);
        U8(v);
    }
    void U24(std::uint32_t v) {
        U8(v >> 16);
        U16(v);
    }
    void U32(std::uint32_t v) {
        U16(v >> 16);
        U16(v);
    }
    void U64(std::uint64_t v) {
        U32(static_cast<std::uint32_t>(v >> 32));
        U32(static_cast<std::uint32_t>(v));
    }
    void Tag(const char* fourcc) { bytes.insert(bytes.end(), fourcc, fourcc + 4); }
    void Zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }
    void Bytes(std::span<const std::uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }

    void Begin(const char* fourcc) {
        open.push_back(Virtual());
        U32(0);
        Tag(fourcc);
    }
    // A full box: version and flags after the type.
    void BeginFull(const char* fourcc, std::uint8_t version, std::uint32_t flags) {
        Begin(fourcc);
        U8(version);
        U24(flags);
    }
    void End() {
        const std::uint64_t start = open.back();
        open.pop_back();
        const std::uint64_t size = Virtual() - start;
        const std::size_t at = static_cast<std::size_t>(start - (start >= gapAt ? gapBytes : 0));
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
        }
    }
    // MPEG-4 descriptor header: tag and a length in the four-byte form.
    void Descriptor(std::uint8_t tag, std::uint32_t length) {
        U8(tag);
        U8(0x80 | ((length >> 21) & 0x7F));
        U8(0x80 | ((length >> 14) & 0x7F));
        U8(0x80 | ((length >> 7) & 0x7F));
        U8(length & 0x7F);
    }
    void Gap(std::uint64_t n) {
        gapAt = bytes.size();
        gapBytes = n;
    }

    std::vector<std::uint8_t> bytes;
    std::size_t gapAt = SIZE_MAX;
    std::uint64_t gapBytes = 0;

  private:
    std::uint64_t Virtual() const { return bytes.size() + (gapAt <= bytes.size() ? gapBytes : 0); }
    std::vector<std::uint64_t> open;
};

// The identity matrix of mvhd and tkhd.
void Matrix(Boxes& b) {
    for (const std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) {
        b.U32(v);
    }
}

std::uint64_t RescaleUp(std::uint64_t value, std::uint64_t to, std::uint64_t from) {
    return from == 0 ? 0 : (value * to + from - 1) / from;
}

}  // namespace

M4aFileWriter::~M4aFileWriter() {
    if (sizes != nullptr) {
        std::fclose(sizes);
    }
}

bool M4aFileWriter::Fail(std::string text) {
    if (error.empty()) {
        error = std::move(text);
    }
    return false;
}

bool M4aFileWriter::Open(std::span<const std::uint8_t> config, std::uint32_t rate,
                         std::uint32_t unitTicks) {
    if (opened || !error.empty()) {
        return Fail("the M4A file was already opened");
    }
    if (!file.Seekable() || file.Size() != 0) {
        return Fail("cannot write the M4A file: " + file.Path() + " cannot be rewritten in place");
    }
    sizes = std::tmpfile();
    if (sizes == nullptr) {
        return Fail(std::string("cannot create a temporary file for the M4A sample table: ") +
                    std::strerror(errno));
    }
    asc.assign(config.begin(), config.end());
    timescale = rate;
    sampleDuration = unitTicks;
    pendingSizes.reserve(kSizesPerFlush * 4);

    Boxes head;
    head.Begin("ftyp");
    head.Tag("M4A ");
    head.U32(0x200);
    head.Tag("M4A ");
    head.Tag("isom");
    head.Tag("iso2");
    head.End();
    head.Begin("free");
    head.End();
    mdatStart = kFtypBytes + kFreeBytes;
    head.U32(0);  // the mdat's size, completed by Finish
    head.Tag("mdat");
    opened = true;
    return file.Write(head.bytes) ? true : Fail(file.Error());
}

bool M4aFileWriter::WriteSample(std::span<const std::uint8_t> unit) {
    if (!error.empty()) {
        return false;
    }
    if (!opened || finished) {
        return Fail("the M4A file is not open");
    }
    const std::uint64_t offset = file.Size();
    if (chunks.empty() || chunkBytes + unit.size() >= kMaxChunkBytes) {
        chunks.push_back(Chunk{offset, 0});
        chunkBytes = 0;
    }
    ++chunks.back().samples;
    chunkBytes += unit.size();
    const auto size = static_cast<std::uint32_t>(unit.size());
    if (samples == 0) {
        firstSize = size;
    } else if (size != firstSize) {
        equalSizes = false;
    }
    ++samples;
    AppendDuration(sampleDuration);
    dataBytes += unit.size();
    for (int i = 0; i < 4; ++i) {
        pendingSizes.push_back(static_cast<std::uint8_t>(size >> (24 - 8 * i)));
    }
    if (pendingSizes.size() >= kSizesPerFlush * 4 && !FlushSizes()) {
        return false;
    }
    return file.Write(unit) ? true : Fail(file.Error());
}

void M4aFileWriter::AppendDuration(std::uint32_t ticks) {
    // Equal neighbours share a run, as the muxer whose layout this is writes them.
    if (!durations.empty() && durations.back().duration == ticks) {
        ++durations.back().samples;
    } else {
        durations.push_back(Run{1, ticks});
    }
    duration += ticks;
}

bool M4aFileWriter::ExtendLastSample(std::uint32_t ticks) {
    if (!error.empty()) {
        return false;
    }
    if (!opened || finished || samples == 0) {
        return Fail("the M4A file has no sample to extend");
    }
    Run& last = durations.back();
    const std::uint32_t longer = last.duration + ticks;
    duration -= last.duration;
    if (--last.samples == 0) {
        durations.pop_back();
    }
    AppendDuration(longer);
    return true;
}

bool M4aFileWriter::FlushSizes() {
    if (!pendingSizes.empty() &&
        std::fwrite(pendingSizes.data(), 1, pendingSizes.size(), sizes) != pendingSizes.size()) {
        return Fail(std::string("cannot write the temporary M4A sample table: ") +
                    std::strerror(errno));
    }
    pendingSizes.clear();
    return true;
}

bool M4aFileWriter::Finish() {
    if (!error.empty()) {
        if (opened && !finished && file.Failed()) {
            finished = true;
            Salvage();
        }
        return false;
    }
    if (!opened || finished) {
        return Fail("the M4A file is not open");
    }
    finished = true;
    // Flushed here, so that a full disk under the moov is met while it can still be mended.
    if (file.Flush() && WriteMdatSize() && WriteMoov() && file.Flush()) {
        return true;
    }
    Fail(file.Error());
    if (file.Failed()) {
        Salvage();  // the last samples still in the buffer, or the moov, found the disk full
    }
    return false;
}

bool M4aFileWriter::WriteMdatSize() {
    // 32 bits where it fits, else the 64-bit form that takes the free box's place.
    Boxes mdat;
    std::uint64_t at = mdatStart;
    if (dataBytes + 8 <= UINT32_MAX) {
        mdat.U32(static_cast<std::uint32_t>(dataBytes + 8));
    } else {
        at = mdatStart - kFreeBytes;
        mdat.U32(1);
        mdat.Tag("mdat");
        mdat.U64(dataBytes + 16);
    }
    return file.WriteAt(at, mdat.bytes);
}

bool M4aFileWriter::SampleSize(std::uint64_t index, std::uint32_t& size) {
    std::uint8_t b[4];
    if (std::fseek(sizes, static_cast<long>(index * 4), SEEK_SET) != 0 ||
        std::fread(b, 1, 4, sizes) != 4) {
        return false;
    }
    size = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    return true;
}

void M4aFileWriter::DropLastSample(std::uint32_t size) {
    --samples;
    dataBytes -= size;
    Run& run = durations.back();
    duration -= run.duration;
    if (--run.samples == 0) {
        durations.pop_back();
    }
    if (--chunks.back().samples == 0) {
        chunks.pop_back();
    }
}

bool M4aFileWriter::Salvage() {
    // Every size into the spool, which is read back from here on.
    if (!FlushSizes() || std::fflush(sizes) != 0) {
        return false;
    }
    const std::uint64_t room = file.SizeOnDisk();
    const std::uint64_t dataStart = mdatStart + 8;
    if (room < dataStart) {
        return false;
    }
    // Samples go from the end until those left lie whole on the disk with the moov behind them.
    std::uint64_t moovBytes = 0;
    for (;;) {
        const std::uint64_t end = dataStart + dataBytes;
        if (end <= room && WriteMoov(&moovBytes) && end + moovBytes <= room) {
            break;
        }
        std::uint32_t size = 0;
        if (samples == 0 || !SampleSize(samples - 1, size)) {
            return false;
        }
        DropLastSample(size);
    }
    const std::uint64_t end = dataStart + dataBytes;
    return WriteMdatSize() && WriteMoov(nullptr, end) && file.Truncate(end + moovBytes);
}

bool M4aFileWriter::WriteMoov(std::uint64_t* measured, std::optional<std::uint64_t> at) {
    const std::uint64_t movieDuration = RescaleUp(duration, kMovieTimescale, timescale);
    // Average bitrate in whole bits per second, the fraction dropped as the muxer drops it.
    const std::uint64_t bitrate = duration == 0 ? 0 : dataBytes * 8 * timescale / duration;
    const bool longMovie = movieDuration > UINT32_MAX;
    const bool longMedia = duration > UINT32_MAX;
    const bool wideOffsets = !chunks.empty() && chunks.back().offset > UINT32_MAX;

    Boxes b;
    b.Begin("moov");
    b.BeginFull("mvhd", longMovie ? 1 : 0, 0);
    if (longMovie) {
        b.U64(0);
        b.U64(0);
        b.U32(kMovieTimescale);
        b.U64(movieDuration);
    } else {
        b.U32(0);
        b.U32(0);
        b.U32(kMovieTimescale);
        b.U32(static_cast<std::uint32_t>(movieDuration));
    }
    b.U32(0x00010000);  // rate 1.0
    b.U16(0x0100);      // volume 1.0
    b.Zeros(10);
    Matrix(b);
    b.Zeros(24);  // pre_defined
    b.U32(2);     // next_track_ID
    b.End();

    // A run without samples has no track at all, as the muxer leaves it out.
    if (samples > 0) {
        b.Begin("trak");
        b.BeginFull("tkhd", longMovie ? 1 : 0, 3);  // enabled, in movie
        if (longMovie) {
            b.U64(0);
            b.U64(0);
            b.U32(1);  // track_ID
            b.U32(0);
            b.U64(movieDuration);
        } else {
            b.U32(0);
            b.U32(0);
            b.U32(1);
            b.U32(0);
            b.U32(static_cast<std::uint32_t>(movieDuration));
        }
        b.Zeros(8);
        b.U16(0);       // layer
        b.U16(1);       // alternate_group
        b.U16(0x0100);  // volume
        b.U16(0);
        Matrix(b);
        b.U32(0);  // width
        b.U32(0);  // height
        b.End();

        b.Begin("edts");
        b.BeginFull("elst", longMovie ? 1 : 0, 0);
        b.U32(1);
        if (longMovie) {
            b.U64(movieDuration);
            b.U64(0);
        } else {
            b.U32(static_cast<std::uint32_t>(movieDuration));
            b.U32(0);  // media_time
        }
        b.U32(0x00010000);  // media_rate 1.0
        b.End();
        b.End();

        b.Begin("mdia");
        b.BeginFull("mdhd", longMedia ? 1 : 0, 0);
        if (longMedia) {
            b.U64(0);
            b.U64(0);
            b.U32(timescale);
            b.U64(duration);
        } else {
            b.U32(0);
            b.U32(0);
            b.U32(timescale);
            b.U32(static_cast<std::uint32_t>(duration));
        }
        b.U16(0x55C4);  // language "und"
        b.U16(0);
        b.End();
        b.BeginFull("hdlr", 0, 0);
        b.U32(0);
        b.Tag("soun");
        b.Zeros(12);
        const char kHandlerName[] = "SoundHandler";
        b.Bytes({reinterpret_cast<const std::uint8_t*>(kHandlerName), sizeof kHandlerName});
        b.End();

        b.Begin("minf");
        b.BeginFull("smhd", 0, 0);
        b.U32(0);  // balance, reserved
        b.End();
        b.Begin("dinf");
        b.BeginFull("dref", 0, 0);
        b.U32(1);
        b.BeginFull("url ", 0, 1);  // the data is in this file
        b.End();
        b.End();
        b.End();

        b.Begin("stbl");
        b.BeginFull("stsd", 0, 0);
        b.U32(1);
        b.Begin("mp4a");
        b.Zeros(6);
        b.U16(1);  // data_reference_index
        b.Zeros(8);
        b.U16(2);   // channelcount, as ISO BMFF fixes it for this entry
        b.U16(16);  // samplesize
        b.U32(0);
        b.U32(timescale <= 0xFFFF ? timescale << 16 : 0);
        b.BeginFull("esds", 0, 0);
        const auto ascSize = static_cast<std::uint32_t>(asc.size());
        const std::uint32_t decoderConfig = 13 + 5 + ascSize;
        b.Descriptor(0x03, 3 + 5 + decoderConfig + 5 + 1);  // ES_Descriptor
        b.U16(1);                                           // ES_ID: the track
        b.U8(0);
        b.Descriptor(0x04, decoderConfig);           // DecoderConfigDescriptor
        b.U8(0x40);                                  // objectTypeIndication: MPEG-4 audio
        b.U8(0x15);                                  // streamType audio, upStream 0, reserved 1
        b.U24(0);                                    // bufferSizeDB
        b.U32(static_cast<std::uint32_t>(bitrate));  // maxBitrate
        b.U32(static_cast<std::uint32_t>(bitrate));  // avgBitrate
        b.Descriptor(0x05, ascSize);                 // DecoderSpecificInfo
        b.Bytes(asc);
        b.Descriptor(0x06, 1);  // SLConfigDescriptor
        b.U8(0x02);
        b.End();
        b.End();
        b.End();

        b.BeginFull("stts", 0, 0);
        b.U32(static_cast<std::uint32_t>(durations.size()));
        for (const Run& run : durations) {
            b.U32(run.samples);
            b.U32(run.duration);
        }
        b.End();

        std::vector<std::uint32_t> runFirstChunk;  // stsc: where samples per chunk change
        std::uint32_t previous = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (chunks[i].samples != previous) {
                runFirstChunk.push_back(static_cast<std::uint32_t>(i));
                previous = chunks[i].samples;
            }
        }
        b.BeginFull("stsc", 0, 0);
        b.U32(static_cast<std::uint32_t>(runFirstChunk.size()));
        for (const std::uint32_t first : runFirstChunk) {
            b.U32(first + 1);
            b.U32(chunks[first].samples);
            b.U32(1);  // sample_description_index
        }
        b.End();

        b.BeginFull("stsz", 0, 0);
        const bool constant = equalSizes;
        b.U32(constant ? std::max<std::uint32_t>(firstSize, 1) : 0);
        b.U32(static_cast<std::uint32_t>(samples));
        if (!constant) {
            b.Gap(samples * 4);  // the spooled sizes, written from the temporary file
        }
        b.End();

        b.BeginFull(wideOffsets ? "co64" : "stco", 0, 0);
        b.U32(static_cast<std::uint32_t>(chunks.size()));
        for (const Chunk& chunk : chunks) {
            if (wideOffsets) {
                b.U64(chunk.offset);
            } else {
                b.U32(static_cast<std::uint32_t>(chunk.offset));
            }
        }
        b.End();

        b.BeginFull("sgpd", 1, 0);
        b.Tag("roll");
        b.U32(2);  // default_length
        b.U32(1);
        b.U16(0xFFFF);  // roll_distance -1: decoding starts one sample early
        b.End();
        b.BeginFull("sbgp", 0, 0);
        b.Tag("roll");
        b.U32(1);
        b.U32(static_cast<std::uint32_t>(samples));
        b.U32(1);
        b.End();
        b.End();  // stbl
        b.End();  // minf
        b.End();  // mdia
        b.End();  // trak
    }

    b.Begin("udta");
    b.BeginFull("meta", 0, 0);
    b.BeginFull("hdlr", 0, 0);
    b.U32(0);
    b.Tag("mdir");
    b.Tag("appl");
    b.Zeros(8);
    b.U8(0);  // empty name
    b.End();
    b.Begin("ilst");
    b.End();
    b.End();
    b.End();
    b.End();  // moov

    const std::span<const std::uint8_t> all(b.bytes);
    if (measured != nullptr) {
        *measured = all.size() + (b.gapAt == SIZE_MAX ? 0 : b.gapBytes);
        return true;
    }
    // Appended, or at `at` over bytes the file holds already (after a failed write).
    std::uint64_t position = at.value_or(0);
    auto put = [&](std::span<const std::uint8_t> bytes) {
        const bool ok = at ? file.WriteAt(position, bytes) : file.Write(bytes);
        position += bytes.size();
        return ok;
    };
    if (b.gapAt == SIZE_MAX) {
        return put(all) ? true : Fail(file.Error());
    }
    if (!put(all.first(b.gapAt))) {
        return Fail(file.Error());
    }
    if (!FlushSizes() || std::fflush(sizes) != 0) {
        return Fail(std::string("cannot write the temporary M4A sample table: ") +
                    std::strerror(errno));
    }
    std::rewind(sizes);
    std::vector<std::uint8_t> block(kSizesPerFlush * 4);
    for (std::uint64_t left = samples * 4; left > 0;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (std::fread(block.data(), 1, want, sizes) != want) {
            return Fail("cannot read the temporary M4A sample table back");
        }
        if (!put(std::span(block.data(), want))) {
            return Fail(file.Error());
        }
        left -= want;
    }
    return put(all.subspan(b.gapAt)) ? true : Fail(file.Error());
}

}  // namespace korvo::host
