#pragma once
// One writer, any number of readers at their own pace: the feed appends and never waits; each
// reader keeps its own position and copies out what it has not read. A reader that falls more
// than the ring's capacity behind has lost data and is told so (it is then dropped), so a slow
// client costs only itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvo::serve {

template <typename T>
class BroadcastRing {
  public:
    explicit BroadcastRing(std::size_t capacity) : ring_(capacity) {}

    void Append(const T* items, std::size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the newest `capacity` items can ever be read.
        if (count > ring_.size()) {
            items += count - ring_.size();
            written_ += count - ring_.size();
            count = ring_.size();
        }
        for (std::size_t i = 0; i < count; ++i) {
            ring_[(written_ + i) % ring_.size()] = items[i];
        }
        written_ += count;
    }

    // Where a reader joining now starts: the newest item on.
    std::uint64_t End() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

    enum class ReadResult { kOk, kOverrun };
    // Copies the items from `*position` on (at most `max`) to `out` and moves *position on.
    // kOverrun when the items at *position were already overwritten.
    ReadResult Read(std::uint64_t* position, std::vector<T>* out, std::size_t max) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (written_ - *position > ring_.size()) {
            return ReadResult::kOverrun;
        }
        const std::size_t count =
            std::min<std::uint64_t>(written_ - *position, static_cast<std::uint64_t>(max));
        for (std::size_t i = 0; i < count; ++i) {
            out->push_back(ring_[(*position + i) % ring_.size()]);
        }
        *position += count;
        return ReadResult::kOk;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<T> ring_;
    std::uint64_t written_ = 0;
};

}  // namespace korvo::serve
