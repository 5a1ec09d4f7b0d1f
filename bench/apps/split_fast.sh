#!/usr/bin/env bash
# Measures `korvo-split --fast` on a long ETI-NI recording: the recorded fixture repeated
# REPEAT times into /tmp, beside a plain read of the same file. Prints MB/s of input and super
# frames per second as Markdown table rows.
#
#   bench/apps/split_fast.sh [BUILD_DIR] [REPEAT]     (defaults: build/release, 300)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/release}
repeat=${2:-300}
split="$build/apps/korvo-split/korvo-split"
fixture=../shared/fixtures/broadcast.eti
long=/tmp/korvo-bench-long.eti

[ -x "$split" ] || { echo "no $split: build it first (cmake --build --preset release)" >&2; exit 1; }
[ -f "$fixture" ] || { echo "no $fixture: this benchmark needs the recorded ensemble" >&2; exit 1; }

if [ ! -f "$long" ] || [ "$(stat -c %s "$long")" -ne $(( $(stat -c %s "$fixture") * repeat )) ]; then
    rm -f "$long"
    for _ in $(seq "$repeat"); do cat "$fixture"; done > "$long"
fi
bytes=$(stat -c %s "$long")
cat "$long" > /dev/null  # warm the page cache for every run alike

# Best of three wall-clock runs, in seconds.
best_of_three() {
    local best=""
    for _ in 1 2 3; do
        local t0 t1 t
        t0=$(date +%s.%N)
        "$@" > /dev/null
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" -eq 1 ]; then best=$t; fi
    done
    echo "$best"
}

frames=$("$split" --fast -q -s 0 -o /dev/null --stats - "$long" |
    sed -n 's/.*"accepted": \([0-9]*\).*/\1/p')

if command -v hyperfine > /dev/null; then
    hyperfine --warmup 1 --runs 5 \
        "cat $long" \
        "$split --fast -q -s 0 -o /dev/null $long" \
        "$split --fast -q -s 0 -o /tmp/korvo-bench.wav $long"
fi

read_s=$(best_of_three cat "$long")
raw_s=$(best_of_three "$split" --fast -q -s 0 -o /dev/null "$long")
wav_s=$(best_of_three "$split" --fast -q -s 0 -o /tmp/korvo-bench.wav "$long")
rm -f /tmp/korvo-bench.wav

mb=$(echo "$bytes / 1000000" | bc -l)
row() { printf '| %s | %.3f s | %.0f MB/s | %s |\n' "$1" "$2" "$(echo "$mb / $2" | bc -l)" "$3"; }
echo "input: $long, $bytes bytes ($repeat x the fixture), $frames super frames of sub-channel 0"
echo "| run | time | input | super frames/s |"
echo "|---|---|---|---|"
row "plain read (cat)" "$read_s" "-"
row "--fast, raw to /dev/null" "$raw_s" "$(printf '%.0f' "$(echo "$frames / $raw_s" | bc -l)")"
row "--fast, decoded to WAV" "$wav_s" "$(printf '%.0f' "$(echo "$frames / $wav_s" | bc -l)")"
