#include "host/feed/share_queue.h"

#include <algorithm>

namespace korvo::host {

// The two sides meet through `tail` and `head` alone while neither sleeps: publishing is one
// release store, with no fence, since a full barrier per share (the store buffer drained behind
// the slot's cold writes) cost more than the rest of Push. A side about to sleep sets its waiting
// flag under the lock and looks at the other's index once more; the other looks at the flag after
// publishing. Without a fence the two may miss each other once, but never for long: the producer
// looks at the flag on every push, the end of the input wakes the consumer under the lock, a
// consumer with nothing queued looks again every kBatchWaitMs, and each side, before it sleeps,
// wakes the other if that one sleeps (under the lock, where neither can miss the other: the queue
// cannot be both full and empty). The waker clears the flag with an exchange, so that a batch
// wakes its sleeper once.

namespace {

static_assert((ShareQueue::kSlots & (ShareQueue::kSlots - 1)) == 0, "kSlots: a power of two");

constexpr std::size_t kMask = ShareQueue::kSlots - 1;

}  // namespace

bool BatchWait::WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& guard,
                          Clock::time_point deadline) {
    return wake.wait_until(guard, deadline) == std::cv_status::no_timeout;
}

ShareQueue::ShareQueue(std::size_t shareBytes, BatchWait* wait)
    : batchWait(wait != nullptr ? wait : &defaultWait),
      slots(kSlots),
      stride((std::max<std::size_t>(shareBytes, 1) + 63) / 64 * 64),
      storage(kSlots * stride) {}

bool ShareQueue::Push(std::span<const std::uint8_t> share, bool continuous,
                      const InputSnapshot& input) {
    if (producerStopped.load(std::memory_order_acquire)) {
        return false;
    }
    if (closed.load(std::memory_order_acquire)) {
        return true;
    }
    const std::size_t at = tail.load(std::memory_order_relaxed);
    if (at - cachedHead == kSlots) {
        cachedHead = head.load(std::memory_order_acquire);
    }
    if (at - cachedHead == kSlots) {
        std::unique_lock<std::mutex> guard(lock);
        producerWaiting.store(true);
        if (consumerWaiting.exchange(false)) {
            consumerWake.notify_one();
        }
        producerWake.wait(guard, [&] {
            return !producerWaiting.load() || kSlots - (at - head.load()) >= kBatch ||
                   closed.load() || producerStopped.load();
        });
        producerWaiting.store(false);
        cachedHead = head.load(std::memory_order_acquire);
        if (producerStopped.load()) {
            return false;
        }
        if (closed.load()) {
            return true;
        }
    }
    SubchannelShare& slot = slots[at & kMask];
    if (share.size() <= stride) {
        std::uint8_t* bytes = storage.data() + (at & kMask) * stride;
        std::copy(share.begin(), share.end(), bytes);
        slot.data = bytes;
    } else {
        // A longer share (a reconfigured ensemble) is kept apart; assign keeps the capacity.
        slot.longer.assign(share.begin(), share.end());
        slot.data = slot.longer.data();
    }
    slot.size = share.size();
    slot.continuous = continuous;
    slot.input = input;
    tail.store(at + 1, std::memory_order_release);
    if (consumerWaiting.load() && at + 1 - head.load(std::memory_order_relaxed) >= kBatch &&
        consumerWaiting.exchange(false)) {
        std::lock_guard<std::mutex> guard(lock);
        consumerWake.notify_one();
    }
    return true;
}

void ShareQueue::Finish(bool failedRead, const InputSnapshot& input) {
    if (finished.load(std::memory_order_relaxed)) {
        return;  // the first end stands: the consumer may be reading it
    }
    failed = failedRead;
    last.size = 0;
    last.input = input;
    finished.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> guard(lock);
    consumerWake.notify_one();
}

void ShareQueue::StopProducer() {
    producerStopped.store(true);
    std::lock_guard<std::mutex> guard(lock);
    producerWake.notify_one();
}

std::size_t ShareQueue::Queued() const {
    return tail.load() - head.load(std::memory_order_relaxed);
}

bool ShareQueue::ConsumerMayGo() const {
    return Queued() >= kBatch || !consumerWaiting.load() || finished.load() || cancelled.load() ||
           closed.load();
}

ShareQueue::PopResult ShareQueue::Pop(const SubchannelShare** share) {
    std::size_t at = head.load(std::memory_order_relaxed);
    if (holding) {
        holding = false;
        head.store(++at, std::memory_order_release);
        if (producerWaiting.load() &&
            kSlots - (tail.load(std::memory_order_relaxed) - at) >= kBatch &&
            producerWaiting.exchange(false)) {
            std::lock_guard<std::mutex> guard(lock);
            producerWake.notify_one();
        }
    }
    if (cachedTail == at && !closed.load(std::memory_order_acquire)) {
        cachedTail = tail.load(std::memory_order_acquire);
        if (cachedTail == at && !finished.load(std::memory_order_acquire) &&
            !cancelled.load(std::memory_order_acquire)) {
            // Nothing queued: sleep until a batch is there, or for slices of kBatchWaitMs until
            // anything is.
            std::unique_lock<std::mutex> guard(lock);
            consumerWaiting.store(true);
            if (producerWaiting.exchange(false)) {
                producerWake.notify_one();
            }
            auto deadline = BatchWait::Clock::now() + std::chrono::milliseconds(kBatchWaitMs);
            while (!ConsumerMayGo()) {
                if (!batchWait->WaitUntil(consumerWake, guard, deadline)) {
                    if (Queued() > 0) {
                        break;
                    }
                    deadline = BatchWait::Clock::now() + std::chrono::milliseconds(kBatchWaitMs);
                }
            }
            consumerWaiting.store(false);
            cachedTail = tail.load(std::memory_order_acquire);
        }
    }
    if (closed.load(std::memory_order_acquire)) {
        *share = finished.load(std::memory_order_acquire) ? &last : &leftEarly;
        return PopResult::kEnd;
    }
    if (cachedTail == at && finished.load(std::memory_order_acquire)) {
        cachedTail = tail.load(std::memory_order_acquire);  // the last pushes came before the end
    }
    if (cachedTail != at) {
        holding = true;
        *share = &slots[at & kMask];
        return PopResult::kShare;
    }
    if (finished.load(std::memory_order_acquire)) {
        *share = &last;
        return failed ? PopResult::kError : PopResult::kEnd;
    }
    *share = &leftEarly;
    return PopResult::kCancelled;
}

void ShareQueue::Cancel() {
    cancelled.store(true);
    std::lock_guard<std::mutex> guard(lock);
    consumerWake.notify_one();
}

void ShareQueue::Resume() {
    cancelled.store(false);
}

void ShareQueue::Close() {
    closed.store(true);
    std::lock_guard<std::mutex> guard(lock);
    producerWake.notify_one();
    consumerWake.notify_one();
}

}  // namespace korvo::host
