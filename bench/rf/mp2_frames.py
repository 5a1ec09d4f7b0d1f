#!/usr/bin/env python3
"""Counts the MPEG-1 Layer II frames of a DAB audio stream for air_bench.sh.

    mp2_frames.py STREAM [REFERENCE]

STREAM is a DAB (MPEG) service as bytes: our .mp2 output or a peer's sub-channel dump. Frames
are found by their sync word and length; prints "frames crc_good exact": the frames found, those
whose header CRC (over header bits 16-31, the bit allocation and the SCFSI) holds, and, given
REFERENCE (the same service from the clean signal), those equal byte for byte to one of its
frames. Only what DAB sends is read: 48 or 24 kHz, with CRC; a frame without CRC counts as found.

    byte 0-1  sync (12 bits 1) ID layer protection(0: CRC follows)
    byte 2    bitrate index (4) sampling index (2) padding private
    byte 3    mode (2) mode extension (2) copyright original emphasis (2)
    byte 4-5  CRC-16 (x^16 + x^15 + x^2 + 1, all ones at the start)
"""
import sys

BITRATES = {1: [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
            0: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]}
RATES = {1: [44100, 48000, 32000], 0: [22050, 24000, 16000]}


def allocation_bits(mpeg1, rate, per_channel_kbps):
    """Bits of the allocation field per sub-band (the ISO tables DAB uses)."""
    if not mpeg1:
        return [4] * 4 + [3] * 7 + [2] * 19
    if per_channel_kbps <= 48 and rate != 32000:
        return [4] * 2 + [3] * 6
    return [4] * 11 + [3] * 12 + [2] * 4  # 48 kHz from 56 kbit/s a channel: 27 sub-bands


def crc16(bits):
    crc = 0xFFFF
    for b in bits:
        top = (crc >> 15) & 1
        crc = (crc << 1) & 0xFFFF
        if top ^ b:
            crc ^= 0x8005
    return crc


def bits_of(data, start, count):
    return [(data[(start + k) // 8] >> (7 - (start + k) % 8)) & 1 for k in range(count)]


def frame_at(data, at):
    """(length, crc_ok or None) of a frame at `at`, else None."""
    if at + 6 > len(data) or data[at] != 0xFF or (data[at + 1] & 0xF6) != 0xF4:
        return None
    mpeg1 = (data[at + 1] >> 3) & 1
    protected = not (data[at + 1] & 1)
    index, rate_index, padding = data[at + 2] >> 4, (data[at + 2] >> 2) & 3, (data[at + 2] >> 1) & 1
    if index in (0, 15) or rate_index == 3:
        return None
    kbps, rate = BITRATES[mpeg1][index], RATES[mpeg1][rate_index]
    length = 144000 * kbps // rate + padding
    if at + length > len(data):
        return None
    if not protected:
        return length, None
    mode, extension = data[at + 3] >> 6, (data[at + 3] >> 4) & 3
    channels = 1 if mode == 3 else 2
    table = allocation_bits(mpeg1, rate, kbps // channels)
    bound = 4 * (extension + 1) if mode == 1 else len(table)
    position = 48
    covered = bits_of(data, at * 8 + 16, 16)
    allocated = []
    for band, width in enumerate(table):
        for channel in range(channels if band < bound else 1):
            value_bits = bits_of(data, at * 8 + position, width)
            position += width
            covered += value_bits
            value = int("".join(map(str, value_bits)), 2)
            allocated += [value] * (1 if band < bound else channels)
    scfsi = 2 * sum(1 for value in allocated if value)
    covered += bits_of(data, at * 8 + position, scfsi)
    return length, crc16(covered) == (data[at + 4] << 8 | data[at + 5])


def frames(data):
    at = 0
    while at < len(data):
        found = frame_at(data, at)
        if found is None:
            at += 1
            continue
        length, crc_ok = found
        yield data[at:at + length], crc_ok
        at += length


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: mp2_frames.py STREAM [REFERENCE]", file=sys.stderr)
        return 2
    try:
        data = open(sys.argv[1], "rb").read()
        reference = set()
        if len(sys.argv) == 3:
            reference = {bytes(f) for f, _ in frames(open(sys.argv[2], "rb").read())}
    except OSError as error:
        print(f"mp2_frames.py: {error}", file=sys.stderr)
        return 1
    found = crc_good = exact = 0
    for frame, crc_ok in frames(data):
        found += 1
        crc_good += crc_ok is not False
        exact += bytes(frame) in reference
    print(found, crc_good, exact)
    return 0


if __name__ == "__main__":
    sys.exit(main())
