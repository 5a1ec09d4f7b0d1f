#include "tests/input/mp2_tone.h"

#include <gtest/gtest.h>

#include <string>

namespace korvo::input::test {

Frames EncodeTone(int kbps, Mp2Mode mode, int hz, bool crc, int count, bool* crcProtected) {
    Mp2ToneSettings settings;
    settings.bitrateKbps = kbps;
    settings.mode = mode;
    settings.sampleRateHz = hz;
    settings.preferCrc = crc;
    Mp2Encoding encoding;
    std::string error;
    EXPECT_TRUE(EncodeMp2Tone(settings, count, &encoding, &error)) << error;
    if (crcProtected != nullptr) {
        *crcProtected = encoding.crcProtected;
    }
    return encoding.frames;
}

}  // namespace korvo::input::test
