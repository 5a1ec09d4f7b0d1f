#pragma once
// A checked, buffered output file: a path, or "-" for stdout. Every write, the final flush and the
// close are checked, so a full disk or a closed pipe ends as an error text rather than as a
// silently short file.

#include <cstdint>
#include <span>
#include <string>

namespace korvo::host {

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates (or empties) `path`, or takes stdout for "-". False with Error() set when the file
    // cannot be created.
    bool Open(const std::string& path);

    // As Open, but a file already there keeps its bytes until Truncate(), so that a run can make
    // sure of all its outputs before it empties any; Discard() undoes the open.
    bool OpenKeeping(const std::string& path);
    // Cuts a regular file to `size` bytes (0: empties one that OpenKeeping opened); a pipe or
    // device has nothing to cut. Also after a failed write.
    bool Truncate(std::uint64_t size = 0);
    // Closes without a flush, and removes the file when OpenKeeping created it.
    void Discard();

    // Appends bytes; they may stay in the buffer until Flush(). False once any write has failed:
    // the first failure's text stays in Error() and later calls do nothing.
    bool Write(std::span<const std::uint8_t> bytes);

    // Overwrites bytes at an absolute offset, after flushing. Only for seekable files; false
    // otherwise (the caller asks Seekable() first). After a failed write it still overwrites
    // (a header over bytes already on disk needs no new room), dropping what was buffered.
    bool WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    // The bytes that actually reached the file, as the file system reports them; for a file
    // whose writes failed part-way this is less than Size(). 0 for a pipe.
    std::uint64_t SizeOnDisk() const;

    // True once a write, flush or close has failed.
    bool Failed() const { return failed; }
    // The errno of the first failure (EPIPE: the reader of a pipe went away), else 0.
    int ErrorNumber() const { return errorNumber; }

    // Hands the buffered bytes to the kernel.
    bool Flush();

    // Flushes and closes (stdout is flushed, not closed). False when the flush or the close
    // failed. Calling it twice is harmless.
    bool Close();

    // True for a regular file, whose header can be rewritten at the end.
    bool Seekable() const { return seekable; }
    // True for a pipe, a socket or a terminal: something reads the bytes as they come, so a live
    // run hands them over sample by sample. A regular file or a device such as /dev/null is not.
    bool Streaming() const { return streaming; }
    bool IsOpen() const { return fd >= 0; }
    // Bytes written so far, buffered ones included.
    std::uint64_t Size() const { return written; }
    const std::string& Path() const { return path; }
    const std::string& Error() const { return error; }

  private:
    bool Fail(const char* what, int err);
    void Classify();  // seekable and streaming, from what fd is
    bool WriteAll(const std::uint8_t* data, std::size_t size);

    // A fast run writes a regular file at hundreds of MB/s: fewer, larger writes. A live or piped
    // output is flushed after each sample and never fills it.
    static constexpr std::size_t kBufferSize = 256 * 1024;

    int fd = -1;
    bool ownsFd = false;
    bool created = false;  // by this open: Discard removes it
    bool seekable = false;
    bool streaming = false;
    bool failed = false;
    int errorNumber = 0;
    std::uint64_t written = 0;
    std::string path;
    std::string error;
    std::string buffer;
};

}  // namespace korvo::host
