#include "host/feed/frame_ring.h"

#include <algorithm>
#include <cstring>

namespace korvo::host {

// The sides meet through `tail` and the heads alone while neither sleeps. A side about to sleep
// sets its waiting flag, then looks at the other side's position once more, under the lock; the
// other side publishes its position, then looks at the flag, and wakes the sleeper under the
// lock. All four are sequentially consistent, so one of the two sides sees the other and no
// wake-up is missed; since positions are published once per batch, the barriers cost nothing
// worth counting. A waker clears the producer's flag with an exchange, so that a batch wakes it
// once.

namespace {

static_assert((FrameRing::kSlots & (FrameRing::kSlots - 1)) == 0, "kSlots: a power of two");
static_assert(FrameRing::kPublishBatch < FrameRing::kBatch, "publication comes before a wake");

constexpr std::size_t kMask = FrameRing::kSlots - 1;

// What a consumer that left before the end sees of the input: nothing yet.
const InputSnapshot kNoInput;

}  // namespace

bool BatchWait::WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& guard,
                          Clock::time_point deadline) {
    return wake.wait_until(guard, deadline) == std::cv_status::no_timeout;
}

FrameRing::FrameRing(const std::vector<int>& ids, const std::vector<int>& shareBytes,
                     bool liveInput, BatchWait* wait)
    : batchWait(wait != nullptr ? wait : &defaultWait),
      live(liveInput),
      slots(kSlots),
      locations(kSlots * ids.size()),
      found(ids.size(), nullptr) {
    consumerOf.fill(-1);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        consumers.emplace_back(new Consumer(*this, i));
        consumerOf[static_cast<std::size_t>(ids[i] & 63)] = static_cast<int>(i);
        bytes += i < shareBytes.size() ? static_cast<std::size_t>(std::max(shareBytes[i], 0)) : 0;
    }
    stride = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    storage.resize(kSlots * stride);
    last.input = &lastInput;
}

FrameRing::~FrameRing() = default;

std::size_t FrameRing::OldestHead(std::size_t newest) const {
    std::size_t oldest = newest;
    for (const auto& consumer : consumers) {
        if (!consumer->closed.load(std::memory_order_acquire)) {
            oldest = std::min(oldest, consumer->head.load());
        }
    }
    return oldest;
}

void FrameRing::PublishTail() {
    tail.store(written);
    if (consumersWaiting.load() > 0 && written >= wakeAt.load()) {
        WakeConsumers();
    }
}

void FrameRing::WakeConsumers() {
    std::lock_guard<std::mutex> guard(lock);
    WakeSleepers(written, 1);
}

// Under `lock`. The reader wakes one consumer only, and that one the others whose batch is
// there: each wake-up is a system call, better spent off the reader's thread.
void FrameRing::WakeSleepers(std::size_t newest, std::size_t most) {
    std::size_t next = SIZE_MAX;
    std::size_t woken = 0;
    for (const auto& consumer : consumers) {
        if (!consumer->sleeping) {
            continue;
        }
        if (newest - consumer->sleepingAt >= kBatch && woken < most) {
            consumer->sleeping = false;
            consumer->wake.notify_one();
            ++woken;
        } else {
            next = std::min(next, consumer->sleepingAt + kBatch);
        }
    }
    wakeAt.store(next, std::memory_order_relaxed);
}

bool FrameRing::AwaitRoom() {
    PublishTail();  // what the consumers have not seen yet is theirs before the reader sleeps
    std::unique_lock<std::mutex> guard(lock);
    producerWaiting.store(true);
    producerWake.wait(guard, [&] {
        return !producerWaiting.load() || kSlots - (written - OldestHead(written)) >= kBatch ||
               producerStopped.load();
    });
    producerWaiting.store(false);
    cachedHead = OldestHead(written);
    return !producerStopped.load();
}

