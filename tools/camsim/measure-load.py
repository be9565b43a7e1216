#!/usr/bin/env python3
"""Measures camsim's CPU cost per frame: starts camsim on a free loopback port, imports the
camera, streams one format as a host would (eight transfers of 16 packets in flight on the
largest alternate setting) for a given time, and reads camsim's CPU time from /proc.

  tools/camsim/measure-load.py build/release/tools/camsim/camsim --format mjpeg --fps 60
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import time


def recv_exact(s, n):
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = s.recv_into(view[got:], n - got)
        if k == 0:
            raise EOFError("camsim closed the connection")
        got += k
    return bytes(buf)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("camsim")
    ap.add_argument("--format", choices=["yuyv", "mjpeg"], default="mjpeg")
    ap.add_argument("--fps", type=int, default=60, help="60 uses the committed 60 fps interval")
    ap.add_argument("--seconds", type=float, default=10.0)
    a = ap.parse_args()

    args = [a.camsim, "--listen", "127.0.0.1:0"]
    if a.fps != 60:
        args += ["--fps", str(a.fps)]
    sim = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = sim.stdout.readline()
        port = int(line.rsplit(":", 1)[1])
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(struct.pack(">HHI", 0x0111, 0x8003, 0) + b"1-1".ljust(32, b"\0"))
        assert struct.unpack(">HHI", recv_exact(s, 8))[2] == 0, "import refused"
        recv_exact(s, 312)
        seq = 0

        def control(rt, req, value, index, length, data=b""):
            nonlocal seq
            seq += 1
            din = 1 if rt & 0x80 else 0
            s.sendall(struct.pack(">IIIIIIiiii", 1, seq, 0x10002, din, 0, 0x200 * din, length,
                                  0, 0, 0) + struct.pack("<BBHHH", rt, req, value, index, length)
                      + (b"" if din else data))
            r = recv_exact(s, 48)
            status, actual = struct.unpack(">iI", r[20:28])
            assert status == 0, f"control {req:#x} failed: {status}"
            return recv_exact(s, actual) if din else b""

        control(0x00, 0x09, 1, 0, 0)
        fmt = 1 if a.format == "yuyv" else 2
        control(0x21, 0x01, 0x0100, 1, 26, struct.pack("<HBBI", 0, fmt, 2, 166666) + bytes(18))
        cur = control(0xA1, 0x81, 0x0100, 1, 26)
        control(0x21, 0x01, 0x0200, 1, 26, cur)
        control(0x01, 0x0B, 7, 1, 0)
        npk, size = 16, 3072
        descs = b"".join(struct.pack(">IIII", k * size, size, 0, 0) for k in range(npk))

        def submit():
            nonlocal seq
            seq += 1
            s.sendall(struct.pack(">IIIIIIiiii", 1, seq, 0x10002, 1, 1, 0x202, npk * size, 0,
                                  npk, 1) + bytes(8) + descs)

        for _ in range(8):
            submit()
        frames = 0
        c0, t0 = cpu_seconds(sim.pid), time.monotonic()
        while time.monotonic() - t0 < a.seconds:
            h = recv_exact(s, 48)
            actual, = struct.unpack(">I", h[24:28])
            data = recv_exact(s, actual)
            d = recv_exact(s, 16 * npk)
            at = 0
            for k in range(npk):
                n, = struct.unpack_from(">I", d, 16 * k + 8)
                if n >= 2 and data[at + 1] & 0x02:
                    frames += 1
                at += n
            submit()
        c1, t1 = cpu_seconds(sim.pid), time.monotonic()
        cpu, wall = c1 - c0, t1 - t0
        print(f"{a.format} 320x240: {frames} frames in {wall:.2f} s = {frames / wall:.1f} fps; "
              f"camsim CPU {cpu:.2f} s = {100 * cpu / wall:.1f}% of one core, "
              f"{1000 * cpu / max(frames, 1):.3f} ms per frame")
    finally:
        sim.terminate()
        sim.wait()


if __name__ == "__main__":
    sys.exit(main())
