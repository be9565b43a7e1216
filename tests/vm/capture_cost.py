#!/usr/bin/python3
"""What a picture server's capture costs per delivered frame, with 0, 1, 20 and 50 viewers
reading its MJPEG stream: CPU, system calls and context switches (wake-ups) per frame, and the
latency of a snapshot. Run by hand; not part of the test run.

  capture_cost.py --guest --lensbox PATH --camsim PATH [--seconds N] [--viewers 0,1,20,50]
      In the QEMU guest of guest_test.py (camsim's camera at 30 fps through vhci-hcd), the peer
      server of Debian's ustreamer package (uvcvideo, MJPEG passed through) and lensbox /h
      (libusb), alternately for each viewer count, in one boot; the viewers run inside the
      guest. Prints a table of lensbox against the peer.
  capture_cost.py --host --lensbox PATH --camsim PATH [--seconds N] [--viewers ...]
      On this machine: camsim at 30 fps, lensbox /h reaching it through the USB/IP backend.
  capture_cost.py --measure --pid PID --port PORT --viewers N --seconds S --snapshot PATH
      One window, where the server runs (what the two modes above run); prints one JSON line.

A window: the viewers connect, two seconds pass, then for --seconds the server's user and
system CPU (/proc/PID/stat), the whole machine's busy CPU (/proc/stat) less the viewers' own
(they run in this process), the server's system calls (perf stat -e raw_syscalls:sys_enter,
counted in the kernel, so the server runs at its own pace; none when perf cannot count them),
its context switches over all its threads (/proc/PID/task/*/status), and the frames each viewer
received. Then 40 snapshots one after another, median and p90 of the time to the last byte.
Absolute CPU under TCG is inflated; the ratio in one boot is what counts. Every process started
here dies with this one.
"""

import argparse
import glob
import json
import os
import random
import re
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import guest as vm  # noqa: E402

WAIT = 60.0
PART = b"Content-Type: image/jpeg"  # once per part of either server's multipart stream
TICK = os.sysconf("SC_CLK_TCK")
SNAPSHOTS = 40
WARM_UP = 2.0
PEER_PORT = 8080


# ---- one window, where the server runs --------------------------------------------------------

def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK, int(fields[12]) / TICK  # all, system


def machine_busy():
    """Busy CPU seconds of the whole machine: everything in /proc/stat but idle and iowait."""
    values = [int(v) for v in open("/proc/stat").readline().split()[1:]]
    return (sum(values[:8]) - values[3] - values[4]) / TICK


def own_cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def context_switches(pid):
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            text = open(status).read()
        except OSError:
            continue
        total += sum(int(n) for n in re.findall(r"ctxt_switches:\s+(\d+)", text))
    return total


