#!/usr/bin/env bash
# A WAV past 4 GiB, for real: 6.3 hours of 48 kHz stereo (about 4.35 GB of PCM) from generated
# silent units (6 per super frame, 48 kbit/s) piped into korvo-split --fast, written
#
#   rf64    to a file (-o): RF64 at the end, the JUNK chunk kept from the start turned into ds64
#   stream  to a pipe into the same file (-o - | cat): the streaming header, nothing moved
#
# and then read back: the header's id, ffprobe's duration and, with sndfile-programs installed,
# sndfile-info's frame count, each beside the length written.
#
#   bench/host/wav_rf64.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/release. Scratch files go to ${KORVO_BENCH_DIR:-/tmp/korvo-bench}
# (about 4.4 GB free needed); the WAV is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/release}
split="$build/apps/korvo-split/korvo-split"
gen="$build/apps/korvo-gen/korvo-gen"
work=${KORVO_BENCH_DIR:-/tmp/korvo-bench}
mkdir -p "$work"
[ -x "$split" ] || { echo "no $split: build it first (cmake --build --preset release)" >&2; exit 1; }

hour="$work/hour-6au-48k.dabp"      # 30000 super frames: one hour
part="$work/18min-6au-48k.dabp"     # 9000: 0.3 h
[ -f "$hour" ] || "$gen" -f dabp --aus 6 --stereo -b 48 -n 30000 --payload silent -o "$hour"
[ -f "$part" ] || "$gen" -f dabp --aus 6 --stereo -b 48 -n 9000 --payload silent -o "$part"
superframes=$((6 * 30000 + 9000))
frames=$((superframes * 5760))        # 6 units of 960 samples each
wav="$work/long.wav"
trap 'rm -f "$wav"' EXIT

feed() { for _ in 1 2 3 4 5 6; do cat "$hour"; done; cat "$part"; }

echo "## a WAV past 4 GiB: $superframes super frames, $frames frames, $((frames * 4 + 80)) bytes as RF64"
echo "| run | wall s | max RSS KiB | id | ffprobe s | sndfile-info frames |"
echo "|---|---|---|---|---|---|"
for run in rf64 stream; do
    rm -f "$wav"
    if [ "$run" = rf64 ]; then
        command=(sh -c "$(declare -f feed); hour='$hour' part='$part'; feed | '$split' --fast -q -f dabp -o '$wav' -")
    else
        command=(sh -c "$(declare -f feed); hour='$hour' part='$part'; feed | '$split' --fast -q -f dabp --container wav -o - - | cat > '$wav'")
    fi
    /usr/bin/time -o "$work/time.txt" -f "%e %M" "${command[@]}" 2> "$work/err.txt" ||
        { cat "$work/err.txt" >&2; exit 1; }
    read -r seconds kib < <(tail -1 "$work/time.txt")
    id=$(head -c 4 "$wav")
    probe=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$wav" 2>&1 || true)
    info="-"
    if command -v sndfile-info > /dev/null; then
        info=$(sndfile-info "$wav" 2>&1 | awk -F': *' '/^Frames/ {print $2; exit}')
    fi
    echo "| $run | $seconds | $kib | $id | $probe | $info |"
done
echo "expected: $(echo "scale=3; $frames / 48000" | bc) s, $frames frames"
