#include "rf/source/tuner_options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

namespace korvo::rf {
namespace {

struct Channel {
    const char* name;
    std::uint32_t kHz;
};

// EN 300 401, Band III.
constexpr std::array<Channel, 41> kBandIII{{
    {"5A", 174928},  {"5B", 176640},  {"5C", 178352},  {"5D", 180064},  {"6A", 181936},
    {"6B", 183648},  {"6C", 185360},  {"6D", 187072},  {"7A", 188928},  {"7B", 190640},
    {"7C", 192352},  {"7D", 194064},  {"8A", 195936},  {"8B", 197648},  {"8C", 199360},
    {"8D", 201072},  {"9A", 202928},  {"9B", 204640},  {"9C", 206352},  {"9D", 208064},
    {"10A", 209936}, {"10N", 210096}, {"10B", 211648}, {"10C", 213360}, {"10D", 215072},
    {"11A", 216928}, {"11N", 217088}, {"11B", 218640}, {"11C", 220352}, {"11D", 222064},
    {"12A", 223936}, {"12N", 224096}, {"12B", 225648}, {"12C", 227360}, {"12D", 229072},
    {"13A", 230784}, {"13B", 232496}, {"13C", 234208}, {"13D", 235776}, {"13E", 237488},
    {"13F", 239200},
}};

}  // namespace

std::optional<std::uint32_t> BandIIIChannelFrequency(std::string_view channel) {
    for (const auto& entry : kBandIII) {
        const std::string_view name = entry.name;
        if (name.size() == channel.size() &&
            std::equal(name.begin(), name.end(), channel.begin(), [](char a, char b) {
                return a == std::toupper(static_cast<unsigned char>(b));
            })) {
            return entry.kHz * 1000u;
        }
    }
    return std::nullopt;
}

bool ParseGain(std::string_view text, TunerOptions* options) {
    if (text.size() == 4 && std::equal(text.begin(), text.end(), "auto", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
        options->autoGain = true;
        return true;
    }
    const bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    std::string_view whole = digits;
    std::string_view fraction;
    if (const auto dot = digits.find('.'); dot != std::string_view::npos) {
        whole = digits.substr(0, dot);
        fraction = digits.substr(dot + 1);
        if (fraction.size() != 1) {
            return false;
        }
    }
    if (whole.empty() || whole.size() > 3 ||
        !std::all_of(whole.begin(), whole.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !std::all_of(fraction.begin(), fraction.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    int value = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), value);
    int tenths = value * 10 + (fraction.empty() ? 0 : fraction.front() - '0');
    if (tenths > 1000) {
        return false;
    }
    options->autoGain = false;
    options->gainTenthsDb = negative ? -tenths : tenths;
    return true;
}

bool ApplyTuning(const std::string& channel, double frequencyHz, const std::string& gain, int ppm,
                 TunerOptions* options, std::string* error) {
    if (!channel.empty() && frequencyHz != 0) {
        *error = "give either --channel or --frequency, not both";
        return false;
    }
    if (!channel.empty()) {
        const auto frequency = BandIIIChannelFrequency(channel);
        if (!frequency) {
            *error = "--channel " + channel + " is no Band III channel (5A to 13F)";
            return false;
        }
        options->frequencyHz = *frequency;
    } else if (frequencyHz != 0) {
        if (!(frequencyHz >= 1e6 && frequencyHz <= 4e9)) {
            *error = "--frequency takes Hz, from 1000000 to 4000000000";
            return false;
        }
        options->frequencyHz = static_cast<std::uint32_t>(std::llround(frequencyHz));
    }
    if (!gain.empty() && !ParseGain(gain, options)) {
        *error = "--gain takes auto or a gain in dB (e.g. 32.8)";
        return false;
    }
    if (ppm < -1000 || ppm > 1000) {
        *error = "--ppm takes a correction from -1000 to 1000";
        return false;
    }
    options->ppm = ppm;
    return true;
}

}  // namespace korvo::rf
