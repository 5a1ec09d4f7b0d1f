#!/usr/bin/env bash
# The whole receiver's speed on an I/Q recording: korvo-demod (the air to ETI-NI) and
# korvo-split --all (every service to raw files), each pinned to one core, the whole process
# (start-up included), user + system CPU against the signal's length. Prints, per program, the
# median of the runs' CPU seconds and multiples of real time, the runs themselves, the peak RSS
# and the seconds of signal before the first ETI-NI frame.
#
#   bench/rf/receiver_speed.sh [I/Q FILE...]    (default: ../shared/fixtures/rf/{mux,lab2}.u8.iq)
#
# Environment: KORVO_BUILD (default build/release), KORVO_CORE (default 0), KORVO_RUNS
# (default 5), KORVO_BENCH_DIR (scratch, default /tmp/korvo-receiver-speed).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${KORVO_BUILD:-build/release}
core=${KORVO_CORE:-0}
runs=${KORVO_RUNS:-5}
work=${KORVO_BENCH_DIR:-/tmp/korvo-receiver-speed}
demod=$build/apps/korvo-demod/korvo-demod
split=$build/apps/korvo-split/korvo-split
for tool in "$demod" "$split"; do
    [ -x "$tool" ] || { echo "receiver_speed: build $tool first (cmake --build --preset release)" >&2; exit 1; }
done
inputs=("$@")
[ ${#inputs[@]} -gt 0 ] || inputs=(../shared/fixtures/rf/mux.u8.iq ../shared/fixtures/rf/lab2.u8.iq)
mkdir -p "$work"

# Runs "$@" $runs times on the core; prints "median_cpu runs... max_rss_kib".
measure() {
    local cpus=() rss=0 u s m
    for _ in $(seq "$runs"); do
        /usr/bin/time -f "%U %S %M" -o "$work/time.txt" taskset -c "$core" "$@" > /dev/null 2>&1
        read -r u s m < <(tail -n 1 "$work/time.txt")
        cpus+=("$(python3 -c "print(f'{$u + $s:.2f}')")")
        [ "$m" -gt "$rss" ] && rss=$m
    done
    python3 -c "import statistics, sys; print(f'{statistics.median(map(float, sys.argv[1:])):.3f}')" "${cpus[@]}"
    echo "${cpus[*]}" "$rss"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-12s %-11s %8s %8s  %-28s %8s %8s\n" input program "cpu s" "x real" runs "RSS MiB" "first s"
for input in "${inputs[@]}"; do
    [ -f "$input" ] || { echo "receiver_speed: $input is absent; skipped" >&2; continue; }
    seconds=$(python3 -c "import os, sys; print(os.path.getsize(sys.argv[1]) / 2 / 2048000)" "$input")
    for program in korvo-demod korvo-split; do
        if [ $program = korvo-demod ]; then
            command=("$demod" "$input" -o "$work/out.eti" -q --stats "$work/stats.json")
        else
            rm -rf "$work/out"
            command=("$split" --all -f iq --container raw -q --stats "$work/stats.json" -o "$work/out" "$input")
        fi
        { read -r median; read -r -a rest; } < <(measure "${command[@]}")
        rss=${rest[-1]}
        unset 'rest[-1]'
        first=$(python3 -c "import json, sys; print(json.load(open(sys.argv[1]))['rf']['first_frame_seconds'])" \
            "$work/stats.json" 2> /dev/null || echo -)
        printf "%-12s %-11s %8s %7sx  %-28s %8s %8s\n" "$(basename "$input" .u8.iq)" $program "$median" \
            "$(python3 -c "print(f'{$seconds / $median:.0f}')")" "${rest[*]}" \
            "$(python3 -c "print(f'{$rss / 1024:.1f}')")" "$first"
    done
done
