// libkorvo_m4a.so: fragmented M4A through libavformat's "ipod" muxer (see m4a_fragment_module.h).

#include "host/sinks/m4a/m4a_fragment_module.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int kIoBufferSize = 64 * 1024;
// Fragments of about a second: short enough that little is lost at a cut, long enough that the
// moof headers stay a small part of a 24 kbit/s stream.
constexpr const char* kFragmentDuration = "1000000";

// FFmpeg 6.1 made the buffer of the write callback const.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WriteBuffer = const std::uint8_t*;
#else
using WriteBuffer = std::uint8_t*;
#endif

void SetError(char* error, std::int32_t errorSize, const char* what, int code) {
    if (error == nullptr || errorSize <= 0) {
        return;
    }
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (code != 0) {
        av_strerror(code, text, sizeof text);
    }
    std::snprintf(error, static_cast<std::size_t>(errorSize), "cannot write the M4A file: %s%s%s",
                  what, code != 0 ? ": " : "", text);
}

}  // namespace

struct KorvoFragmentWriter {
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVPacket* packet = nullptr;
    KorvoWriteBytes write = nullptr;
    void* opaque = nullptr;
    std::int64_t unitDuration = 0;
    std::int64_t nextPts = 0;

    ~KorvoFragmentWriter() {
        if (format != nullptr) {
            avformat_free_context(format);
        }
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        av_packet_free(&packet);
    }

    static int Write(void* self, WriteBuffer buf, int size) {
        auto* writer = static_cast<KorvoFragmentWriter*>(self);
        return writer->write(writer->opaque, buf, size) == 1 ? size : AVERROR(EIO);
    }
};

namespace {

KorvoFragmentWriter* Open(const std::uint8_t* asc, std::int32_t ascSize, std::uint32_t timescale,
                          std::uint32_t unitDuration, std::int32_t channels, KorvoWriteBytes write,
                          void* opaque, char* error, std::int32_t errorSize) {
    auto* w = new (std::nothrow) KorvoFragmentWriter;
    if (w == nullptr || asc == nullptr || ascSize <= 0 || write == nullptr || timescale == 0 ||
        unitDuration == 0) {
        delete w;
        SetError(error, errorSize, "no track to write", 0);
        return nullptr;
    }
    w->write = write;
    w->unitDuration = unitDuration;
    w->opaque = opaque;
    av_log_set_level(AV_LOG_QUIET);  // errors reach the user as the host's one line
    if (avformat_alloc_output_context2(&w->format, nullptr, "ipod", nullptr) < 0 ||
        w->format == nullptr) {
        SetError(error, errorSize, "this libavformat has no M4A muxer", 0);
        delete w;
        return nullptr;
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    w->io = buffer == nullptr ? nullptr
                              : avio_alloc_context(buffer, kIoBufferSize, 1, w, nullptr,
                                                   &KorvoFragmentWriter::Write, nullptr);
    w->packet = av_packet_alloc();
    AVStream* stream = w->io == nullptr ? nullptr : avformat_new_stream(w->format, nullptr);
    std::uint8_t* extradata = static_cast<std::uint8_t*>(
        av_mallocz(static_cast<std::size_t>(ascSize) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (w->io == nullptr || w->packet == nullptr || stream == nullptr || extradata == nullptr) {
        if (w->io == nullptr) {
            av_free(buffer);
        }
        av_free(extradata);
        SetError(error, errorSize, "out of memory", 0);
        delete w;
        return nullptr;
    }
    w->io->seekable = 0;
    w->format->pb = w->io;
    w->format->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_BITEXACT;  // same bytes on every run

    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    // The muxer takes the track's timescale from the sample rate.
    par->sample_rate = static_cast<int>(timescale);
    par->frame_size = static_cast<int>(unitDuration);
    av_channel_layout_default(&par->ch_layout, channels);
    std::memcpy(extradata, asc, static_cast<std::size_t>(ascSize));
    par->extradata = extradata;
    par->extradata_size = ascSize;
    stream->time_base = AVRational{1, static_cast<int>(timescale)};

    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof", 0);
    av_dict_set(&options, "frag_duration", kFragmentDuration, 0);
    const int rc = avformat_write_header(w->format, &options);
    av_dict_free(&options);
    if (rc < 0) {
        SetError(error, errorSize, "header", rc);
        delete w;
        return nullptr;
    }
    return w;
}

std::int32_t WriteUnit(KorvoFragmentWriter* w, const std::uint8_t* unit, std::int32_t size,
                       std::int64_t gapTicks, char* error, std::int32_t errorSize) {
    if (w == nullptr || size < 0 || (size > 0 && unit == nullptr) || gapTicks < 0) {
        SetError(error, errorSize, "no access unit", 0);
        return 0;
    }
    if (av_new_packet(w->packet, size) < 0) {
        SetError(error, errorSize, "out of memory", 0);
        return 0;
    }
    if (size > 0) {
        std::memcpy(w->packet->data, unit, static_cast<std::size_t>(size));
    }
    w->packet->stream_index = 0;
    // The muxer times a sample by the next one's time stamp, so the sample before a gap lasts
    // longer (or, across fragments, the next fragment starts later).
    w->nextPts += gapTicks;
    w->packet->pts = w->nextPts;
    w->packet->dts = w->nextPts;
    w->packet->duration = w->unitDuration;
    w->packet->flags |= AV_PKT_FLAG_KEY;
    int rc = av_write_frame(w->format, w->packet);
    av_packet_unref(w->packet);
    if (rc >= 0 && w->io->error < 0) {
        rc = w->io->error;  // a buffered write that failed on the way out
    }
    if (rc < 0) {
        SetError(error, errorSize, "an access unit", rc);
        return 0;
    }
    w->nextPts += w->unitDuration;
    return 1;
}

std::int32_t Finish(KorvoFragmentWriter* w, char* error, std::int32_t errorSize) {
    if (w == nullptr) {
        SetError(error, errorSize, "no writer", 0);
        return 0;
    }
    int rc = av_write_trailer(w->format);
    avio_flush(w->io);
    if (rc >= 0 && w->io->error < 0) {
        rc = w->io->error;
    }
    if (rc < 0) {
        SetError(error, errorSize, "the last fragment", rc);
        return 0;
    }
    return 1;
}

void Close(KorvoFragmentWriter* w) {
    delete w;
}

constexpr KorvoFragmentModule kModule = {kKorvoFragmentModuleVersion, &Open, &WriteUnit, &Finish,
                                         &Close};

}  // namespace

// Visible despite the hidden default; the version script then keeps it the only export.
extern "C" __attribute__((visibility("default"))) const KorvoFragmentModule*
KorvoFragmentModuleEntry(void) {
    return &kModule;
}