bool FrameRing::Push(const korvo::input::EtiFrame& frame, const InputSnapshot& input) {
    if (producerStopped.load(std::memory_order_acquire)) {
        return false;
    }
    if (written - cachedHead == kSlots) {
        cachedHead = OldestHead(written);
        if (written - cachedHead == kSlots && !AwaitRoom()) {
            return false;
        }
    }
    const std::size_t k = written & kMask;
    // One pass over the frame's streams finds every consumer's share (the first of its
    // sub-channel, as EtiFrame::FindStream would).
    std::fill(found.begin(), found.end(), nullptr);
    std::size_t bytes = 0;
    if (frame.headerOk) {
        for (int n = 0; n < frame.streamCount; ++n) {
            const korvo::input::EtiStream& stream = frame.streams[static_cast<std::size_t>(n)];
            const int i = consumerOf[stream.subchannelId & 63];
            if (i >= 0 && found[static_cast<std::size_t>(i)] == nullptr &&
                !consumers[static_cast<std::size_t>(i)]->closed.load(std::memory_order_relaxed)) {
                found[static_cast<std::size_t>(i)] = &stream;
                bytes += stream.data.size();
            }
        }
    }
    Slot& slot = slots[k];
    std::uint8_t* to = storage.data() + k * stride;
    if (bytes > stride) {
        // Longer shares (a reconfigured ensemble) are kept apart; resize keeps the capacity.
        slot.longer.resize(bytes);
        to = slot.longer.data();
    }
    // The shares in the frame's order, neighbours in one copy: with every service followed that
    // is a few copies of most of the frame rather than one call per share.
    Location* location = locations.data() + k * consumers.size();
    std::fill(location, location + consumers.size(), Location{});
    std::uint32_t offset = 0;
    const std::uint8_t* run = nullptr;  // the frame's bytes not copied yet
    std::size_t runSize = 0;
    for (int n = 0; n < frame.streamCount && bytes > 0; ++n) {
        const korvo::input::EtiStream& stream = frame.streams[static_cast<std::size_t>(n)];
        const int i = consumerOf[stream.subchannelId & 63];
        if (i < 0 || found[static_cast<std::size_t>(i)] != &stream || stream.data.empty()) {
            continue;
        }
        if (run + runSize != stream.data.data()) {
            if (runSize > 0) {
                std::memcpy(to + offset - runSize, run, runSize);
            }
            run = stream.data.data();
            runSize = 0;
        }
        const auto size = static_cast<std::uint32_t>(stream.data.size());
        location[static_cast<std::size_t>(i)] = {offset, size};
        offset += size;
        runSize += size;
    }
    if (runSize > 0) {
        std::memcpy(to + offset - runSize, run, runSize);
    }
    slot.bytes = to;
    slot.continuous = frame.continuous;
    slot.input = input;
    ++written;
    if (live || written - tail.load(std::memory_order_relaxed) >= kPublishBatch) {
        PublishTail();
    }
    return true;
}

void FrameRing::Finish(bool failedRead, const InputSnapshot& input) {
    if (finished.load(std::memory_order_relaxed)) {
        return;  // the first end stands: the consumers may be reading it
    }
    failed = failedRead;
    lastInput = input;
    tail.store(written, std::memory_order_release);
    finished.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& consumer : consumers) {
        consumer->wake.notify_one();
    }
}

void FrameRing::StopProducer() {
    producerStopped.store(true);
    std::lock_guard<std::mutex> guard(lock);
    producerWake.notify_one();
}

FrameRing::Consumer::Consumer(FrameRing& ring, std::size_t index) : ring(ring), index(index) {
    leftEarly.input = &kNoInput;
}

// A consumer's look: whether a waiting reader would find a batch of slots free.
bool FrameRing::HasRoomForBatch() const {
    const std::size_t newest = tail.load(std::memory_order_acquire);
    return kSlots - (newest - OldestHead(newest)) >= kBatch;
}

void FrameRing::Consumer::PublishHead() {
    head.store(at);
    if (ring.producerWaiting.load() && ring.HasRoomForBatch() &&
        ring.producerWaiting.exchange(false)) {
        std::lock_guard<std::mutex> guard(ring.lock);
        ring.producerWake.notify_one();
    }
}

