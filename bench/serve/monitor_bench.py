#!/usr/bin/python3
"""korvo-monitor's figures, on loopback (bench/README.md, "serve").

  bench/serve/monitor_bench.py cpu   [--seconds 60] [--listeners 4]
      the 12 services of the broadcast recording looped at real time, the page open in headless
      Chromium: the monitor's share of one core and its peak RSS with no listener, then with
      LISTENERS Ogg Opus listeners (each on another service), and what each one adds
  bench/serve/monitor_bench.py load  [--seconds 60] [--pollers 200] [--listeners 50]
      POLLERS clients each asking for /api/ensemble once a second and LISTENERS Opus listeners
      for SECONDS: the stream seconds read against the wall clock (did the input keep real time),
      the super frames each service got, API latency percentiles, listeners dropped
  bench/serve/monitor_bench.py label [--seconds 60]
      the PAD recording wrapped in an ensemble (korvo-gen), sent to the monitor's stdin at real
      time: for each label change, the time from the arrival of the super frame whose audio carries
      it to the page showing it
  bench/serve/monitor_bench.py idle  [--connections 10000]
      CONNECTIONS idle TCP connections held open; then an /api/ensemble request and a listener
      still served, and the monitor's input still at real time

Every run is bounded in count and time. Needs the default (or any) build tree (--build), the
fixtures (../shared/fixtures), and for `cpu` and `label` Debian's chromium, chromium-driver and
python3-selenium."""

import argparse
import asyncio
import json
import os
import resource
import socket
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
FIXTURES = os.path.normpath(os.path.join(ROOT, "..", "..", "shared", "fixtures"))
if not os.path.isdir(FIXTURES):
    FIXTURES = "/work/shared/fixtures"
ETI_FRAME = 6144
TICKS = os.sysconf("SC_CLK_TCK")


MONITOR_ARGS = []  # --threads, as given


def start_monitor(build, args, stdin=subprocess.DEVNULL):
    monitor = os.path.join(build, "apps", "korvo-monitor", "korvo-monitor")
    process = subprocess.Popen([monitor, "--http", "127.0.0.1:0"] + MONITOR_ARGS + args,
                               stdin=stdin,
                               stderr=subprocess.PIPE)
    return process


def listening(process):
    line = process.stderr.readline().decode()
    if not line.startswith("listening on "):
        raise SystemExit("korvo-monitor did not listen: " + line)
    threading.Thread(target=process.stderr.read, daemon=True).start()
    url = line.split("listening on ")[1].strip()
    return url, int(url.rstrip("/").rsplit(":", 1)[1])


def raise_descriptor_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def peak_rss_mib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def state(base):
    return json.loads(urllib.request.urlopen(base + "api/ensemble", timeout=10).read())


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--mute-audio"):
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Listener(threading.Thread):
    """Reads one listening stream and throws it away; counts its bytes."""

    def __init__(self, port, path):
        super().__init__(daemon=True)
        self.port, self.path, self.bytes, self.ended, self.stop = port, path, 0, False, False

    def run(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % self.path).encode())
        while not self.stop:
            data = s.recv(65536)
            if not data:
                self.ended = True
                break
            self.bytes += len(data)
        s.close()


def measure(pid, seconds):
    wall0, cpu0 = time.monotonic(), cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - cpu0) / (time.monotonic() - wall0) * 100


def run_cpu(args):
    process = start_monitor(args.build, ["--loop", os.path.join(FIXTURES, "broadcast.eti")])
    base, port = listening(process)
    driver = browser()
    try:
        driver.get(base)
        time.sleep(5)  # the page loaded, the decoders warm
        services = [s["sid"] for s in state(base)["services"]]
        idle = measure(process.pid, args.seconds)
        rss = peak_rss_mib(process.pid)
        listeners = [Listener(port, "/listen/" + services[i % len(services)])
                     for i in range(args.listeners)]
        for listener in listeners:
            listener.start()
        time.sleep(3)
        busy = measure(process.pid, args.seconds)
        rss_busy = peak_rss_mib(process.pid)
        print("| page open, no listener | %.1f %% | %.1f MiB |" % (idle, rss))
        print("| page open, %d Opus listeners | %.1f %% | %.1f MiB |" %
              (args.listeners, busy, rss_busy))
        print("| each Opus listener adds | %.2f %% | |" % ((busy - idle) / max(args.listeners, 1)))
        print("listener bytes: " + ", ".join(str(x.bytes) for x in listeners))
        for listener in listeners:
            listener.stop = True
    finally:
        driver.quit()
        process.terminate()
        process.wait(timeout=30)


