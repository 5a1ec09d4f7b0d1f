#!/usr/bin/env bash
# `korvo-split --fast -s 0` to a raw file beside `cat` of the same input to /dev/null: the recorded
# ensemble repeated REPEAT times into /tmp (built here when missing, never kept in the project),
# page-cached, timed in rounds (one run of each in turn, so that a drift of the machine's speed
# hits all alike): into a new file, over the file of the run before, and into /dev/null. Prints
# the median wall, user and system seconds of each and the medians of the ratios to cat taken
# round by round.
#
#   bench/input/split_vs_cat.sh [BUILD_DIR] [REPEAT] [PAIRS]     (defaults: build/release, 2000, 9)
#
# Where the time goes: perf record -o /tmp/korvo.perf BUILD_DIR/apps/korvo-split/korvo-split
# --fast -q -s 0 -o /tmp/x.aac /tmp/korvo-bench-N.eti; perf report -i /tmp/korvo.perf
# --no-children --sort symbol (the RS share is that of the syndromes and decode_rs_char).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/release}
repeat=${2:-2000}
pairs=${3:-9}
split="$build/apps/korvo-split/korvo-split"
fixture=${KORVO_FIXTURES_DIR:-../shared/fixtures}/broadcast.eti
long=/tmp/korvo-bench-$repeat.eti
out=/tmp/korvo-bench-out.aac

[ -x "$split" ] || { echo "no $split: build it first (cmake --build --preset release)" >&2; exit 1; }
[ -f "$fixture" ] || { echo "no $fixture: this benchmark needs the recorded ensemble" >&2; exit 1; }

if [ ! -f "$long" ] || [ "$(stat -c %s "$long")" -ne $(($(stat -c %s "$fixture") * repeat)) ]; then
    rm -f "$long"
    for _ in $(seq "$repeat"); do cat "$fixture"; done >"$long"
    sync "$long" # reading pages still dirty from the writing costs cat several times its time
fi
cat "$long" >/dev/null # into the page cache, for every run alike

times=$(mktemp -d)
trap 'rm -rf "$times" "$out"' EXIT
# One run: appends "WALL USER SYS" (bash's time, to the millisecond) to $times/TAG.
timed() {
    local tag=$1 TIMEFORMAT='%3R %3U %3S'
    shift
    { time "$@" >/dev/null 2>&1; } 2>>"$times/$tag"
}
# Each pair: the input back into the page cache first (the machine's other work evicts pages
# now and then, and a page read from the disk would count against whichever run met it), then
# the split into a new file (the file before removed and synced, untimed), `cat`, the split over
# the file of the run before, and the split into /dev/null.
for _ in $(seq "$pairs"); do
    cat "$long" >/dev/null
    rm -f "$out"
    sync
    timed new "$split" --fast -q -s 0 -o "$out" "$long"
    timed cat cat "$long"
    timed over "$split" --fast -q -s 0 -o "$out" "$long"
    timed null "$split" --fast -q -s 0 -o /dev/null "$long"
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column() { awk -v c="$2" '{ print $c }' "$times/$1" | median; }
# The median of the pair-by-pair ratios of TAG's wall time to cat's.
ratio() { paste -d' ' "$times/$1" "$times/cat" | awk '{ print ($4 > 0) ? $1 / $4 : "inf" }' | median; }

printf 'input: %s (%d MB), %d pairs, medians; load average %s\n' "$long" \
    $(($(stat -c %s "$long") / 1000000)) "$pairs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '| | wall s | user s | sys s | wall ÷ cat, pair by pair |\n|---|---|---|---|---|\n'
printf '| cat > /dev/null | %s | %s | %s | |\n' "$(column cat 1)" "$(column cat 2)" "$(column cat 3)"
for tag in new over null; do
    case $tag in
        new) label='korvo-split --fast -s 0 -o a new file' ;;
        over) label='the same over the file of the run before' ;;
        null) label='the same -o /dev/null' ;;
    esac
    printf '| %s | %s | %s | %s | %s |\n' "$label" "$(column $tag 1)" "$(column $tag 2)" \
        "$(column $tag 3)" "$(ratio $tag)"
done
