#pragma once
// File names for the services of a multi-service run: "<SId>-<slug of the label>.<ext>", e.g.
// "9201-slo-1-prvi.wav", where the SId is 4 (or, for a 32-bit one, 8) lower-case hex digits.
//
// Labels come from the air, so nothing of them reaches a path unchecked: the slug keeps only
// lower-case ASCII letters and digits, turns every other run of characters into one '-', and
// never begins or ends with one. The name therefore never holds a '/', a '.' before the
// extension, or anything else that could lead out of the output directory.

#include <cstdint>
#include <optional>
#include <string>

namespace korvo::host {

// The slug of a UTF-8 label: ASCII letters lower-cased, digits kept, the common accented Latin
// letters (and ß, æ, ø, œ, þ, ð, ł, đ) written in ASCII (é -> e, ß -> ss), any other run of
// characters, spaces and punctuation one '-', none at either end; at most kMaxSlugLength
// characters, cut at a '-' when there is one in the last third. Empty when nothing is left
// (the label is empty, or holds no letter or digit that has an ASCII form). Bytes that are not
// valid UTF-8 count as other characters.
inline constexpr std::size_t kMaxSlugLength = 40;
std::string LabelSlug(const std::string& utf8Label);

// "<sid>-<slug>" with the SId as above, "<sid>" alone when the slug is empty, and
// "subchannel-<n>" for a sub-channel that no service names (no SId).
std::string ServiceFileStem(std::optional<std::uint32_t> serviceId, const std::string& label,
                            int subchannelId);

}  // namespace korvo::host