async def poll(port, until, latencies, failures, offset):
    """Asks for /api/ensemble once a second on one keep-alive connection, `offset` seconds into
    each second (clients that poll are not in step with each other)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    request = b"GET /api/ensemble HTTP/1.1\r\nHost: bench\r\n\r\n"
    await asyncio.sleep(offset)
    next_at = time.monotonic()
    while time.monotonic() < until:
        sent = time.monotonic()
        writer.write(request)
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            await reader.readexactly(length)
            if not head.startswith(b"HTTP/1.1 200"):
                failures.append(head[:20])
        except (asyncio.IncompleteReadError, ConnectionError) as error:
            failures.append(repr(error))
            break
        latencies.append(time.monotonic() - sent)
        next_at += 1.0
        await asyncio.sleep(max(0.0, next_at - time.monotonic()))
    writer.close()


async def listen(port, path, until, counts):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path).encode())
    total = 0
    while time.monotonic() < until:
        try:
            data = await asyncio.wait_for(reader.read(65536), timeout=max(0.1, until - time.monotonic()))
        except asyncio.TimeoutError:
            break
        if not data:
            counts.append(("dropped", total))
            writer.close()
            return
        total += len(data)
    counts.append(("kept", total))
    writer.close()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))] if values else 0


def run_load(args):
    raise_descriptor_limit()
    process = start_monitor(args.build, ["--loop", os.path.join(FIXTURES, "broadcast.eti")])
    base, port = listening(process)
    try:
        time.sleep(3)
        before = state(base)
        wall0, cpu0 = time.monotonic(), cpu_seconds(process.pid)
        services = [s["sid"] for s in before["services"]]
        latencies, failures, counts = [], [], []

        async def everything():
            until = time.monotonic() + args.seconds
            tasks = [poll(port, until, latencies, failures, i / args.pollers)
                     for i in range(args.pollers)]
            tasks += [listen(port, "/listen/" + services[i % len(services)], until, counts)
                      for i in range(args.listeners)]
            await asyncio.gather(*tasks)

        asyncio.run(everything())
        wall = time.monotonic() - wall0
        cpu = (cpu_seconds(process.pid) - cpu0) / wall * 100
        after = state(base)
        stream = after["input"]["stream_seconds"] - before["input"]["stream_seconds"]
        frames = [a["health"]["super_frames"]["total"] - b["health"]["super_frames"]["total"]
                  for a, b in zip(after["services"], before["services"])]
        print("| wall clock | %.2f s |" % wall)
        print("| stream seconds read | %.2f s (%.1f %% of the wall clock) |" %
              (stream, stream / wall * 100))
        print("| super frames per service | %d .. %d (wall clock / 0.12 s: %.0f) |" %
              (min(frames), max(frames), wall / 0.12))
        print("| API requests | %d, %d failed |" % (len(latencies), len(failures)))
        print("| API latency p50 / p99 / max | %.1f / %.1f / %.1f ms |" %
              (percentile(latencies, 50) * 1000, percentile(latencies, 99) * 1000,
               max(latencies) * 1000 if latencies else 0))
        kept = [n for what, n in counts if what == "kept"]
        print("| listeners kept / dropped | %d / %d; %.0f kB each on average |" %
              (len(kept), len(counts) - len(kept), sum(kept) / max(len(kept), 1) / 1000))
        print("| monitor CPU | %.0f %% of one core; peak RSS %.1f MiB |" %
              (cpu, peak_rss_mib(process.pid)))
    finally:
        process.terminate()
        process.wait(timeout=30)


def run_label(args):
    gen = os.path.join(args.build, "apps", "korvo-gen", "korvo-gen")
    split = os.path.join(args.build, "apps", "korvo-split", "korvo-split")
    eti = "/tmp/korvo-bench-label.eti"
    dls = "/tmp/korvo-bench-label.dls.jsonl"
    frames_wanted = int(args.seconds / 0.12)
    subprocess.run([gen, "-f", "eti", "--services", "0", "--dabp-service",
                    os.path.join(FIXTURES, "pad", "pad.dabp") + ":72:Pad Radio", "-n",
                    str(frames_wanted), "-o", eti], check=True)
    subprocess.run([split, "-q", "--dls", dls, "-o", "/tmp/korvo-bench-label.wav", eti],
                   check=True)
    labels = [json.loads(line) for line in open(dls)]
    data = open(eti, "rb").read()
    frames = [data[i: i + ETI_FRAME] for i in range(0, len(data), ETI_FRAME)]
    sent = [0.0] * len(frames)
    process = start_monitor(args.build, ["-"], stdin=subprocess.PIPE)

    def feed():
        start = time.monotonic()
        try:
            for n, frame in enumerate(frames):
                delay = start + n * 0.024 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                process.stdin.write(frame)
                process.stdin.flush()
                sent[n] = time.time()
        except (BrokenPipeError, ValueError):
            pass

    threading.Thread(target=feed, daemon=True).start()
    base, _ = listening(process)
    driver = browser()
    try:
        driver.get(base)
        driver.execute_script("""
            window.korvoLabels = [];
            const watch = () => {
              const el = document.querySelector('.service .dls');
              if (!el) { setTimeout(watch, 10); return; }
              new MutationObserver(() => window.korvoLabels.push([el.textContent, Date.now()]))
                .observe(el, { childList: true, characterData: true, subtree: true });
            };
            watch();
        """)
        time.sleep(len(frames) * 0.024 + 2)
        shown = driver.execute_script("return window.korvoLabels")
    finally:
        driver.quit()
        process.terminate()
        process.wait(timeout=30)
    # Each change on the page against the first label line with that text after the previous
    # match: the super frame holding it arrived with its fifth ETI frame.
    latencies, at = [], 0
    for text, ms in shown:
        while at < len(labels) and labels[at]["text"] != text:
            at += 1
        if at == len(labels):
            break
        last_frame = (int(labels[at]["time"] / 0.12) + 1) * 5 - 1
        if last_frame < len(sent) and sent[last_frame] > 0:
            latencies.append(ms / 1000 - sent[last_frame])
        at += 1
    if not latencies:
        raise SystemExit("no label change was seen on the page")
    print("| label changes measured | %d |" % len(latencies))
    print("| arrival of its super frame to the page: median / max | %.0f / %.0f ms |" %
          (percentile(latencies, 50) * 1000, max(latencies) * 1000))


def run_idle(args):
    raise_descriptor_limit()
    process = start_monitor(args.build, ["--loop", os.path.join(FIXTURES, "broadcast.eti")])
    base, port = listening(process)
    try:
        time.sleep(2)
        before = state(base)
        wall0 = time.monotonic()
        held, refused = [], 0
        for _ in range(args.connections):
            s = socket.socket()
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", port))
                held.append(s)
            except OSError:
                refused += 1
                s.close()
        time.sleep(5)
        # What the idle ones got: closed by the server with an error, or still open.
        closed = answered = 0
        for s in held:
            s.setblocking(False)
            try:
                data = s.recv(4096)
                if data:
                    answered += 1 if data.startswith(b"HTTP/1.1 4") else 0
                else:
                    closed += 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        t = time.monotonic()
        after = state(base)
        api_ms = (time.monotonic() - t) * 1000
        listener = Listener(port, "/listen/" + after["services"][0]["sid"])
        listener.start()
        time.sleep(3)
        wall = time.monotonic() - wall0
        stream = after["input"]["stream_seconds"] - before["input"]["stream_seconds"]
        print("| idle connections opened / refused | %d / %d |" % (len(held), refused))
        print("| closed by the server / answered with 4xx / still open after 5 s | %d / %d / %d |"
              % (closed, answered, len(held) - closed - answered))
        print("| /api/ensemble meanwhile | %.1f ms |" % api_ms)
        print("| a listener meanwhile | %d bytes in 3 s |" % listener.bytes)
        print("| stream seconds while they were held | %.1f of %.1f s wall clock |" %
              (stream, wall - 3))
        print("| peak RSS | %.1f MiB |" % peak_rss_mib(process.pid))
        listener.stop = True
        for s in held:
            s.close()
    finally:
        process.terminate()
        process.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["cpu", "load", "label", "idle"])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--listeners", type=int)
    parser.add_argument("--pollers", type=int, default=200)
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--threads", type=int, help="the monitor's HTTP threads")
    args = parser.parse_args()
    if args.threads:
        MONITOR_ARGS.extend(["--threads", str(args.threads)])
    args.seconds = min(args.seconds, 600)
    if args.listeners is None:
        args.listeners = 4 if args.what == "cpu" else 50
    if not os.path.exists(os.path.join(FIXTURES, "broadcast.eti")):
        raise SystemExit("needs the fixtures in " + FIXTURES)
    {"cpu": run_cpu, "load": run_load, "label": run_label, "idle": run_idle}[args.what](args)


if __name__ == "__main__":
    main()
