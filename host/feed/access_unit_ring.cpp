#include "host/feed/access_unit_ring.h"

namespace korvo::host {

std::uint32_t AccessUnitRing::Record(const AccessUnitLengths& lengths, std::int64_t position) {
    std::lock_guard<std::mutex> guard(lock);
    lastStamp = lastStamp == UINT32_MAX ? 1 : lastStamp + 1;
    Slot& slot = slots[lastStamp % kSlots];
    slot.stamp = lastStamp;
    slot.lengths = lengths;
    slot.position = position;
    return lastStamp;
}

bool AccessUnitRing::Find(std::uint32_t stamp, AccessUnitLengths& lengths) const {
    std::int64_t position = -1;
    return Find(stamp, lengths, position);
}

bool AccessUnitRing::Find(std::uint32_t stamp, AccessUnitLengths& lengths,
                          std::int64_t& position) const {
    std::lock_guard<std::mutex> guard(lock);
    const Slot& slot = slots[stamp % kSlots];
    if (stamp == 0 || slot.stamp != stamp) {
        lengths = AccessUnitLengths{};
        position = -1;
        return false;
    }
    lengths = slot.lengths;
    position = slot.position;
    return true;
}

}  // namespace korvo::host
