#!/usr/bin/env bash
# Ten minutes of the multiplexer's EDI (PFT with FEC) over UDP on loopback at real time, with a
# share of the datagrams dropped at random, logged by korvo-split --all --segment: every service
# recorded, what the FEC could not restore counted and kept as time.
#
#   bench/apps/segment_udp.sh [SECONDS [DROP_PERCENT [PORT]]]     (default 600 s, 1 %, 19301)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
drop=${2:-1}
port=${3:-19301}
split=${KORVO_SPLIT:-build/release/apps/korvo-split/korvo-split}
pft=${KORVO_MUX_PFT:-../shared/fixtures/mux/mux-pft.edi}
out=$(mktemp -d /tmp/korvo-segment-udp.XXXXXX)
trap 'rm -rf "$out"' EXIT

"$split" -q --all --container raw --segment 60 --stats "$out/stats.json" \
    --events "$out/events.jsonl" --duration "$seconds" --wait 30 -o "$out/log" \
    "udp://127.0.0.1:$port" 2>"$out/err.txt" &
split_pid=$!
sleep 1
# One datagram per 96-byte PFT fragment, 15 a 24 ms frame, looped, each dropped with DROP %.
/usr/bin/python3 - "$pft" "$port" "$seconds" "$drop" <<'PY'
import random, socket, sys, time
path, port, seconds, drop = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
data = open(path, "rb").read()
fragments = [data[i:i + 96] for i in range(0, len(data), 96)]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rng = random.Random(1)
start = time.monotonic()
sent = dropped = 0
n = 0
while time.monotonic() - start < seconds + 5:
    frame = n // 15
    due = start + frame * 0.024
    delay = due - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    if rng.random() * 100 < drop:
        dropped += 1
    else:
        sock.sendto(fragments[n % len(fragments)], ("127.0.0.1", port))
        sent += 1
    n += 1
print(f"sender: {sent} datagrams sent, {dropped} dropped ({100 * dropped / max(1, sent + dropped):.2f} %)")
PY
wait "$split_pid" || true
/usr/bin/python3 - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]
stats = json.load(open(os.path.join(out, "stats.json")))
files = []
for root, _, names in os.walk(os.path.join(out, "log")):
    files += [os.path.join(root, n) for n in names if not n.endswith((".jsonl", ".part"))]
print(f"segment files: {len(files)}")
print("input:", {k: stats["input"].get(k) for k in ("eti_frames", "eti_gaps", "discontinuities")})
for s in stats.get("services", []):
    o = s.get("output", {})
    print(s.get("sid"), s.get("label"), s.get("status"), "seconds", o.get("duration_seconds"),
          "lost", o.get("lost_seconds"), "missing", s.get("super_frames", {}).get("missing"))
PY
