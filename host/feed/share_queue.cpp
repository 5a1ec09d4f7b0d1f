#include "host/feed/share_queue.h"

#include <algorithm>
#include <chrono>

ShareQueue::ShareQueue(std::size_t shareBytes) : slots(kSlots) {
    for (SubchannelShare& slot : slots) {
        slot.bytes.reserve(shareBytes);
    }
}

bool ShareQueue::Push(std::span<const std::uint8_t> share, bool continuous,
                      const InputSnapshot& input) {
    std::unique_lock<std::mutex> guard(lock);
    if (count == slots.size() && !closed && !producerStopped) {
        producerWaiting = true;
        producerWake.wait(
            guard, [this] { return count + kBatch <= slots.size() || closed || producerStopped; });
        producerWaiting = false;
    }
    if (producerStopped) {
        return false;
    }
    if (closed) {
        return true;
    }
    SubchannelShare& slot = slots[(head + count) % slots.size()];
    // A share longer than the slot (a reconfigured ensemble) grows it; assign keeps the capacity.
    slot.bytes.assign(share.begin(), share.end());
    slot.size = share.size();
    slot.continuous = continuous;
    slot.input = input;
    ++count;
    if (consumerWaiting && count >= kBatch) {
        consumerWake.notify_one();
    }
    return true;
}

void ShareQueue::Finish(bool failedRead, const InputSnapshot& input) {
    {
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
        failed = failedRead;
        last.size = 0;
        last.input = input;
    }
    consumerWake.notify_one();
}

void ShareQueue::StopProducer() {
    {
        std::lock_guard<std::mutex> guard(lock);
        producerStopped = true;
    }
    producerWake.notify_one();
}

bool ShareQueue::Closed() const {
    std::lock_guard<std::mutex> guard(lock);
    return closed;
}

ShareQueue::PopResult ShareQueue::Pop(const SubchannelShare** share) {
    std::unique_lock<std::mutex> guard(lock);
    if (holding) {
        holding = false;
        head = (head + 1) % slots.size();
        --count;
        if (producerWaiting && count + kBatch <= slots.size()) {
            producerWake.notify_one();
        }
    }
    if (count == 0 && !finished && !cancelled && !closed) {
        consumerWaiting = true;
        consumerWake.wait(guard,
                          [this] { return count >= kBatch || finished || cancelled || closed; });
        consumerWaiting = false;
    }
    if (count > 0 && !closed) {
        holding = true;
        *share = &slots[head];
        return PopResult::kShare;
    }
    if (cancelled && !finished && !closed) {
        return PopResult::kCancelled;
    }
    *share = &last;
    return failed ? PopResult::kError : PopResult::kEnd;
}

void ShareQueue::Cancel() {
    {
        std::lock_guard<std::mutex> guard(lock);
        cancelled = true;
    }
    consumerWake.notify_one();
}

void ShareQueue::Resume() {
    std::lock_guard<std::mutex> guard(lock);
    cancelled = false;
}

void ShareQueue::Close() {
    {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
        holding = false;
        count = 0;
    }
    producerWake.notify_one();
}
