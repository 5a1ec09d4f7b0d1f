#!/usr/bin/env bash
# A day of off-air logging: the 12 DAB+ services of the recorded ensemble, looped into one long
# ETI-NI file, written by `korvo-split --fast --all --container m4a --segment SEGMENT` on the
# stream's own time (a file: from 1970-01-01 00:00), against one unsegmented run of the same.
# Prints the files per service and in all, each service's samples in its segments and in its
# unsegmented file, and the peak and sampled memory (VmRSS) of the segmented run.
#
#   bench/apps/segment_day.sh [BUILD_DIR] [HOURS] [SEGMENT]   (defaults: build/release, 24, 3600)
#
# The recording's frame counter jumps back where the loop joins it; the loop count is chosen,
# from the stream time of runs of 100 and 200 loops, so that the stream lasts HOURS.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/release}
hours=${2:-24}
segment=${3:-3600}
split="$build/apps/korvo-split/korvo-split"
fixture=../shared/fixtures/broadcast.eti
work=/tmp/korvo-bench-segments
long=$work/day.eti

[ -x "$split" ] || { echo "no $split: build it first" >&2; exit 1; }
[ -f "$fixture" ] || { echo "no $fixture: this benchmark needs the recorded ensemble" >&2; exit 1; }
command -v ffprobe > /dev/null || { echo "ffprobe is needed (scripts/deps)" >&2; exit 1; }
mkdir -p "$work"

# The stream time of one loop: of 200 loops less that of 100 (the first loop has no join).
loop_seconds() {
    for _ in $(seq "$1"); do cat "$fixture"; done > "$work/probe.eti"
    rm -rf "$work/probe"
    "$split" --fast -q --all --container m4a -o "$work/probe" "$work/probe.eti" 2> /dev/null
    ffprobe -v error -show_entries stream=duration -of csv=p=0 "$work"/probe/9201-*.m4a
}
per_loop=$(echo "($(loop_seconds 200) - $(loop_seconds 100)) / 100" | bc -l)
loops=$(echo "scale=0; ($hours * 3600 + $per_loop - 1) / $per_loop" | bc -l)
loops=${loops%.*}
size=$(( $(stat -c %s "$fixture") * loops ))
if [ ! -f "$long" ] || [ "$(stat -c %s "$long")" -ne "$size" ]; then
    rm -f "$long"
    for _ in $(seq "$loops"); do cat "$fixture"; done > "$long"
fi
echo "input: $loops loops of the recording, $(( size / 1048576 )) MiB, $hours h of stream time"

samples() { ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 "$1"; }

# The segmented run, its VmRSS sampled every 0.2 s.
rm -rf "$work/cut" "$work/whole"
/usr/bin/time -f "%e s wall, %M KiB peak" -o "$work/cut.time" \
    "$split" --fast -q --all --container m4a --segment "$segment" -o "$work/cut" "$long" \
    2> /dev/null &
pid=$!
: > "$work/rss"
while kill -0 "$pid" 2> /dev/null; do
    for child in $(pgrep -P "$pid"); do
        awk '/VmRSS/ { print $2 }' "/proc/$child/status" 2> /dev/null >> "$work/rss" || true
    done
    sleep 0.2
done
wait "$pid" || true
/usr/bin/time -f "%e s wall, %M KiB peak" -o "$work/whole.time" \
    "$split" --fast -q --all --container m4a -o "$work/whole" "$long" 2> /dev/null || true

echo "segmented: $(cat "$work/cut.time"); unsegmented: $(cat "$work/whole.time")"
if [ -s "$work/rss" ]; then
    echo "segmented VmRSS (KiB): first sample $(head -1 "$work/rss"), last $(tail -1 "$work/rss"), $(wc -l < "$work/rss") samples"
fi
total=0
echo "| service | files | samples in the segments | samples unsegmented |"
echo "|---|---|---|---|"
for dir in "$work"/cut/*/; do
    service=$(basename "$dir")
    files=$(find "$dir" -name '*.m4a' | wc -l)
    total=$(( total + files ))
    sum=0
    for f in $(find "$dir" -name '*.m4a' | sort); do sum=$(( sum + $(samples "$f") )); done
    echo "| $service | $files | $sum | $(samples "$work/whole/$service.m4a") |"
done
echo "files in all: $total; left as .part: $(find "$work/cut" -name '*.part' | wc -l)"
