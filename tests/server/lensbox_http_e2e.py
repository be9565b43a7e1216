#!/usr/bin/python3
"""lensbox /h end to end: the real program against camsim, fetched by real HTTP clients (curl,
wget, Python's urllib and http.client, ffmpeg, headless Chromium) and by hostile ones (a slow
sender, an oversized head, garbage, a thousand idle connections).

Run by CTest as  lensbox_http_e2e.py LENSBOX CAMSIM [TestClass ...].  It builds on the helpers of
lensbox_e2e.py (the child processes, the decoders). Every wait is for an event with a wide time
limit; where the camera's pictures must be told apart, camsim cycles numbered JPEG files, which
an MJPEG camera sends byte for byte.
"""

import base64
import http.client
import io
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from PIL import Image

import lensbox_e2e as base
import socket_activation_e2e
from lensbox_e2e import (Camsim, check_mjpeg_picture, check_yuyv_picture, decode, make_jpegs,
                         mean_luma)

WAIT = base.WAIT
BOUNDARY = b"--lensboxframe"


class HttpLensbox(base.Lensbox):
    def __init__(self, remote, *options, port=0):
        super().__init__(remote, "/h", *options, port=port)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))


def state(lb):
    """The state document, checked to be JSON as its head says."""
    with urllib.request.urlopen(lb.url("/state"), timeout=WAIT) as response:
        assert response.headers["Content-Type"] == "application/json", response.headers
        return json.loads(response.read())


def wait_for(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(0.05)


def connect(port, timeout=WAIT, source="127.0.0.1"):
    """A connection from `source`: any address of 127.0.0.0/8 reaches lensbox on loopback, so
    that one test plays many client addresses."""
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))


def read_until_closed(s):
    chunks = []
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def exchange(port, request):
    """Sends raw bytes and returns everything until the server closes."""
    with connect(port) as s:
        s.sendall(request)
        return read_until_closed(s)