def open_viewers(port, count):
    selector = selectors.DefaultSelector()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        s.sendall(f"GET /stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, {"frames": 0, "tail": b""})
    return selector


def read_viewers(selector, until):
    """Reads every viewer's stream until the monotonic time `until`, counting parts."""
    while time.monotonic() < until:
        for key, _ in selector.select(max(0.0, until - time.monotonic())):
            try:
                chunk = key.fileobj.recv(1 << 16)
            except BlockingIOError:
                continue
            if not chunk:
                selector.unregister(key.fileobj)
                continue
            data = key.data["tail"] + chunk
            key.data["frames"] += data.count(PART)
            key.data["tail"] = data[-(len(PART) - 1):]


def snapshot_latencies(port, path):
    pauses = random.Random(31)
    times = []
    for _ in range(SNAPSHOTS):
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(1 << 16):
                data += chunk
        if not data.startswith(b"HTTP/1.") or b" 200 " not in data.split(b"\r\n", 1)[0]:
            raise AssertionError(f"snapshot: {data[:80]!r}")
        times.append(time.monotonic() - started)
        # A pause of its own length each time, so that the requests fall at every point of the
        # camera's frame interval (a fixed one can stay in step with it).
        time.sleep(pauses.uniform(0.02, 0.12))
    times.sort()
    return 1000 * statistics.median(times), 1000 * times[int(0.9 * len(times))]


def measure(pid, port, viewers, seconds, snapshot):
    selector = open_viewers(port, viewers)
    read_viewers(selector, time.monotonic() + WARM_UP)
    frames0 = [key.data["frames"] for key in selector.get_map().values()]
    cpu0, sys0 = cpu_seconds(pid)
    busy0, own0, switches0 = machine_busy(), own_cpu(), context_switches(pid)
    perf = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p",
                             str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, preexec_fn=vm.die_with_parent)
    read_viewers(selector, time.monotonic() + seconds)
    perf.send_signal(signal.SIGINT)
    cpu1, sys1 = cpu_seconds(pid)
    busy1, own1, switches1 = machine_busy(), own_cpu(), context_switches(pid)
    frames = [key.data["frames"] - f0 for key, f0 in zip(selector.get_map().values(), frames0)]
    _, err = perf.communicate(timeout=WAIT)
    calls = None
    for line in err.splitlines():
        fields = line.split(",")
        if "raw_syscalls:sys_enter" in line and fields[0].isdigit():
            calls = int(fields[0])
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    median, p90 = snapshot_latencies(port, snapshot)
    return {"viewers": viewers, "seconds": seconds, "frames": frames, "cpu": cpu1 - cpu0,
            "system": sys1 - sys0, "machine": (busy1 - busy0) - (own1 - own0),
            "calls": calls, "switches": switches1 - switches0, "snapshot": [median, p90]}


# ---- the table --------------------------------------------------------------------------------

def per_frame(r, camera_fps=30):
    # With no viewer nothing is delivered: per frame of the camera's then.
    delivered = max(r["frames"]) if r["frames"] else camera_fps * r["seconds"]
    return {"fps": (f"{min(r['frames']) / r['seconds']:.1f}-{max(r['frames']) / r['seconds']:.1f}"
                    if r["frames"] else "-"),
            "cpu": 1000 * r["cpu"] / delivered, "machine": 1000 * r["machine"] / delivered,
            "system": 1000 * r["system"] / delivered,
            "calls": r["calls"] / delivered if r["calls"] is not None else None,
            "switches": r["switches"] / delivered}


