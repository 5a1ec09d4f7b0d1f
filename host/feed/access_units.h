#pragma once
// Where the access units of one output sample begin and end. The splitter delivers a super
// frame's units back to back without lengths; the lengths come from the super frame's own AU
// table, read once where the super frame is at hand (the source filter, the --fast loop), and
// travel beside the sample to the sinks and the PAD decoder. Nothing decodes audio to find them.
//
//   super frame:  header (au_start[1..n-1], 12 bits each) | AU 0 | CRC | AU 1 | CRC | ...
//   sample:       AU 0 | AU 1 | ... | AU n-1          lengths: {length[0], ..., length[n-1]}

#include <cstdint>
#include <span>
#include <type_traits>

#include "input/source/super_frame_source.h"

namespace korvo::host {

inline constexpr int kMaxAccessUnits = 6;

// The lengths of one super frame's access units (data bytes, CRCs excluded), in order.
struct AccessUnitLengths {
    std::uint8_t count = 0;  // 0: unknown
    std::int32_t lengths[kMaxAccessUnits] = {};
    // Super frames went missing at the source right before this one (SuperFrameLossWatch).
    bool afterLoss = false;

    std::span<const std::int32_t> Span() const { return {lengths, count}; }
};

// The lengths from the AU table of `superFrame` (as core's ReadAccessUnitDirectory reads it:
// layout from byte 2, starts from byte 3 on). Count 0 when the frame cannot hold its table or a
// length is negative (a damaged table; the splitter rejects such a frame). The lengths are not
// checked against the frame's size: only a frame the splitter accepted gives a sample, and for it
// they add up to the sample's size.
AccessUnitLengths ReadAccessUnitLengths(std::span<const std::uint8_t> superFrame);

// Tells, super frame by super frame, whether the source lost any since the one before: its
// super-frame sync was lost, or ETI frames were missing, out of sync or had a damaged header.
// Those super frames are never delivered, so nothing else shows the gap.
class SuperFrameLossWatch {
  public:
    // True when `totals` (the source's, after delivering a super frame) count a loss that the
    // previous call's did not. The first call after construction or Reset only takes the counts.
    bool LostSince(const korvo::input::SourceTotals& totals);
    void Reset() { started = false; }

  private:
    bool started = false;
    std::int64_t losses = 0;
};

// True when `lengths` is not empty, holds no negative length and adds up to `sampleSize`.
bool LengthsFitSample(std::span<const std::int32_t> lengths, std::size_t sampleSize);

// Calls onUnit(std::span<const std::uint8_t> unit) for each access unit of `sample`, in order,
// and returns true, when the lengths fit the sample (LengthsFitSample). Otherwise no call and
// false: the boundaries are unknown, so no unit can be taken. `onUnit` may return void, or a bool
// that stops the walk (and makes the result false) when false.
template <typename OnUnit>
bool ForEachAccessUnit(std::span<const std::uint8_t> sample, std::span<const std::int32_t> lengths,
                       OnUnit&& onUnit) {
    if (!LengthsFitSample(lengths, sample.size())) {
        return false;
    }
    std::size_t at = 0;
    for (const std::int32_t length : lengths) {
        const auto unit = sample.subspan(at, static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);
        if constexpr (std::is_same_v<decltype(onUnit(unit)), bool>) {
            if (!onUnit(unit)) {
                return false;
            }
        } else {
            onUnit(unit);
        }
    }
    return true;
}

}  // namespace korvo::host