class Reader:
    """Buffered reading from a socket: lines and exact lengths."""

    def __init__(self, s):
        self.s, self.buffer = s, b""

    def _fill(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buffer += chunk

    def until(self, mark):
        while mark not in self.buffer:
            self._fill()
        at = self.buffer.index(mark) + len(mark)
        data, self.buffer = self.buffer[:at], self.buffer[at:]
        return data

    def exactly(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data


def head_fields(head):
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        if line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    return lines[0], fields


class Stream:
    """A /stream client: the response head, then one part after the other."""

    def __init__(self, port, receive_buffer=0, fields=b""):
        self.s = socket.socket()
        if receive_buffer:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.s.settimeout(WAIT)
        self.s.connect(("127.0.0.1", port))
        self.s.sendall(b"GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + b"\r\n")
        self.reader = Reader(self.s)
        self.status, self.fields = head_fields(self.reader.until(b"\r\n\r\n"))

    def part(self):
        head = self.reader.until(b"\r\n\r\n")
        assert head.startswith(BOUNDARY + b"\r\n"), head[:40]
        _, fields = head_fields(b"x\r\n" + head[len(BOUNDARY) + 2:])
        assert fields["content-type"] == "image/jpeg", fields
        picture = self.reader.exactly(int(fields["content-length"]))
        assert self.reader.exactly(2) == b"\r\n"
        return picture

    def close(self):
        self.s.close()


def is_placeholder(picture):
    """lensbox's own encoder writes its comment; camsim's pictures do not carry it."""
    return picture[20:37] == b"\xff\xfe\x00\x0fTev's Lensbox"


def check_placeholder(test, picture, size=(320, 240)):
    """The picture a stream viewer gets while no camera streams: a JPEG of the stream's size
    that djpeg and Pillow decode, dark but for light text in its middle third."""
    image = decode(picture, size).convert("L")
    width, height = size
    pixels = image.load()
    light = [(x, y) for y in range(height) for x in range(width) if pixels[x, y] > 128]
    test.assertGreater(len(light), 0, "no text")
    test.assertLess(len(light), width * height // 10, "not a dark picture")
    xs, ys = [x for x, _ in light], [y for _, y in light]
    test.assertTrue(width // 4 <= min(xs) and max(xs) < width * 3 // 4, (min(xs), max(xs)))
    test.assertTrue(height // 3 <= min(ys) and max(ys) < height * 2 // 3, (min(ys), max(ys)))


def make_noisy_jpegs(directory, count):
    """Distinct JPEG files of noise: large pictures, so that few fit in the socket buffers."""
    paths = []
    for i in range(count):
        path = os.path.join(directory, f"noise{i}.jpg")
        Image.frombytes("RGB", (320, 240), os.urandom(320 * 240 * 3)).save(path, "JPEG",
                                                                           quality=90)
        paths.append(path)
    return paths


class Numbered:
    """camsim with `count` distinct JPEG files, cycled; index() tells which one a picture is."""

    def __init__(self, tmp, count, *options, make=make_jpegs, port=0):
        paths = make(tmp, count)
        self.frames = []
        for path in paths:
            with open(path, "rb") as f:
                self.frames.append(f.read())
        self.cam = Camsim("--formats", "mjpeg", "--frames", ",".join(paths), *options, port=port)

    def index(self, picture):
        return self.frames.index(picture)


# ---- tests ---------------------------------------------------------------------------------

class Clients(unittest.TestCase):
    """Real HTTP clients get pictures, the stream and the page."""

    def test_snapshot_with_every_client(self):
        for formats, check in (("mjpeg", check_mjpeg_picture), ("yuyv", check_yuyv_picture)):
            with self.subTest(formats=formats), Camsim("--formats", formats) as cam, \
                    HttpLensbox(f"127.0.0.1:{cam.port}") as lb, \
                    tempfile.TemporaryDirectory() as tmp:
                lb.wait_online()
                url = lb.url("/snapshot.jpg")
                before = time.time()
                curl = subprocess.run(base.dies_with_test(
                    ["curl", "--silent", "--show-error", "--fail", "--max-time", str(int(WAIT)),
                     "-D", "-", "-o", f"{tmp}/c.jpg", url]),
                    stdout=subprocess.PIPE, timeout=WAIT + 5, check=True)
                status, fields = head_fields(curl.stdout.split(b"\r\n\r\n")[0])
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(fields["content-type"], "image/jpeg")
                self.assertEqual(fields["cache-control"], "no-store")
                # The capture time: a frame completed after the request, before the answer.
                self.assertRegex(fields["x-timestamp"], r"^[0-9]+\.[0-9]{6}$")
                self.assertTrue(before - 0.001 <= float(fields["x-timestamp"]) <= time.time(),
                                (before, fields["x-timestamp"]))
                picture = open(f"{tmp}/c.jpg", "rb").read()
                self.assertEqual(int(fields["content-length"]), len(picture))
                check(self, picture)
                subprocess.run(base.dies_with_test(["wget", "--quiet", "--tries=1",
                                                    f"--timeout={int(WAIT)}", "-O",
                                                    f"{tmp}/w.jpg", url]),
                               timeout=WAIT + 5, check=True)
                check(self, open(f"{tmp}/w.jpg", "rb").read())
                with urllib.request.urlopen(url, timeout=WAIT) as response:
                    self.assertEqual(response.headers["Content-Type"], "image/jpeg")
                    check(self, response.read())
                self.assertEqual(lb.stop(), 0)

    def test_ffmpeg_reads_ten_frames_of_the_stream(self):
        if shutil.which("ffmpeg") is None:
            self.skipTest("ffmpeg is not installed (scripts/setup installs it)")
        with Camsim("--formats", "yuyv") as cam, HttpLensbox(f"127.0.0.1:{cam.port}") as lb, \
                tempfile.TemporaryDirectory() as tmp:
            lb.wait_online()
            subprocess.run(base.dies_with_test(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                                "error", "-i", lb.url("/stream"), "-frames:v",
                                                "10", f"{tmp}/f%02d.png"]),
                           timeout=WAIT * 2, check=True)
            names = sorted(os.listdir(tmp))
            self.assertEqual(len(names), 10)
            for name in names:
                self.assertEqual(Image.open(os.path.join(tmp, name)).size, (320, 240))
            lb.stop()

    def test_chromium_shows_the_camera_picture_on_the_page(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            self.skipTest("chromium is not installed (scripts/setup installs it)")
        # One still picture of eight colour bars, so the screenshot can be held against it.
        colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (255, 0, 255),
                   (0, 255, 255), (255, 255, 255), (0, 0, 0)]
        with tempfile.TemporaryDirectory() as tmp:
            bars = Image.new("RGB", (320, 240))
            for i, colour in enumerate(colours):
                bars.paste(colour, (i * 40, 0, i * 40 + 40, 240))
            bars.save(f"{tmp}/bars.jpg", "JPEG", quality=95)
            with Camsim("--formats", "mjpeg", "--frames", f"{tmp}/bars.jpg") as cam, \
                    HttpLensbox(f"127.0.0.1:{cam.port}") as lb:
                lb.wait_online()
                argv = [chromium, "--headless", "--disable-gpu", "--disable-quic",
                        "--no-first-run", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync",
                        f"--user-data-dir={tmp}/profile", "--hide-scrollbars",
                        "--force-device-scale-factor=1", "--window-size=400,300",
                        f"--screenshot={tmp}/page.png", lb.url("/")]
                if os.geteuid() == 0:
                    argv.insert(1, "--no-sandbox")  # Chromium refuses to run as root otherwise
                subprocess.run(base.dies_with_test(argv), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL,
                               timeout=WAIT * 2, check=True, start_new_session=True)
                shot = Image.open(f"{tmp}/page.png").convert("RGB")
                for i, colour in enumerate(colours):
                    got = shot.getpixel((i * 40 + 20, 120))
                    for g, w in zip(got, colour):
                        self.assertLessEqual(abs(g - w), 40, f"bar {i}: {got} for {colour}")
                lb.stop()

    def test_heads_and_errors(self):
        cases = [  # request, status, what else the answer must hold
            (b"HEAD /snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200,
             {"content-type": "image/jpeg"}),
            (b"HEAD /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
             {"content-type": "multipart/x-mixed-replace; boundary=lensboxframe"}),
            (b"HEAD / HTTP/1.0\r\n\r\n", 200, {"content-type": "text/html; charset=utf-8"}),
            (b"GET /snapshot.jpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, {}),
            (b"POST /snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", 405,
             {"allow": "GET, HEAD"}),
            (b"DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, {"allow": "GET, HEAD"}),
            (b"BREW / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 501, {"connection": "close"}),
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
             {"connection": "close"}),
            (b"HEAD /?action=stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
             {"content-type": "multipart/x-mixed-replace; boundary=lensboxframe"}),
            (b"HEAD /snapshot HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200,
             {"content-type": "image/jpeg"}),
            (b"GET / HTTP/1.1\r\n\r\n", 400, {}),  # HTTP/1.1 without Host
            (b"GET /\r\n\r\n", 400, {}),  # no version: HTTP/0.9 is not spoken
            (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400, {}),  # a TLS hello
            (b"\0" * 100, 400, {}),
            (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, {}),
            (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n", 414, {}),
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Fill: " + b"b" * 70000 + b"\r\n\r\n", 431, {}),
        ]
        with Camsim() as cam, HttpLensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            console = lb.lines()
            for request, status, want in cases:
                with self.subTest(request=request[:40]):
                    answer = exchange(lb.port, request)
                    head, _, body = answer.partition(b"\r\n\r\n")
                    line, fields = head_fields(head)
                    self.assertTrue(line.startswith(f"HTTP/1.1 {status} "), line)
                    for name, value in want.items():
                        self.assertEqual(fields.get(name), value)
                    if request.startswith(b"HEAD"):
                        self.assertEqual(body, b"")
                    elif "content-length" in fields:
                        self.assertEqual(len(body), int(fields["content-length"]))
            self.assertEqual(lb.lines(), console)  # clients' faults cost no message
            lb.stop()

    def test_console_and_port_taken(self):
        # The raw mode's lines, except that the port listens before the camera is looked for;
        # so a taken port ends the program before any camera line.
        with Camsim() as cam, HttpLensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            self.assertEqual(lb.stop(), 0)
            lines = lb.lines()
            self.assertEqual(lines[:9], ["started.", base.ONLINE] + base.YUYV_TRACE +
                             base.MJPEG_TRACE + ["MJPG"] + base.PACKET_LINES)
            self.assertEqual(lines[9:], ["[open isochronous]"] + base.STOPPED)
        holder = socket.socket()
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        with holder, Camsim() as cam, \
                HttpLensbox(f"127.0.0.1:{cam.port}", port=holder.getsockname()[1]) as lb:
            self.assertEqual(lb.proc.wait(WAIT), 6)
            self.assertEqual(lb.stop(), 6)
            self.assertEqual(lb.lines(), ["started.", "bind: Address already in use", "stopped."])

    def test_serves_http_on_a_socket_passed_by_the_service_manager(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        port = listener.getsockname()[1]
        with Camsim() as cam:
            argv = ["/bin/sh", "-c", socket_activation_e2e.ACTIVATE, "sh",
                    str(listener.fileno()), "self", base.LENSBOX, "/h"]
            lb = base.Child(argv, env=dict(os.environ, USBCALLS_REMOTE=f"127.0.0.1:{cam.port}"),
                            pass_fds=(listener.fileno(),))
            try:
                lb.wait_until(lambda raw: b"[open isochronous]\r\n" in raw, "the stream")
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/snapshot.jpg",
                                            timeout=WAIT) as response:
                    check_mjpeg_picture(self, response.read())
                self.assertEqual(lb.stop(), 0)
            finally:
                if lb.alive():
                    lb.stop(signal.SIGKILL)

    def test_state_page_tells_the_camera_its_frames_and_its_clients(self):
        with Camsim("--formats", "mjpeg", "--fps", "10") as cam, \
                HttpLensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            stream = Stream(lb.port)
            check_mjpeg_picture(self, stream.part())
            wait_for(lambda: state(lb)["measured_fps"] > 0, "a measured frame rate")
            first = state(lb)
            camera = first["camera"]
            self.assertEqual(camera["vendor_product"], "1209:0001")  # camsim's
            self.assertEqual((camera["format"], camera["width"], camera["height"]),
                             ("MJPG", 320, 240))
            self.assertGreater(camera["frame_interval_100ns"], 0)
            self.assertEqual(set(first["frames_dropped"]),
                             {"damaged", "header_length", "missing_app0", "frame_layout",
                              "ring_full"})
            self.assertLessEqual(first["measured_fps"], 15)  # camsim sends at most 10
            self.assertGreaterEqual(first["newest_frame_age_ms"], 0)
            self.assertEqual(first["stream_clients"], 1)
            self.assertEqual(first["snapshot_clients"], 0)
            self.assertEqual(first["outages"], 0)
            self.assertGreaterEqual(first["uptime_seconds"], 0)
            wait_for(lambda: state(lb)["frames_captured"] > first["frames_captured"],
                     "more frames captured")
            stream.close()
            wait_for(lambda: state(lb)["stream_clients"] == 0, "the stream client gone")
            self.assertEqual(lb.stop(), 0)

    def test_keep_alive_and_close(self):
        with Camsim() as cam, HttpLensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            # HTTP/1.1: three requests on one connection.
            connection = http.client.HTTPConnection("127.0.0.1", lb.port, timeout=WAIT)
            for path, kind in (("/snapshot.jpg", "image/jpeg"), ("/", "text/html"),
                               ("/snapshot.jpg", "image/jpeg")):
                connection.request("GET", path)
                response = connection.getresponse()
                self.assertEqual(response.status, 200)
                self.assertTrue(response.headers["Content-Type"].startswith(kind))
                self.assertEqual(response.headers["Connection"], "keep-alive")
                body = response.read()
                if kind == "image/jpeg":
                    check_mjpeg_picture(self, body)
            connection.close()
            # HTTP/1.0 without keep-alive, and HTTP/1.1 asking to close: the server closes.
            for request in (b"GET /snapshot.jpg HTTP/1.0\r\n\r\n",
                            b"GET /snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"):
                with self.subTest(request=request):
                    head, _, body = exchange(lb.port, request).partition(b"\r\n\r\n")
                    _, fields = head_fields(head)
                    self.assertEqual(fields["connection"], "close")
                    self.assertEqual(len(body), int(fields["content-length"]))
                    check_mjpeg_picture(self, body)
            # Two requests sent at once are answered in order.
            answer = exchange(lb.port, b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                       b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"))
            self.assertIn(b"\r\n\r\nHTTP/1.1 404 Not Found\r\n", answer)
            lb.stop()


class Pictures(unittest.TestCase):
    """Fresh snapshots, and a stream that follows the camera and skips for a slow client."""

    def test_each_snapshot_is_a_frame_made_after_its_request(self):
        with tempfile.TemporaryDirectory() as tmp:
            numbered = Numbered(tmp, 7, "--fps", "10")
            with numbered.cam, HttpLensbox(f"127.0.0.1:{numbered.cam.port}") as lb:
                lb.wait_online()
                seen = []
                for pause in (0, 0, 0, 1.0, 0, 0.35):
                    time.sleep(pause)  # the pause is the scene: no result depends on its length
                    with urllib.request.urlopen(lb.url("/snapshot.jpg"), timeout=WAIT) as r:
                        seen.append(numbered.index(r.read()))
                # Each request waits for a frame completed after it, so no two in a row share one.
                for a, b in zip(seen, seen[1:]):
                    self.assertNotEqual(a, b, seen)
                lb.stop()

    def test_stream_follows_the_camera_frame_by_frame(self):
        with tempfile.TemporaryDirectory() as tmp:
            numbered = Numbered(tmp, 9, "--fps", "8")
            with numbered.cam, HttpLensbox(f"127.0.0.1:{numbered.cam.port}") as lb:
                lb.wait_online()
                stream = Stream(lb.port)
                self.assertEqual(stream.status, "HTTP/1.1 200 OK")
                self.assertEqual(stream.fields["content-type"],
                                 "multipart/x-mixed-replace; boundary=lensboxframe")
                indices = [numbered.index(stream.part()) for _ in range(12)]
                steps = [(b - a) % 9 for a, b in zip(indices, indices[1:])]
                # Never the same frame twice, never back: every step goes forward in the cycle.
                self.assertTrue(all(1 <= s <= 4 for s in steps), indices)
                # A client that keeps up gets most frames one after the other.
                self.assertGreaterEqual(steps.count(1), len(steps) // 2, indices)
                stream.close()
                lb.stop()

    def test_1280x720_mjpeg_is_streamed_as_it_came_and_the_page_shows_it_at_its_size(self):
        with tempfile.TemporaryDirectory() as tmp:
            # Noise: frames larger than a 320x240 YUYV frame.
            paths = make_jpegs(tmp, 3, size=(1280, 720), noise=True)
            frames = [base.read_file(p) for p in paths]
            self.assertGreater(min(len(f) for f in frames), 320 * 240 * 2)
            with Camsim("--sizes", "320x240,1280x720", "--frames", ",".join(paths)) as cam, \
                    HttpLensbox(f"127.0.0.1:{cam.port}", "/m", "--size=1280x720") as lb:
                lb.wait_online()
                with urllib.request.urlopen(lb.url("/"), timeout=WAIT) as response:
                    page = response.read().decode()
                self.assertIn('width="1280" height="720"', page)
                self.assertIn("width:1280px;height:720px", page)
                stream = Stream(lb.port)
                for _ in range(4):
                    self.assertIn(stream.part(), frames)
                stream.close()
                with urllib.request.urlopen(lb.url("/snapshot.jpg"), timeout=WAIT) as response:
                    self.assertIn(response.read(), frames)
                self.assertEqual(lb.stop(), 0)

    def test_640x480_yuyv_is_encoded_at_its_size_in_stream_and_snapshot(self):
        with tempfile.TemporaryDirectory() as tmp:
            frame, source = base.yuyv_source(640, 480)
            path = os.path.join(tmp, "source.640x480.yuyv")
            with open(path, "wb") as f:
                f.write(frame)
            with Camsim("--formats", "yuyv", "--sizes", "320x240,640x480",
                        "--frames", path) as cam, \
                    HttpLensbox(f"127.0.0.1:{cam.port}", "/s640x480") as lb:
                lb.wait_online()
                with urllib.request.urlopen(lb.url("/"), timeout=WAIT) as response:
                    self.assertIn('width="640" height="480"', response.read().decode())
                stream = Stream(lb.port)
                pictures = {"stream": stream.part()}
                stream.close()
                with urllib.request.urlopen(lb.url("/snapshot.jpg"), timeout=WAIT) as response:
                    pictures["snapshot"] = response.read()
                for where, picture in pictures.items():
                    check_yuyv_picture(self, picture, (640, 480))
                    for decoder, image in base.decoded_by_both(picture).items():
                        self.assertGreaterEqual(base.psnr(image, source), 35.0, (where, decoder))
                self.assertEqual(lb.stop(), 0)

    def test_a_stalled_stream_client_skips_to_the_newest_frame(self):
        with tempfile.TemporaryDirectory() as tmp:
            numbered = Numbered(tmp, 40, "--fps", "10", make=make_noisy_jpegs)
            with numbered.cam, HttpLensbox(f"127.0.0.1:{numbered.cam.port}") as lb:
                lb.wait_online()
                slow = Stream(lb.port, receive_buffer=4096)
                brisk = Stream(lb.port)
                first = numbered.index(slow.part())
                # While the slow client reads nothing, the brisk one gets fifteen new frames.
                brisk_seen = [numbered.index(brisk.part()) for _ in range(15)]
                self.assertEqual(len(set(brisk_seen)), 15, brisk_seen)
                # The slow one resumes. A queue would now hand it the frames after `first` one
                # by one; it gets what was in flight in the socket buffers, and then the newest,
                # at or after the last one the brisk client saw.
                after = [numbered.index(slow.part()) for _ in range(8)]
                self.assertLessEqual((after[-1] - brisk_seen[-1]) % 40, 15,
                                     (first, brisk_seen, after))
                slow.close()
                brisk.close()
                lb.stop()

    def test_sixty_four_clients_at_once_streams_and_snapshots_mixed(self):
        with tempfile.TemporaryDirectory() as tmp:
            numbered = Numbered(tmp, 9, "--fps", "30")
            # All from one address: more than its default share of 32.
            with numbered.cam, HttpLensbox(f"127.0.0.1:{numbered.cam.port}", "/l64") as lb:
                lb.wait_online()
                streams = [Stream(lb.port) for _ in range(40)]  # all open before any reads
                errors, snapshots, lock = [], [], threading.Lock()

                def snapshot():
                    try:
                        with urllib.request.urlopen(lb.url("/snapshot.jpg"), timeout=WAIT) as r:
                            picture = r.read()
                        with lock:
                            snapshots.append(numbered.index(picture))
                    except Exception as e:  # noqa: BLE001 - reported below
                        with lock:
                            errors.append(repr(e))

                takers = [threading.Thread(target=snapshot) for _ in range(24)]
                for t in takers:
                    t.start()
                # Every stream client gets whole pictures of the camera (index() knows each).
                for stream in streams:
                    for _ in range(3):
                        numbered.index(stream.part())
                for t in takers:
                    t.join(WAIT)
                self.assertEqual(errors, [])
                self.assertEqual(len(snapshots), 24)
                for stream in streams:
                    stream.close()
                self.assertEqual(lb.stop(), 0)

    def test_no_frames_gives_503_quickly_and_the_stream_shows_the_placeholder(self):
        # camsim stops completing transfers after 300 frames: no frame comes any more.
        with Camsim("--formats", "mjpeg", "--fault-stall=300") as cam, \
                HttpLensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            check_mjpeg_picture(self, urllib.request.urlopen(lb.url("/snapshot.jpg"),
                                                              timeout=WAIT).read())

            def status(path):
                try:
                    with urllib.request.urlopen(lb.url(path), timeout=WAIT) as r:
                        return r.status
                except urllib.error.HTTPError as e:
                    return e.code

            wait_for(lambda: status("/snapshot.jpg") == 503, "503 for the snapshot")
            # The stream ends 5 s after its last frame and camsim streams again when lensbox
            # opens it anew, up to its next stall: camera frames and placeholders take turns.
            stream = Stream(lb.port)
            self.assertEqual(stream.status, "HTTP/1.1 200 OK")
            placeholders = []
            while len(placeholders) < 2:
                part = stream.part()
                if is_placeholder(part):
                    placeholders.append(part)
            check_placeholder(self, placeholders[0])
            self.assertEqual(placeholders[1], placeholders[0], "the placeholder is made once")
            stream.close()
            self.assertEqual(status("/"), 200)  # the page does not need the camera
            lb.stop()

    def test_before_any_camera_the_port_serves_and_the_stream_goes_live_when_one_comes(self):
        # lensbox looks for its camera on a port where camsim starts only later.
        camera_port = base.free_port()
        for options, size in (((), (320, 240)), (("--size", "640x480"), (640, 480))):
            with self.subTest(options=options), \
                    HttpLensbox(f"127.0.0.1:{camera_port}", *options) as lb:
                lb.wait_line(base.ONLINE)
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    urllib.request.urlopen(lb.url("/snapshot.jpg"), timeout=WAIT)
                self.assertEqual(refused.exception.code, 503)
                self.assertEqual(refused.exception.headers["Retry-After"], "1")
                stream = Stream(lb.port)
                placeholder = stream.part()
                check_placeholder(self, placeholder, size)
                self.assertEqual(stream.part(), placeholder)
                with tempfile.TemporaryDirectory() as tmp:
                    frames = Numbered(tmp, 2, port=camera_port,
                                      make=lambda d, n: make_jpegs(d, n, size=size))
                    with frames.cam:
                        lb.wait_line("[open isochronous]")
                        while True:  # placeholders until the first frame of the camera
                            part = stream.part()
                            if part != placeholder:
                                break
                        frames.index(part)
                        for _ in range(3):
                            frames.index(stream.part())
                        stream.close()
                        self.assertEqual(lb.stop(), 0)


class Recovery(unittest.TestCase):
    """The camera lost and back: snapshots get 503 while it is away and stream viewers the
    placeholder, from the moment the loss is reported; after it only frames of the new stream,
    on connections made before the outage too."""

    def test_camera_killed_and_restarted(self):
        with tempfile.TemporaryDirectory() as tmp:
            old_frames, new_frames = [], []
            for frames, first in ((old_frames, 0), (new_frames, 5)):
                for path in make_jpegs(tmp, 2, first=first):
                    with open(path, "rb") as f:
                        frames.append(f.read())
            cam = Camsim("--frames", ",".join(os.path.join(tmp, f"frame{i}.jpg")
                                                for i in (0, 1)))
            port = cam.port
            with HttpLensbox(f"127.0.0.1:{port}") as lb:
                lb.wait_online()
                stream = Stream(lb.port)
                seen, lock = [], threading.Lock()

                def read_parts():
                    try:
                        while True:
                            part = stream.part()
                            with lock:
                                seen.append(part)
                    except (EOFError, OSError):
                        return

                reader = threading.Thread(target=read_parts)
                reader.start()
                self.assertIn(urllib.request.urlopen(lb.url("/snapshot.jpg"),
                                                     timeout=WAIT).read(), old_frames)
                self.assertEqual(state(lb)["camera"]["vendor_product"], "1209:0001")
                cam.stop(signal.SIGKILL)
                lb.wait_line("obtain thread error.")
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    urllib.request.urlopen(lb.url("/snapshot.jpg"), timeout=WAIT)
                self.assertEqual(refused.exception.code, 503)
                late = Stream(lb.port)  # a viewer that comes during the outage
                self.assertEqual(late.status, "HTTP/1.1 200 OK")
                placeholder = late.part()
                check_placeholder(self, placeholder)
                lost = state(lb)
                self.assertIsNone(lost["camera"])
                self.assertEqual(lost["outages"], 1)
                deadline = time.monotonic() + WAIT
                while True:  # the killed camsim's port may linger for a moment
                    try:
                        cam = Camsim("--frames", ",".join(
                            os.path.join(tmp, f"frame{i}.jpg") for i in (5, 6)), port=port)
                        break
                    except AssertionError:
                        if time.monotonic() > deadline:
                            raise
                with cam:
                    lb.wait_until(lambda raw: raw.count(b"[open isochronous]\r\n") >= 2,
                                  "the second stream")
                    for _ in range(3):
                        self.assertIn(urllib.request.urlopen(lb.url("/snapshot.jpg"),
                                                             timeout=WAIT).read(), new_frames)
                    self.assertEqual(state(lb)["camera"]["format"], "MJPG")

                    def new_part_seen():
                        with lock:
                            return any(p in new_frames for p in seen)

                    wait_for(new_part_seen, "a new frame on the stream opened before")
                    while True:
                        part = late.part()
                        if part != placeholder:
                            break
                    self.assertIn(part, new_frames, "the late viewer's first picture")
                    late.close()
                    stream.s.shutdown(socket.SHUT_RDWR)
                    reader.join(WAIT)
                    stream.close()
                    # Old frames, then the placeholder (the same picture each time) through the
                    # outage, then new frames only.
                    first_placeholder = seen.index(placeholder)
                    first_new = next(i for i, p in enumerate(seen) if p in new_frames)
                    self.assertTrue(all(p in old_frames for p in seen[:first_placeholder]))
                    self.assertTrue(all(p == placeholder
                                        for p in seen[first_placeholder:first_new]))
                    self.assertTrue(all(p in new_frames for p in seen[first_new:]))
                    self.assertEqual(lb.stop(), 0)


def curl(*arguments):
    """curl's status code and response head for one request; the body goes to `-o` if given."""
    output = [] if "-o" in arguments else ["-o", "/dev/null"]
    run = subprocess.run(base.dies_with_test(
        ["curl", "--silent", "--show-error", "--max-time", str(int(WAIT)), "-D", "-", *output,
         *arguments]), stdout=subprocess.PIPE, timeout=WAIT + 5, check=True)
    status, fields = head_fields(run.stdout.split(b"\r\n\r\n")[0])
    return int(status.split()[1]), fields


class Access(unittest.TestCase):
    """A credentials file made by mkpasswd: curl --user gets pictures with the right password
    only, the password appears nowhere in lensbox's output, a rebound name gets 421."""

    def test_basic_authentication_with_mkpasswd_hash(self):
        password = "c0rrect horse"
        with tempfile.TemporaryDirectory() as tmp:
            # The password on mkpasswd's standard input, not on its command line: yescrypt,
            # mkpasswd's default.
            made = subprocess.run(["mkpasswd", "--stdin"], input=password.encode(),
                                  stdout=subprocess.PIPE, check=True, timeout=WAIT)
            hashed = made.stdout.decode().strip()
            self.assertTrue(hashed.startswith("$y$"), hashed)
            users = os.path.join(tmp, "users")
            with open(users, "w") as f:
                f.write(f"# lensbox users\nviewer:{hashed}\n")
            with Camsim("--formats", "mjpeg") as cam, \
                    HttpLensbox(f"127.0.0.1:{cam.port}", "--credentials", users) as lb:
                lb.wait_online()
                url = lb.url("/snapshot.jpg")
                status, fields = curl(url)
                self.assertEqual(status, 401)
                self.assertEqual(fields["www-authenticate"], 'Basic realm="lensbox", charset="UTF-8"')
                status, fields = curl("--user", f"viewer:{password}", "-o", f"{tmp}/p.jpg", url)
                self.assertEqual(status, 200)
                check_mjpeg_picture(self, open(f"{tmp}/p.jpg", "rb").read())
                for wrong in (f"viewer:{password}x", f"admin:{password}", "viewer:"):
                    with self.subTest(credentials=wrong):
                        self.assertEqual(curl("--user", wrong, url)[0], 401)
                # A page of another site, its name pointed at this machine, with the password
                # that the browser holds for it.
                status, _ = curl("--user", f"viewer:{password}", "-H",
                                 f"Host: attacker.example:{lb.port}", url)
                self.assertEqual(status, 421)
                # The stream, as a viewer that sends its credentials with the request.
                token = base64.b64encode(f"viewer:{password}".encode())
                stream = Stream(lb.port, fields=b"Authorization: Basic " + token + b"\r\n")
                self.assertEqual(stream.status, "HTTP/1.1 200 OK")
                check_mjpeg_picture(self, stream.part())
                check_mjpeg_picture(self, stream.part())
                stream.close()
                self.assertEqual(lb.stop(), 0)
                output = b"".join(lb.raw)
                self.assertNotIn(password.encode(), output)
                self.assertNotIn(hashed.encode(), output)
def descriptors_for_a_thousand(test):
    """This process's descriptor limit raised for a thousand connections and some more."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 1200:
        test.skipTest(f"the descriptor limit ({hard}) is below 1,200")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1200), hard))


def outbound_address():
    """This machine's address on its network (not loopback), or None: a client from there is
    not on a loopback address. No packet is sent."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))
        except OSError:
            return None
        address = s.getsockname()[0]
    return None if address.startswith("127.") else address


def post_form(port, form, host="127.0.0.1", fields=b""):
    """POST /controls with an urlencoded form: the status and the body."""
    body = form.encode()
    request = (b"POST /controls HTTP/1.1\r\nHost: " + f"{host}:{port}".encode() +
               b"\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               str(len(body)).encode() + b"\r\n" + fields + b"\r\n" + body)
    with socket.create_connection((host, port), timeout=WAIT) as s:
        s.sendall(request)
        answer = read_until_closed(s)
    head, _, text = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), text.decode()


class Controls(unittest.TestCase):
    """GET and POST /controls against camsim's controls: the JSON, a form that brightens the
    picture, bad pairs named, a control the camera refuses, and who may change them."""

    def test_get_and_post_change_the_picture_and_bad_pairs_are_named(self):
        with Camsim("--formats", "yuyv", "--fault-control-stall=hue") as cam, \
                HttpLensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            with urllib.request.urlopen(lb.url("/controls"), timeout=WAIT) as r:
                self.assertEqual(r.headers["Content-Type"], "application/json")
                controls = {c["name"]: c for c in json.load(r)}
            self.assertEqual(controls["brightness"],
                             {"name": "brightness", "min": -64, "max": 64, "step": 1,
                              "default": 0, "value": 0})
            self.assertEqual(controls["auto_exposure"]["menu"],
                             [{"value": 1, "name": "Manual Mode"},
                              {"value": 3, "name": "Aperture Priority Mode"}])
            self.assertNotIn("hue", controls, "a control the camera refuses is left out")
            with urllib.request.urlopen(lb.url("/snapshot.jpg"), timeout=WAIT) as r:
                neutral = mean_luma(r.read())

            for form, status, text in [
                    ("brightness=40&contrast=50", 204, ""),
                    ("brightness=20&contrast=101", 400, "contrast=101: out of range 0..100\n"),
                    ("hue=1", 400, "hue: the camera refused its requests (code 4006)\n"),
                    ("iris=1", 400, "iris=1: no such control\n")]:
                with self.subTest(form=form):
                    self.assertEqual(post_form(lb.port, form), (status, text))
            with urllib.request.urlopen(lb.url("/controls"), timeout=WAIT) as r:
                values = {c["name"]: c["value"] for c in json.load(r)}
            self.assertEqual(values["brightness"], 40, "the refused form set nothing")
            # /state lists the values last read or set, the refused control not among them
            known = state(lb)["controls"]
            self.assertEqual((known["brightness"], known["contrast"]), (40, 50))
            self.assertNotIn("hue", known)
            status, fields = curl("-X", "PUT", "-d", "brightness=1", lb.url("/controls"))
            self.assertEqual((status, fields["allow"]), (405, "GET, HEAD, POST"))
            # A snapshot is made from a frame after its request: the camera's brighter one.
            with urllib.request.urlopen(lb.url("/snapshot.jpg"), timeout=WAIT) as r:
                self.assertGreater(mean_luma(r.read()), neutral + 25)
            self.assertEqual(lb.stop(), 0)

    def test_who_may_change_them(self):
        with tempfile.TemporaryDirectory() as tmp, Camsim("--formats", "mjpeg") as cam:
            with HttpLensbox(f"127.0.0.1:{cam.port}") as lb:
                lb.wait_online()
                self.assertEqual(post_form(lb.port, "brightness=1")[0], 204, "from loopback")
                # A page of another site that makes the browser post the form.
                self.assertEqual(post_form(lb.port, "brightness=2",
                                           fields=b"Origin: http://attacker.example\r\n")[0], 403)
                own = f"Origin: http://127.0.0.1:{lb.port}\r\n".encode()
                self.assertEqual(post_form(lb.port, "brightness=3", fields=own)[0], 204)
                address = outbound_address()
                if address is not None:
                    self.assertEqual(post_form(lb.port, "brightness=4", host=address)[0], 403)
                    with urllib.request.urlopen(f"http://{address}:{lb.port}/controls",
                                                timeout=WAIT) as r:
                        self.assertEqual(r.status, 200, "reading them is not a change")
                self.assertEqual(lb.stop(), 0)
            made = subprocess.run(["mkpasswd", "--method=bcrypt", "--stdin"], input=b"secret",
                                  stdout=subprocess.PIPE, check=True, timeout=WAIT)
            users = os.path.join(tmp, "users")
            with open(users, "w") as f:
                f.write(f"viewer:{made.stdout.decode().strip()}\n")
            with HttpLensbox(f"127.0.0.1:{cam.port}", "--credentials", users) as lb:
                lb.wait_online()
                token = b"Authorization: Basic " + base64.b64encode(b"viewer:secret") + b"\r\n"
                self.assertEqual(post_form(lb.port, "brightness=5")[0], 401)
                self.assertEqual(post_form(lb.port, "brightness=5", fields=token)[0], 204)
                if address is not None:
                    self.assertEqual(post_form(lb.port, "brightness=6", host=address,
                                               fields=token)[0], 204,
                                     "a user of the file, from anywhere")
                self.assertEqual(lb.stop(), 0)

    def test_the_page_has_a_row_per_control(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            self.skipTest("chromium is not installed (scripts/setup installs it)")
        with tempfile.TemporaryDirectory() as tmp, Camsim("--formats", "mjpeg") as cam, \
                HttpLensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            # The DOM once the page's script has fetched /controls and made its rows (the
            # virtual time budget lets the fetch finish before the dump).
            argv = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", f"--user-data-dir={tmp}/profile",
                    "--virtual-time-budget=10000", "--dump-dom", lb.url("/")]
            if os.geteuid() == 0:
                argv.insert(1, "--no-sandbox")
            dom = subprocess.run(base.dies_with_test(argv), stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, timeout=WAIT * 2, check=True,
                                 start_new_session=True).stdout.decode()
            for tag, name, attributes in (
                    ("input", "brightness", ['type="range"', 'min="-64"', 'max="64"']),
                    ("input", "white_balance_automatic", ['type="checkbox"']),
                    ("select", "auto_exposure", [])):
                with self.subTest(control=name):
                    element = re.search(f'<{tag}[^>]*name="{name}"[^>]*>', dom)
                    self.assertIsNotNone(element, dom[-2000:])
                    for attribute in attributes:
                        self.assertIn(attribute, element.group(0))
            lb.stop()


class Hostile(unittest.TestCase):
    """Clients that misbehave hold nothing but their own connection, and every connection is
    freed."""

    def test_slow_sender_is_timed_out_while_others_are_served(self):
        with Camsim() as cam, HttpLensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            before = lb.descriptors()
            slow = connect(lb.port)
            slow.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            stop = threading.Event()

            def trickle():  # one byte a second, a header that never ends
                while not stop.wait(1.0):
                    try:
                        slow.sendall(b"X")
                    except OSError:
                        return

            sender = threading.Thread(target=trickle)
            sender.start()
            try:
                for _ in range(3):
                    check_mjpeg_picture(self, urllib.request.urlopen(lb.url("/snapshot.jpg"),
                                                                      timeout=WAIT).read())
                answer = read_until_closed(slow)  # the read time-out ends it
                self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer[:40])
            finally:
                stop.set()
                sender.join()
                slow.close()
            wait_for(lambda: lb.descriptors() == before, "descriptors back")
            lb.stop()

    def test_a_thousand_idle_connections_and_garbage(self):
        descriptors_for_a_thousand(self)
        with Camsim() as cam, HttpLensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            before = lb.descriptors()
            # From 32 addresses, 32 each at most: each within its share.
            idle = [connect(lb.port, source=f"127.0.1.{k // 32}") for k in range(1000)]
            try:
                wait_for(lambda: lb.descriptors() >= before + 1000, "1,000 connections held")
                # The service is still there for others, also for the stream, while garbage
                # comes in too.
                for _ in range(3):
                    check_mjpeg_picture(self, urllib.request.urlopen(lb.url("/snapshot.jpg"),
                                                                      timeout=WAIT).read())
                garbage = exchange(lb.port, bytes(range(256)) * 64)
                self.assertTrue(garbage.startswith(b"HTTP/1.1 400 "), garbage[:40])
                stream = Stream(lb.port)
                check_mjpeg_picture(self, stream.part())
                stream.close()
            finally:
                for s in idle:
                    s.close()
            wait_for(lambda: lb.descriptors() == before, "descriptors back")
            self.assertTrue(lb.alive())
            self.assertEqual(lb.stop(), 0)
            self.assertEqual(lb.lines()[-2:], base.STOPPED)

    def test_one_peer_with_a_thousand_idle_sockets_locks_nobody_out(self):
        """One address holds its share of 32 connections; each further one gets a whole 503
        at once and a close, so the cap is never reached and other clients are served."""
        descriptors_for_a_thousand(self)
        with Camsim() as cam, HttpLensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            idle = [connect(lb.port, source="127.0.0.9") for _ in range(1000)]
            try:
                for _ in range(3):
                    with urllib.request.urlopen(lb.url("/snapshot.jpg"), timeout=WAIT) as r:
                        check_mjpeg_picture(self, r.read())
                answers = []
                for s in idle:
                    s.settimeout(0.5)  # the 32 held ones answer nothing; the others at once
                    try:
                        answers.append(read_until_closed(s))
                    except TimeoutError:
                        answers.append(None)
                refused = [a for a in answers if a is not None and a.startswith(b"HTTP/1.1 503 ")]
                held = answers.count(None)
                # A held connection on which no request begins is closed after 10 s without an
                # answer; none of them is refused.
                late = [a for a in answers if a == b""]
                self.assertEqual(len(refused), 1000 - 32, set(a[:20] for a in answers if a))
                self.assertEqual(held + len(late), 32)
            finally:
                for s in idle:
                    s.close()
            self.assertEqual(lb.stop(), 0)

    def test_a_descriptor_limit_it_cannot_raise_is_said(self):
        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

        with Camsim() as cam:
            proc = subprocess.Popen(
                base.dies_with_test([base.LENSBOX, "/h", f"/p{base.free_port()}"]),
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=low_limit,
                env=dict(os.environ, USBCALLS_REMOTE=f"127.0.0.1:{cam.port}"))
            try:
                line = proc.stderr.readline().decode()
                self.assertEqual(
                    line, "lensbox: cannot raise the descriptor limit from 256 to 1152 (its hard "
                    "limit is 256): at most about 192 connections at once; raise LimitNOFILE= "
                    "or ulimit -n\n")
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(WAIT), 0)
                proc.stderr.close()


if __name__ == "__main__":
    base.LENSBOX, base.CAMSIM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
