#include "host/sinks/sample_writer.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace korvo::host {

SampleWriter::~SampleWriter() {
    Stop();
}

bool SampleWriter::Start(WriteFunction writeFunction, std::function<void()> failureFunction,
                         std::function<void()> breakFunction) {
    Stop();
    // Memory and the thread are the only things that can fail here, as exceptions of the
    // standard library: they end as a false result.
    try {
        slots.resize(kSlots);
        for (Slot& slot : slots) {
            slot.bytes.reserve(kSlotBytes);
        }
        write = std::move(writeFunction);
        onFailure = std::move(failureFunction);
        onBreak = std::move(breakFunction);
        head = 0;
        queued = 0;
        stopping = false;
        failed = false;
        thread = std::thread([this] { Run(); });
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool SampleWriter::Push(std::span<const std::uint8_t> sample, std::int64_t startTime, bool hasTime,
                        const AccessUnitLengths& lengths, std::int64_t lostBefore,
                        bool breakBefore) {
    std::unique_lock<std::mutex> guard(lock);
    if (!thread.joinable()) {
        return false;
    }
    changed.wait(guard, [this] { return queued < slots.size() || failed; });
    if (failed) {
        return false;
    }
    Slot& slot = slots[(head + queued) % slots.size()];
    if (sample.size() > slot.bytes.capacity()) {
        // Larger than any output sample of the splitter: grow this slot once.
        try {
            slot.bytes.reserve(sample.size());
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    slot.bytes.assign(sample.begin(), sample.end());
    slot.size = sample.size();
    slot.startTime = startTime;
    slot.hasTime = hasTime;
    slot.lengths = lengths;
    slot.lostBefore = lostBefore;
    slot.breakBefore = breakBefore;
    ++queued;
    changed.notify_all();
    return true;
}

void SampleWriter::Run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return queued > 0 || stopping; });
        if (queued == 0) {
            return;  // stopping, and everything is written
        }
        // The head slot stays taken while it is written; Push fills only the others.
        const Slot& slot = slots[head];
        guard.unlock();
        if (slot.breakBefore && onBreak) {
            onBreak();
        }
        const bool ok = write(std::span(slot.bytes.data(), slot.size), slot.startTime, slot.hasTime,
                              slot.lengths.Span(), slot.lostBefore);
        if (!ok) {
            onFailure();
        }
        guard.lock();
        if (ok) {
            head = (head + 1) % slots.size();
            --queued;
        } else {
            failed = true;
            head = 0;
            queued = 0;
        }
        changed.notify_all();
    }
}

void SampleWriter::Drain() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return queued == 0; });
}

void SampleWriter::Stop() {
    if (!thread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    thread.join();  // the thread writes what is queued before it ends
}

bool SampleWriter::Failed() const {
    std::lock_guard<std::mutex> guard(lock);
    return failed;
}

}  // namespace korvo::host
