#include "rf/frame/subchannel_organisation.h"

#include <algorithm>

namespace korvo::rf {

std::uint8_t Subchannel::Tpl() const {
    if (uep) {
        return static_cast<std::uint8_t>(0x10 | (level - 1));
    }
    return static_cast<std::uint8_t>(0x20 | (static_cast<int>(option) << 2) | (level - 1));
}

bool Subchannel::SameDescription(const Subchannel& other) const {
    return id == other.id && startCu == other.startCu && sizeCu == other.sizeCu &&
           uep == other.uep && uepIndex == other.uepIndex && option == other.option &&
           level == other.level;
}

void MergeSubchannelTables(const SubchannelTable& base, const SubchannelTable& extra,
                           SubchannelTable* out) {
    *out = base;
    for (const Subchannel& candidate : extra.Entries()) {
        bool clash = false;
        for (const Subchannel& sub : base.Entries()) {
            clash = clash || sub.id == candidate.id ||
                    (candidate.startCu < sub.startCu + sub.sizeCu &&
                     sub.startCu < candidate.startCu + candidate.sizeCu);
        }
        if (!clash && out->count < static_cast<int>(out->entries.size())) {
            out->entries[static_cast<std::size_t>(out->count++)] = candidate;
        }
    }
    auto* begin = out->entries.data();
    std::sort(begin, begin + out->count,
              [](const Subchannel& a, const Subchannel& b) { return a.startCu < b.startCu; });
}

int ParseSubchannelDescription(std::span<const std::uint8_t> bytes, Subchannel* out, bool* valid) {
    *valid = false;
    if (bytes.size() < 3) {
        return 0;
    }
    Subchannel sub;
    sub.id = static_cast<std::uint8_t>(bytes[0] >> 2);
    sub.startCu = static_cast<std::uint16_t>(((bytes[0] & 3) << 8) | bytes[1]);
    if ((bytes[2] & 0x80) == 0) {
        const bool otherTable = (bytes[2] & 0x40) != 0;
        sub.uep = true;
        sub.uepIndex = static_cast<std::uint8_t>(bytes[2] & 0x3F);
        if (!otherTable) {
            const UepEntry& entry = kUepTable[sub.uepIndex];
            sub.sizeCu = entry.sizeCu;
            sub.level = entry.level;
            sub.bitrateKbps = entry.bitrateKbps;
            sub.profile = entry.profile;
            *valid = sub.startCu + sub.sizeCu <= kCusPerCif;
        }
        *out = sub;
        return 3;
    }
    if (bytes.size() < 4) {
        return 0;
    }
    const int option = (bytes[2] >> 4) & 7;
    sub.level = static_cast<std::uint8_t>(((bytes[2] >> 2) & 3) + 1);
    sub.sizeCu = static_cast<std::uint16_t>(((bytes[2] & 3) << 8) | bytes[3]);
    if (option <= 1) {
        sub.option = static_cast<EepOption>(option);
        const auto profile = EepProfile(sub.option, sub.level, sub.sizeCu);
        if (profile) {
            sub.profile = *profile;
            sub.bitrateKbps =
                static_cast<std::uint16_t>(EepBitrateKbps(sub.option, sub.level, sub.sizeCu));
            *valid = sub.startCu + sub.sizeCu <= kCusPerCif;
        }
    }
    *out = sub;
    return 4;
}

void SubchannelOrganisation::Reset() {
    entries_ = {};
    table_ = {};
    fibCount_ = 0;
    changed_ = false;
}

void SubchannelOrganisation::ReadFib(std::span<const std::uint8_t> fib) {
    ++fibCount_;
    std::size_t pos = 0;
    while (pos < fib.size() && fib[pos] != 0xFF) {
        const int type = fib[pos] >> 5;
        const std::size_t length = fib[pos] & 31u;
        if (pos + 1 + length > fib.size()) {
            break;
        }
        const auto body = fib.subspan(pos + 1, length);
        pos += 1 + length;
        if (type != 0 || body.empty()) {
            continue;
        }
        const bool next = (body[0] & 0x80) != 0;
        const bool otherEnsemble = (body[0] & 0x40) != 0;
        const int extension = body[0] & 31;
        if (extension != 1 || next || otherEnsemble) {
            continue;
        }
        auto rest = body.subspan(1);
        while (!rest.empty()) {
            Subchannel sub;
            bool valid = false;
            const int used = ParseSubchannelDescription(rest, &sub, &valid);
            if (used == 0) {
                break;
            }
            if (valid) {
                Offer(sub);
            }
            rest = rest.subspan(static_cast<std::size_t>(used));
        }
    }
    for (Entry& entry : entries_) {
        if (entry.known && fibCount_ - entry.lastSeen > kForgetAfterFibs) {
            entry = Entry{};
            changed_ = true;
        }
    }
    if (changed_) {
        Rebuild();
        changed_ = false;
    }
}

void SubchannelOrganisation::Offer(const Subchannel& description) {
    Entry& entry = entries_[description.id];
    if (entry.known && entry.confirmed.SameDescription(description)) {
        entry.lastSeen = fibCount_;
        entry.haveCandidate = false;
        return;
    }
    if (entry.haveCandidate && entry.candidate.SameDescription(description)) {
        if (entry.candidateFib != fibCount_) {
            ++entry.candidateSightings;
            entry.candidateFib = fibCount_;
        }
    } else {
        entry.haveCandidate = true;
        entry.candidate = description;
        entry.candidateSightings = 1;
        entry.candidateFib = fibCount_;
    }
    if (entry.candidateSightings >= kConfirmations) {
        entry.known = true;
        entry.confirmed = entry.candidate;
        entry.lastSeen = fibCount_;
        entry.haveCandidate = false;
        changed_ = true;
    }
}

void SubchannelOrganisation::Rebuild() {
    SubchannelTable table;
    for (const Entry& entry : entries_) {
        if (entry.known) {
            table.entries[static_cast<std::size_t>(table.count++)] = entry.confirmed;
        }
    }
    auto* begin = table.entries.data();
    std::sort(begin, begin + table.count,
              [](const Subchannel& a, const Subchannel& b) { return a.startCu < b.startCu; });
    // Two sub-channels on the same CUs: a reconfiguration half seen; keep the first until the
    // other is forgotten.
    int kept = 0;
    int end = 0;
    for (int i = 0; i < table.count; ++i) {
        const Subchannel& sub = table.entries[static_cast<std::size_t>(i)];
        if (sub.startCu >= end) {
            table.entries[static_cast<std::size_t>(kept++)] = sub;
            end = sub.startCu + sub.sizeCu;
        }
    }
    table.count = kept;
    table_ = table;
}

}  // namespace korvo::rf
