#pragma once
// A window onto the input bytes, for stages that look ahead (sync search, confirmation of the next
// frame) before they consume. Reads a file or stdin in large blocks, or serves bytes held in
// memory without copying them.
//
//   consumed         Data()                     Data() + Available()
//   ... ------------ |<------ window ---------->| ........ not read yet
//                     Fill(n) grows the window to n bytes, if the input has them
//
// A stream is read with read(2) straight into a buffer aligned to 64 bytes, in blocks of 128 KiB
// (more when one request needs more), each landing at a 64-byte boundary: the window's end stays
// aligned except after a short read (the end of a file, or a pipe). The kernel's copy into an
// unaligned destination is several times slower.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "input/transport/byte_transport.h"

namespace korvo::input {

class ByteReader {
  public:
    // Reads bytes held in memory (the reader keeps its own copy).
    explicit ByteReader(std::vector<std::uint8_t> bytes);
    // Reads an open stream through its descriptor (nothing may have been read from `file` through
    // stdio); takes ownership of `file` (closed on destruction unless it is stdin). `size` is the
    // total when known, else -1; `seekable` allows Rewind.
    ByteReader(std::FILE* file, std::int64_t size, bool seekable);
    // Reads what `transport` delivers as it arrives (a pipe, a socket); never rewinds. Fill then
    // returns false also when the transport's deadline passes first, without ending the input:
    // a later Fill reads on.
    explicit ByteReader(std::unique_ptr<ByteTransport> transport);
    ~ByteReader();
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;

    // Makes at least `count` bytes available, reading as needed. False when the input ends (or
    // fails) first; the bytes that were there stay available. A read interrupted by a signal
    // counts as a failure, so that an interrupted host stops instead of waiting on a pipe; so does
    // a buffer that cannot be allocated.
    bool Fill(std::size_t count);
    const std::uint8_t* Data() const { return data_; }
    std::size_t Available() const { return available_; }
    std::span<const std::uint8_t> Window() const { return {data_, available_}; }
    // Drops `count` bytes from the front of the window (at most Available()).
    void Consume(std::size_t count);

    // A mark keeps every byte from the current position on in memory, so that a look-ahead pass
    // (format detection, a first scan of the ensemble) can return to it, even on stdin.
    void SetMark();
    void ReturnToMark();  // back to the mark, which stays set; nothing happens without one
    void ClearMark();

    // Back to the first byte. False (and nothing changed) for a stream that cannot seek.
    bool Rewind();
    bool CanRewind() const { return memory_ || seekable_; }
    // True once reading failed (an I/O error, a signal, no memory), not at a plain end of input.
    bool Failed() const { return failed_; }

    std::int64_t Position() const { return position_; }    // offset of Data()[0] in the input
    std::int64_t Size() const { return size_; }            // -1 when unknown
    std::int64_t BytesRead() const { return bytesRead_; }  // from the input, over all passes
    // The transport given at construction (for its deadline and counters), else null.
    ByteTransport* Transport() const { return transport_.get(); }

  private:
    struct AlignedFree {
        void operator()(std::uint8_t* p) const;
    };

    bool Reserve(std::size_t count);
    void PullFromTransport(std::size_t end, std::size_t ask);

    bool memory_ = false;
    std::vector<std::uint8_t> storage_;                    // the bytes (memory)
    std::unique_ptr<std::uint8_t[], AlignedFree> buffer_;  // the read buffer (streams)
    std::size_t capacity_ = 0;
    std::FILE* file_ = nullptr;
    bool seekable_ = false;
    bool failed_ = false;
    bool eof_ = false;
    const std::uint8_t* data_ = nullptr;
    std::size_t available_ = 0;
    std::size_t start_ = 0;  // index of data_ in buffer_ (streams)
    bool marked_ = false;
    std::size_t markStart_ = 0;  // index of the mark in storage_ or buffer_
    std::int64_t markPosition_ = 0;
    std::int64_t position_ = 0;
    std::int64_t size_ = -1;
    std::int64_t bytesRead_ = 0;
    std::unique_ptr<ByteTransport> transport_;
    bool timedOut_ = false;  // the last Fill stopped at the transport's deadline
};

}  // namespace korvo::input