// Nothing published is left to take: sleeps until a batch is there, or for slices of
// kBatchWaitMs until anything is.
void FrameRing::Consumer::AwaitFrames() {
    PublishHead();
    std::unique_lock<std::mutex> guard(ring.lock);
    ring.consumersWaiting.fetch_add(1);
    sleepingAt = at;
    const auto mayGo = [&] {
        return ring.tail.load() - at >= kBatch || ring.finished.load() || cancelled.load() ||
               closed.load();
    };
    auto deadline = BatchWait::Clock::now() + std::chrono::milliseconds(kBatchWaitMs);
    for (;;) {
        sleeping = true;
        if (at + kBatch < ring.wakeAt.load()) {
            ring.wakeAt.store(at + kBatch);
        }
        if (mayGo()) {
            break;
        }
        if (!ring.batchWait->WaitUntil(wake, guard, deadline)) {
            if (ring.tail.load() != at) {
                break;
            }
            deadline = BatchWait::Clock::now() + std::chrono::milliseconds(kBatchWaitMs);
        }
    }
    sleeping = false;
    ring.WakeSleepers(ring.tail.load(), SIZE_MAX);
    ring.consumersWaiting.fetch_sub(1);
}

bool FrameRing::Consumer::Ready() const {
    const std::size_t next = at + (holding ? 1 : 0);
    return ring.tail.load(std::memory_order_acquire) != next ||
           ring.finished.load(std::memory_order_acquire) ||
           cancelled.load(std::memory_order_acquire) || closed.load(std::memory_order_acquire);
}

void FrameRing::Consumer::AwaitReady() {
    if (holding) {
        holding = false;
        ++at;
    }
    if (!Ready()) {
        AwaitFrames();
        cachedTail = ring.tail.load(std::memory_order_acquire);
    }
}

FrameRing::PopResult FrameRing::Consumer::Pop(const SubchannelShare** share, Wait wait) {
    if (holding) {
        holding = false;
        ++at;
        if (at - head.load(std::memory_order_relaxed) >= kPublishBatch) {
            PublishHead();
        }
    }
    if (cachedTail == at && !closed.load(std::memory_order_acquire)) {
        cachedTail = ring.tail.load(std::memory_order_acquire);
        if (cachedTail == at && !ring.finished.load(std::memory_order_acquire) &&
            !cancelled.load(std::memory_order_acquire)) {
            if (wait == Wait::kDontWait) {
                PublishHead();  // the reader may be waiting for this consumer's frames
                *share = &leftEarly;
                return PopResult::kNone;
            }
            AwaitFrames();
            cachedTail = ring.tail.load(std::memory_order_acquire);
        }
    }
    const bool ended = ring.finished.load(std::memory_order_acquire);
    if (closed.load(std::memory_order_acquire)) {
        *share = ended ? &ring.last : &leftEarly;
        return PopResult::kEnd;
    }
    if (cachedTail == at && ended) {
        cachedTail = ring.tail.load(std::memory_order_acquire);  // the last frames came before
    }
    if (cachedTail != at) {
        const std::size_t k = at & kMask;
        const Slot& slot = ring.slots[k];
        const Location& location = ring.locations[k * ring.consumers.size() + index];
        current.data = slot.bytes + location.offset;
        current.size = location.size;
        current.continuous = slot.continuous;
        current.input = &slot.input;
        holding = true;
        *share = &current;
        return PopResult::kShare;
    }
    if (ended) {
        *share = &ring.last;
        return ring.failed ? PopResult::kError : PopResult::kEnd;
    }
    *share = &leftEarly;
    return PopResult::kCancelled;
}

void FrameRing::Consumer::Cancel() {
    cancelled.store(true);
    std::lock_guard<std::mutex> guard(ring.lock);
    wake.notify_one();
}

void FrameRing::Consumer::Resume() {
    cancelled.store(false);
}

void FrameRing::Consumer::Close() {
    if (closed.exchange(true)) {
        return;
    }
    ring.closedCount.fetch_add(1);
    std::lock_guard<std::mutex> guard(ring.lock);
    ring.producerWake.notify_one();
    wake.notify_one();
}

}  // namespace korvo::host