def fmt(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


def print_rows(name, rows):
    print(f"\n{name}: per delivered frame (with no viewer, per frame of the camera)")
    print("| viewers | fps per viewer | process CPU ms (system) | whole-machine CPU ms |"
          " system calls | context switches | snapshot ms median / p90 |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        p = per_frame(r)
        print(f"| {r['viewers']} | {p['fps']} | {p['cpu']:.2f} ({p['system']:.2f}) |"
              f" {p['machine']:.2f} | {fmt(p['calls'])} | {p['switches']:.1f} |"
              f" {r['snapshot'][0]:.1f} / {r['snapshot'][1]:.1f} |")


def print_ratios(ours, peer, title="lensbox / peer"):
    print(f"\n{title}, per delivered frame")
    print("| viewers | lensbox fps | other fps | whole-guest CPU | process CPU | system calls |"
          " context switches | snapshot p90 |")
    print("|---|---|---|---|---|---|---|---|")
    for a, b in zip(ours, peer):
        pa, pb = per_frame(a), per_frame(b)
        calls = (pa["calls"] / pb["calls"]) if pa["calls"] and pb["calls"] else None
        print(f"| {a['viewers']} | {pa['fps']} | {pb['fps']} |"
              f" {pa['machine'] / pb['machine']:.2f} | {pa['cpu'] / pb['cpu']:.2f} |"
              f" {fmt(calls, 2)} | {pa['switches'] / pb['switches']:.2f} |"
              f" {a['snapshot'][1] / b['snapshot'][1]:.2f} |")


def header(where):
    model = re.search(r"model name\s*:\s*(.*)", open("/proc/cpuinfo").read())
    print(f"# {model.group(1) if model else '?'}, host kernel {os.uname().release}; {where}",
          flush=True)


# ---- on this machine, over USB/IP ------------------------------------------------------------

def start_line(argv, wanted, env=None):
    """Starts argv here and waits for a line that contains `wanted` on its standard output;
    answers the process and that line. The rest of its output is read and dropped."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                         preexec_fn=vm.die_with_parent)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        line = p.stdout.readline().decode(errors="replace")
        if not line:
            break
        if wanted in line:
            threading.Thread(target=lambda: p.stdout.read(), daemon=True).start()
            return p, line.strip()
    p.kill()
    raise AssertionError(f"{argv[0]}: no line with {wanted!r}")


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(WAIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def host(args):
    camsim, line = start_line([args.camsim, "--listen", "127.0.0.1:0", "--fps", "30"],
                              "listening on")
    port = free_port()
    env = dict(os.environ, USBCALLS_REMOTE=line.rsplit(" ", 1)[1])
    try:
        box, _ = start_line([args.lensbox, "/h", "/m", f"/p{port}"], "On-line.", env=env)
        try:
            header(f"camsim 30 fps, MJPEG 320x240, lensbox /h over USB/IP on loopback;"
                   f" window {args.seconds} s")
            rows = [measure(box.pid, port, n, args.seconds, "/snapshot.jpg")
                    for n in args.viewers]
            print_rows("lensbox /h, USB/IP backend", rows)
        finally:
            stop(box)
    finally:
        stop(camsim)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- in the guest -----------------------------------------------------------------------------

def guest(args):
    import guest_test

    class CostRun(guest_test.Run):
        CAMSIM_OPTIONS = ["--fps", "30"]

        def measure_in_guest(self, pid, port, viewers, snapshot):
            argv = ["python3", os.path.abspath(__file__), "--measure", "--pid", str(pid),
                    "--port", str(port), "--viewers", str(viewers), "--seconds",
                    str(args.seconds), "--snapshot", snapshot]
            _, out, _ = self.guest.run(argv, timeout=args.seconds + 10 * WAIT)
            return json.loads(out.strip().splitlines()[-1])

        def peer_window(self, viewers):
            peer = self.guest.spawn(["ustreamer", "--device", "/dev/video0", "--format", "MJPEG",
                                     "--resolution", "320x240", "--encoder", "HW", "--host",
                                     "127.0.0.1", "--port", str(PEER_PORT)], cwd="/tmp")
            self.guest.run(["python3", "-c", WAIT_FOR_PORT, str(PEER_PORT)], timeout=WAIT)
            try:
                return self.measure_in_guest(peer.pid, PEER_PORT, viewers, "/snapshot")
            finally:
                peer.signal(signal.SIGTERM)
                peer.wait_exit(WAIT)

        def lensbox_window(self, viewers, program=None):
            self.args.lensbox = program or lensbox
            box = self.start_lensbox("/h", "/m")
            self.wait_streaming()
            try:
                return self.measure_in_guest(box.pid, guest_test.LENSBOX_PORT, viewers,
                                             "/snapshot.jpg")
            finally:
                self.stop_lensbox()
                self.wait_uvcvideo_bound()

        def profile(self):
            """Where lensbox's time goes with one viewer: perf's samples of the whole guest."""
            box = self.start_lensbox("/h", "/m")
            self.wait_streaming()
            viewer = self.guest.spawn(["python3", os.path.abspath(__file__), "--measure",
                                       "--pid", str(box.pid), "--port",
                                       str(guest_test.LENSBOX_PORT), "--viewers", "1",
                                       "--seconds", str(args.seconds + 10)], cwd="/tmp")
            try:
                data = "/tmp/capture-cost.perf"
                # No build-id scan at the end: over 9p under TCG it outlasts any time-out.
                self.guest.run(["perf", "record", "-q", "-a", "-g", "-N", "-B", "-e", "cpu-clock",
                                "-o", data, "--", "sleep", str(args.seconds)],
                               timeout=args.seconds + 4 * WAIT)
                reports = (["--sort", "comm,dso", "-g", "none"],
                           ["--sort", "comm,sym", "-g", "none"],
                           ["--sort", "sym", "--no-children", "-g", "caller,0.5,callee",
                            "--percent-limit", "4"])
                for report in reports:
                    _, out, _ = self.guest.run(["perf", "report", "-i", data, "--stdio",
                                                "--percent-limit", "1", *report],
                                               timeout=4 * WAIT)
                    print("\n".join(line for line in out.splitlines()
                                    if line and not line.startswith("#")), flush=True)
            finally:
                viewer.wait_exit(args.seconds + 10 * WAIT)
                self.stop_lensbox()

        def all(self):
            self.start()
            g = self.guest
            g.run(["modprobe", "-a", "vhci-hcd", "uvcvideo"], timeout=WAIT)
            g.run(["/lib/systemd/systemd-udevd", "--daemon"], timeout=WAIT)
            g.run(["mount", "-t", "tracefs", "nodev", "/sys/kernel/tracing"], check=False)
            self.attach()
            self.wait_uvcvideo_bound()
            header(f"QEMU guest (TCG, 2 processors), camsim 30 fps MJPEG 320x240 through"
                   f" vhci-hcd; window {args.seconds} s; the peer first, then lensbox, for each"
                   f" viewer count")
            if args.profile:
                self.profile()
                return
            ours, peer, before = [], [], []
            for n in args.viewers:
                peer.append(self.peer_window(n))
                ours.append(self.lensbox_window(n))
                print(f"# {n} viewers: peer {json.dumps(peer[-1])}\n#   lensbox"
                      f" {json.dumps(ours[-1])}", flush=True)
                if args.compare:
                    before.append(self.lensbox_window(n, args.compare))
                    print(f"#   compared {json.dumps(before[-1])}", flush=True)
            print_rows("peer (ustreamer, uvcvideo)", peer)
            print_rows("lensbox /h (libusb)", ours)
            print_ratios(ours, peer)
            if args.compare:
                print_rows(f"compared lensbox {args.compare}", before)
                print_ratios(before, peer, "compared lensbox / peer")
                print_ratios(ours, before, "lensbox / compared lensbox")

    if not os.access("/usr/bin/ustreamer", os.X_OK):
        print("capture_cost: the peer is missing (apt-get install ustreamer)")
        return 77
    args.lensbox = lensbox = os.path.abspath(args.lensbox)
    args.camsim = os.path.abspath(args.camsim)
    if args.compare:
        args.compare = os.path.abspath(args.compare)

    return guest_test.run_checks(lambda workdir: CostRun(args, workdir), "capture cost", False)


# A guest-side wait until a port accepts, without a sleep loop's fixed count.
WAIT_FOR_PORT = """
import socket, sys, time
deadline = time.monotonic() + 60
while True:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.1)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--guest", action="store_true")
    mode.add_argument("--host", action="store_true")
    mode.add_argument("--measure", action="store_true")
    parser.add_argument("--lensbox")
    parser.add_argument("--camsim")
    parser.add_argument("--pid", type=int)
    parser.add_argument("--port", type=int)
    parser.add_argument("--snapshot", default="/snapshot.jpg")
    parser.add_argument("--compare", help="with --guest: a second lensbox (say, the one before a"
                        " change), run after the first in each round")
    parser.add_argument("--profile", action="store_true",
                        help="with --guest: perf's profile of the guest, lensbox, one viewer")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--viewers", default="0,1,20,50")
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(args.pid, args.port, int(args.viewers), args.seconds,
                                 args.snapshot)))
        return 0
    args.viewers = [int(n) for n in args.viewers.split(",")]
    if args.host:
        host(args)
        return 0
    return guest(args)


if __name__ == "__main__":
    sys.exit(main())
