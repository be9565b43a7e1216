#!/usr/bin/python3
"""lensbox end to end: the real program against camsim on free loopback ports, fetched by real
clients (nc, curl --http0.9, Python sockets) and checked by real decoders (djpeg, Pillow).

Run by CTest as  lensbox_e2e.py LENSBOX CAMSIM [TestClass ...].  Every wait is for an event (a
console line, a listening port, a connection, the end of a picture) with a wide time limit; the
load test alone paces its clients.
"""

import hashlib
import io
import math
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

from PIL import Image, ImageChops, ImageStat

LENSBOX = CAMSIM = None
WAIT = 60.0  # seconds: a loaded two-core machine under a sanitizer
ONLINE = "On-line. Use Ctrl+Break to end."

# The trace of the descriptor walk for camsim's built-in camera (yuyv,mjpeg): the uncompressed
# format (index 1, subtype 04) and its 320x240 frame (index 2, subtype 05), the MJPEG format
# (index 2, subtype 06) and its 320x240 frame (index 2, subtype 07); alternate setting 7 with
# wMaxPacketSize 0x1400 gives 3,072 bytes a packet and 16 packets a buffer.
YUYV_TRACE = ["[0104241B]", "[0205242A]"]
MJPEG_TRACE = ["[0206240B]", "[0207242A]"]
PACKET_LINES = ["[00000C00]", "[00000010]"]
STOPPED = ["[close isochronous]", "stopped."]

# Small reports that cameras and damaged reports have shown, as annotated hex.
ODD_DESCRIPTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "fixtures",
                               "odd-descriptors")


def free_port():
    """A port nobody listens on, chosen below the kernel's ephemeral range: a port from that
    range (what binding port 0 gives) may be taken by any outgoing connection, lensbox's own to
    camsim included, before lensbox binds it ("bind: Address already in use")."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_low = int(f.read().split()[0])
    if ephemeral_low > 12000:
        pick = random.SystemRandom()
        for _ in range(1000):
            port = pick.randrange(10000, ephemeral_low)
            if port_is_free(port):
                return port
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def port_is_free(port):
    """Whether lensbox could listen on `port` (it binds with SO_REUSEADDR too)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
            s.listen(1)
            return True
        except OSError:
            return False


def port_is_listening(port):
    """Whether a connection to `port` on loopback is accepted (refused: nobody listens)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT):
            return True
    except (ConnectionRefusedError, ConnectionResetError):
        # Reset: the listener was closed with this connection still in its queue.
        return False


def dies_with_test(argv):
    """argv run so that the kernel kills the program when this script ends, however it ends (a
    CTest time-out kills it outright): setpriv sets the parent-death signal, then runs it."""
    return ["/usr/bin/setpriv", "--pdeathsig", "KILL", "--", *argv]


class Child:
    """A child process whose standard output is collected line by line, as raw bytes. Start it
    from the main thread: it dies with the thread that started it."""

    def __init__(self, argv, env=None, pass_fds=(), stderr=None):
        self.argv = argv
        self.proc = subprocess.Popen(dies_with_test(argv), stdout=subprocess.PIPE, env=env,
                                     pass_fds=pass_fds, stderr=stderr)
        self.raw = []
        self.cond = threading.Condition()
        self.closed = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.raw.append(line)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_until(self, predicate, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.raw):
                left = deadline - time.monotonic()
                if left <= 0 or (self.closed and not predicate(self.raw)):
                    raise AssertionError(
                        f"{os.path.basename(self.argv[0])}: no {what}; output so far: {self.raw!r}")
                self.cond.wait(left)

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGINT):
        if self.alive():
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.reader.join(WAIT)
        self.proc.stdout.close()
        return rc


class Camsim(Child):
    def __init__(self, *options, port=0):
        super().__init__([CAMSIM, "--listen", f"127.0.0.1:{port}", *options])
        self.wait_until(lambda raw: any(b"listening on" in l for l in raw), "listening line")
        line = next(l for l in self.raw if b"listening on" in l)
        self.port = int(line.rsplit(b":", 1)[1])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop(signal.SIGTERM)


class Lensbox(Child):
    """lensbox with USBCALLS_REMOTE pointed at `remote`; /p with a free port unless `port` is
    given as None (then the options say where it listens)."""

    def __init__(self, remote, *options, port=0, stderr=None):
        self.port = free_port() if port == 0 else port
        argv = [LENSBOX] + ([f"/p{self.port}"] if port is not None else []) + list(options)
        env = dict(os.environ, USBCALLS_REMOTE=remote)
        super().__init__(argv, env=env, stderr=stderr)

    def lines(self):
        with self.cond:
            raw = list(self.raw)
        for line in raw:
            assert line.endswith(b"\r\n") and b"\r" not in line[:-2], f"not one CR LF line: {line!r}"
        return [l[:-2].decode("latin-1") for l in raw]

    def wait_line(self, text, timeout=WAIT):
        want = text.encode() + b"\r\n"
        self.wait_until(lambda raw: want in raw, repr(text), timeout)

    def wait_online(self):
        self.wait_line(ONLINE)
        self.wait_line("[open isochronous]")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.alive():
            self.stop(signal.SIGKILL)


# ---- clients -------------------------------------------------------------------------------

def fetch_socket(port, request=b"", receive_buffer=0):
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        if request:
            s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def fetch_from(address, port, request=b""):
    """Everything the server sends on a connection to `address` (IPv4 or IPv6)."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(WAIT)
        s.connect((address, port))
        if request:
            s.sendall(request)
        return b"".join(iter(lambda: s.recv(65536), b""))


def fetch_nc(port):
    return subprocess.run(dies_with_test(["nc", "-d", "127.0.0.1", str(port)]),
                          stdout=subprocess.PIPE, timeout=WAIT, check=True).stdout


def fetch_curl(port):
    return subprocess.run(dies_with_test(["curl", "--silent", "--show-error", "--http0.9",
                                          "--max-time", str(int(WAIT)),
                                          f"http://127.0.0.1:{port}/"]),
                          stdout=subprocess.PIPE, timeout=WAIT + 5, check=True).stdout


def fetch_once_listening(test, proc, port):
    """A picture from `port` of the lensbox `proc`, for a lensbox whose console cannot be read:
    connections are tried until the port listens (refused before), while lensbox runs."""
    deadline = time.monotonic() + WAIT
    while True:
        try:
            return fetch_socket(port)
        except ConnectionRefusedError:
            test.assertIsNone(proc.poll(), "lensbox ended")
            test.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)


CLIENTS = {"nc": fetch_nc, "curl": fetch_curl, "python": fetch_socket}


# ---- checks --------------------------------------------------------------------------------

def decode(data, size=(320, 240)):
    """Decodes with djpeg and Pillow; both must succeed without a warning, to a picture of
    `size`. Returns the image."""
    djpeg = subprocess.run(dies_with_test(["djpeg", "-ppm"]), input=data,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
    if djpeg.returncode != 0 or djpeg.stderr:
        raise AssertionError(f"djpeg: exit {djpeg.returncode}: {djpeg.stderr.decode()}")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        image = Image.open(io.BytesIO(data))
        image.load()
    if image.size != size:
        raise AssertionError(f"picture of {image.size}")
    return image


def check_mjpeg_picture(test, data):
    test.assertEqual(data[:4], b"\xff\xd8\xff\xe0")
    test.assertEqual(data[-2:], b"\xff\xd9")
    decode(data)


def check_yuyv_picture(test, data, size=(320, 240)):
    # 640 header bytes (SOI, APP0, the comment, ..., SOS of 3 components ending at 640), then
    # the entropy-coded data and FF D9.
    test.assertEqual(data[:4], b"\xff\xd8\xff\xe0")
    test.assertEqual(data[20:24], b"\xff\xfe\x00\x0f")
    test.assertEqual(data[24:37], b"Tev's Lensbox")
    test.assertEqual(data[626:630], b"\xff\xda\x00\x0c")
    test.assertGreater(len(data), 642)
    test.assertNotIn(b"\xff\xd9", data[640:-2].replace(b"\xff\x00", b""))
    test.assertEqual(data[-2:], b"\xff\xd9")
    decode(data, size)


def make_jpegs(directory, count, first=0, size=(320, 240), noise=False):
    """Distinct JPEG files with JFIF APP0, as a camera would send them; with `noise`, a picture
    of random pixels, whose file is large."""
    paths = []
    width, height = size
    for i in range(first, first + count):
        if noise:
            image = Image.frombytes("RGB", size, random.Random(i).randbytes(width * height * 3))
        else:
            image = Image.new("RGB", size, (40 * i % 256, 90, 200 - 30 * i))
        for x in range(0, width, 8):
            image.putpixel((x, (x * (i + 3)) % height), (255, 255, 255))
        path = os.path.join(directory, f"frame{i}.jpg")
        image.save(path, "JPEG", quality=90)
        paths.append(path)
    return paths


def yuyv_source(width, height):
    """A YUYV frame of waves and hard-edged boxes, different in every direction (a picture
    flipped, shifted or of another row length loses many dB against it), and the picture it
    stands for: its RGB under lensbox's default colour set (BT.709, studio range), in floating
    point and rounded once."""
    scale, blue_cb, green_cb, green_cr, red_cr = (v / (1 << 24) for v in (
        0x012A150B, 0x021CAC08, 0x0036872B, 0x008872B0, 0x01CB020C))
    clamp = lambda v: max(0, min(255, round(v)))
    frame, rgb = bytearray(width * height * 2), bytearray(width * height * 3)
    for y in range(height):
        for x in range(0, width, 2):
            box = (x // 96 + y // 64) % 5 == 0
            cb = 128 + (60 if box else 45 * math.sin((x + 2 * y) / 91))
            cr = 128 + (-50 if box else 45 * math.cos((2 * x - y) / 77))
            cb, cr = round(cb), round(cr)
            at = (y * width + x) * 2
            frame[at + 1], frame[at + 3] = cb, cr
            for dx in (0, 1):
                luma = 200 if box else 126 + 50 * math.sin((x + dx) / 23 + y / 41) + \
                    35 * math.cos(y / 17 - (x + dx) / 53)
                luma = round(luma)
                frame[at + 2 * dx] = luma
                base = (luma - 16) * scale
                out = (y * width + x + dx) * 3
                green = base - green_cb * (cb - 128) - green_cr * (cr - 128)
                rgb[out:out + 3] = bytes((clamp(base + red_cr * (cr - 128)), clamp(green),
                                          clamp(base + blue_cb * (cb - 128))))
    return bytes(frame), Image.frombytes("RGB", (width, height), bytes(rgb))


def psnr(image, reference):
    """Peak signal-to-noise ratio of `image` against `reference` (the same size, RGB), in dB."""
    squares = ImageStat.Stat(ImageChops.difference(image.convert("RGB"), reference)).sum2
    mse = sum(squares) / (3 * reference.size[0] * reference.size[1])
    return float("inf") if mse == 0 else 10 * math.log10(255 ** 2 / mse)


def decoded_by_both(data):
    """The picture as djpeg (libjpeg-turbo) and as Pillow decode it."""
    djpeg = subprocess.run(dies_with_test(["djpeg", "-ppm"]), input=data,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT, check=True)
    return {"djpeg": Image.open(io.BytesIO(djpeg.stdout)), "Pillow": Image.open(io.BytesIO(data))}


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def hex_fixture(name):
    """The bytes of an annotated hex report ("#" starts a comment)."""
    with open(os.path.join(ODD_DESCRIPTORS, name)) as f:
        return bytes.fromhex("".join(re.sub(r"#.*", "", line) for line in f))


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


# ---- tests ---------------------------------------------------------------------------------

class Pictures:
    """What every client gets, for one format of the camera."""
    formats = None
    check = None

    def test_every_real_client_gets_one_decodable_picture(self):
        with Camsim("--formats", self.formats) as cam, Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            for name, fetch in CLIENTS.items():
                with self.subTest(client=name):
                    type(self).check(self, fetch(lb.port))
            self.assertEqual(lb.stop(), 0)

    def test_a_request_is_never_read_or_answered(self):
        request = b"GET / HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n"
        with Camsim("--formats", self.formats) as cam, Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            picture = fetch_socket(lb.port, request)
            type(self).check(self, picture)
            self.assertNotIn(b"HTTP", picture[:64])
            lb.stop()

    def test_two_clients_at_once_get_different_frames(self):
        with Camsim("--formats", self.formats) as cam, Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            first = socket.create_connection(("127.0.0.1", lb.port), timeout=WAIT)
            second = socket.create_connection(("127.0.0.1", lb.port), timeout=WAIT)
            pictures = []
            for s in (first, second):
                with s:
                    pictures.append(b"".join(iter(lambda: s.recv(65536), b"")))
            for p in pictures:
                type(self).check(self, p)
            self.assertNotEqual(pictures[0], pictures[1])
            lb.stop()


class PicturesMjpeg(Pictures, unittest.TestCase):
    formats = "mjpeg"
    check = check_mjpeg_picture

    def test_pictures_are_the_camera_frames_byte_for_byte(self):
        with tempfile.TemporaryDirectory() as tmp:
            paths = make_jpegs(tmp, 3)
            frames = [open(p, "rb").read() for p in paths]
            with Camsim("--formats", "mjpeg", "--frames", ",".join(paths)) as cam, \
                    Lensbox(f"127.0.0.1:{cam.port}") as lb:
                lb.wait_online()
                for _ in range(6):
                    self.assertIn(fetch_socket(lb.port), frames)
                lb.stop()

    def test_frames_without_app0_or_eoi_are_never_sent(self):
        with Camsim("--formats", "mjpeg", "--fault-no-app0=2", "--fault-no-eoi=3") as cam, \
                Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            for _ in range(12):
                check_mjpeg_picture(self, fetch_socket(lb.port))
            lb.stop()
            self.assertEqual(lb.lines()[-2:], STOPPED)

    def test_frames_that_lost_data_on_the_way_are_never_sent(self):
        # Every second frame has a payload with the ERR bit, or a packet that failed; such a
        # frame still ends in its end-of-image marker, and the hole would decode as grey bands.
        # Noisy pictures, so that a frame takes many packets and the fault hits its middle.
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for i in range(2):
                noise = random.Random(i).randbytes(320 * 240 * 3)
                paths.append(os.path.join(tmp, f"noise{i}.jpg"))
                Image.frombytes("RGB", (320, 240), noise).save(paths[-1], "JPEG", quality=60)
            frames = [open(p, "rb").read() for p in paths]
            for fault in ("--fault-err=2", "--fault-failed-packet=2"):
                with self.subTest(fault=fault), \
                        Camsim("--formats", "mjpeg", "--frames", ",".join(paths), fault) as cam, \
                        Lensbox(f"127.0.0.1:{cam.port}") as lb:
                    lb.wait_online()
                    for _ in range(12):
                        picture = fetch_socket(lb.port)
                        self.assertTrue(picture in frames,
                                        f"a picture of {len(picture)} bytes is no camera frame")
                        check_mjpeg_picture(self, picture)
                    lb.stop()

    def test_only_bad_frames_keep_clients_waiting_until_stop(self):
        with Camsim("--formats", "mjpeg", "--fault-no-app0=1") as cam, \
                Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            waiting = socket.create_connection(("127.0.0.1", lb.port), timeout=WAIT)
            waiting.settimeout(1.0)
            with self.assertRaises(socket.timeout):
                waiting.recv(1)  # nothing comes while every frame fails the check
            before = lb.lines()
            self.assertEqual(lb.stop(), 0)
            self.assertEqual(lb.lines(), before + STOPPED)
            waiting.close()


class PicturesYuyv(Pictures, unittest.TestCase):
    formats = "yuyv"
    check = check_yuyv_picture

    # A flat YUYV frame (Y 120, Cb 90, Cr 170) and the colour it must come out as under each
    # colour set: (Y - offset) x scale, plus the chroma terms, in floating point.
    Y, CB, CR = 120, 90, 170
    SETS = {  # lumaScale, blueFromCb, greenFromCb, greenFromCr, redFromCr, lumaOffset
        "BT.709 studio": (0x012A150B, 0x021CAC08, 0x0036872B, 0x008872B0, 0x01CB020C, 16),
        "0": (0x01000000, 0x01C3D70A, 0x0057CED9, 0x00B60418, 0x01666666, 0),
        "1": (0x01249249, 0x02045A1D, 0x00645A1D, 0x00D020C5, 0x01989375, 16),
        "2": (0x012A150B, 0x02045A1D, 0x00645A1D, 0x00D020C5, 0x01989375, 16),
    }

    def expected_rgb(self, name):
        scale, bcb, gcb, gcr, rcr = (v / (1 << 24) for v in self.SETS[name][:5])
        luma = (self.Y - self.SETS[name][5]) * scale
        clamp = lambda v: max(0, min(255, round(v)))
        return (clamp(luma + rcr * (self.CR - 128)),
                clamp(luma - gcb * (self.CB - 128) - gcr * (self.CR - 128)),
                clamp(luma + bcb * (self.CB - 128)))

    def test_colour_option_picks_the_conversion_set(self):
        cases = [([], "BT.709 studio"), (["/c3"], "BT.709 studio"), (["/c"], "0"),
                 (["/c0"], "0"), (["/c1"], "1"), (["/c2"], "2"), (["/c2", "/c9"], "2")]
        with tempfile.TemporaryDirectory() as tmp:
            frame = os.path.join(tmp, "flat.yuyv")
            with open(frame, "wb") as f:
                f.write(bytes([self.Y, self.CB, self.Y, self.CR]) * (320 * 240 // 2))
            with Camsim("--formats", "yuyv", "--frames", frame) as cam:
                for options, name in cases:
                    with self.subTest(options=options), \
                            Lensbox(f"127.0.0.1:{cam.port}", *options) as lb:
                        lb.wait_online()
                        picture = fetch_socket(lb.port)
                        check_yuyv_picture(self, picture)
                        image = decode(picture).convert("RGB")
                        got = image.getpixel((160, 120))
                        want = self.expected_rgb(name)
                        for g, w in zip(got, want):
                            self.assertLessEqual(abs(g - w), 3, f"{got} for {want}")
                        lb.stop()


class Console(unittest.TestCase):
    """The console, line by line."""

    def test_normal_start_then_each_stop_signal(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name), Camsim() as cam, \
                    Lensbox(f"127.0.0.1:{cam.port}") as lb:
                lb.wait_online()
                check_mjpeg_picture(self, fetch_socket(lb.port))
                self.assertEqual(lb.stop(sig), 0)
                lines = lb.lines()
                self.assertEqual(lines[:8], ["started."] + YUYV_TRACE + MJPEG_TRACE + ["MJPG"] +
                                 PACKET_LINES)
                # The obtain thread and the server thread start together.
                self.assertCountEqual(lines[8:10], ["[open isochronous]", ONLINE])
                self.assertEqual(lines[10:], STOPPED)

    def test_formats_allowed_by_m_and_u(self):
        cases = [([], YUYV_TRACE + MJPEG_TRACE + ["MJPG"]),
                 (["/m"], MJPEG_TRACE + ["MJPG"]),
                 (["/u"], YUYV_TRACE + ["YUYV"]),
                 (["/u", "/m"], MJPEG_TRACE + ["MJPG"]),
                 (["/m", "/u"], YUYV_TRACE + ["YUYV"]),
                 (["/m/u"], YUYV_TRACE + ["YUYV"]),
                 (["/M"], YUYV_TRACE + MJPEG_TRACE + ["MJPG"])]
        with Camsim() as cam:
            for options, trace in cases:
                with self.subTest(options=options), \
                        Lensbox(f"127.0.0.1:{cam.port}", *options) as lb:
                    lb.wait_online()
                    picture = fetch_socket(lb.port)
                    if trace[-1] == "YUYV":
                        check_yuyv_picture(self, picture)
                    else:
                        check_mjpeg_picture(self, picture)
                    lb.stop()
                    self.assertEqual(lb.lines()[:len(trace) + 3],
                                     ["started."] + trace + PACKET_LINES)

    def test_start_up_failures_end_with_their_own_status(self):
        # The exit statuses of lensbox(1): 3 no usable stream, 4 no frame of an allowed format.
        cases = [(["/i0"], [], 3, YUYV_TRACE + MJPEG_TRACE + [
                     "MJPG", "[00000000]", "frame size error."]),
                 (["/m"], ["--formats", "yuyv"], 4, ["Huh?"] + PACKET_LINES)]
        for options, camsim_options, status, trace in cases:
            with self.subTest(options=options), Camsim(*camsim_options) as cam, \
                    Lensbox(f"127.0.0.1:{cam.port}", *options) as lb:
                self.assertEqual(lb.proc.wait(WAIT), status)
                self.assertEqual(lb.stop(), status)
                self.assertEqual(lb.lines(), ["started."] + trace + ["stopped."])

    def test_no_camera_then_hot_plug(self):
        # Until the camera comes, lensbox looks for it every 100 ms, printing nothing: count its
        # attempts on a port that answers nobody, then start camsim there.
        watch = socket.socket()
        watch.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        watch.bind(("127.0.0.1", 0))
        watch.listen(16)
        port = watch.getsockname()[1]
        with Lensbox(f"127.0.0.1:{port}") as lb:
            watch.settimeout(WAIT)
            for _ in range(3):
                conn, _ = watch.accept()
                conn.close()
            watch.close()
            self.assertEqual(lb.lines(), ["started."])
            deadline = time.monotonic() + WAIT
            while True:  # the port may linger for a moment after the watcher closed it
                try:
                    cam = Camsim(port=port)
                    break
                except AssertionError:
                    if time.monotonic() > deadline:
                        raise
            with cam:
                lb.wait_online()
                check_mjpeg_picture(self, fetch_socket(lb.port))
                self.assertEqual(lb.stop(), 0)
            lines = lb.lines()
            self.assertEqual(lines[:8], ["started."] + YUYV_TRACE + MJPEG_TRACE + ["MJPG"] +
                             PACKET_LINES)
            self.assertEqual(lines[10:], STOPPED)

    def test_stop_while_no_camera_says_nothing_more(self):
        with Lensbox("127.0.0.1:1") as lb:
            lb.wait_line("started.")
            self.assertEqual(lb.stop(), 0)
            self.assertEqual(lb.lines(), ["started."])

    def test_port_taken_reports_bind_and_ends_with_its_status(self):
        holder = socket.socket()
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        with holder, Camsim() as cam, \
                Lensbox(f"127.0.0.1:{cam.port}", port=holder.getsockname()[1]) as lb:
            self.assertEqual(lb.proc.wait(WAIT), 6)
            self.assertEqual(lb.stop(), 6)
            lines = lb.lines()
            self.assertEqual(lines[:8], ["started."] + YUYV_TRACE + MJPEG_TRACE + ["MJPG"] +
                             PACKET_LINES)
            self.assertIn("bind: Address already in use", lines[8:])
            self.assertEqual(lines[-1], "stopped.")
            # The stream was stopped in order if it had begun.
            if "[open isochronous]" in lines:
                self.assertEqual(lines[-2:], STOPPED)

    def test_a_closed_console_does_not_end_the_program(self):
        # lensbox | head -3: the lines after the third go to a pipe that nobody reads any more.
        with Camsim() as cam:
            port = free_port()
            proc = subprocess.Popen(dies_with_test([LENSBOX, f"/p{port}"]),
                                    stdout=subprocess.PIPE,
                                    env=dict(os.environ, USBCALLS_REMOTE=f"127.0.0.1:{cam.port}"))
            try:
                for _ in range(3):
                    proc.stdout.readline()
                proc.stdout.close()
                # The port listens only after further lines were written.
                check_mjpeg_picture(self, fetch_once_listening(self, proc, port))
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(WAIT), 0, "the exit routine did not run to its end")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()

    def test_closed_standard_handles_keep_the_console_out_of_the_camera_connection(self):
        # A service manager or a careless script may start lensbox with standard input and
        # output closed. Their numbers must not go to the camera's USB/IP connection, which the
        # console lines would then break: the camera streams and clients get pictures.
        for closed in ("<&- >&-", "<&- >&- 2>&-"):
            with self.subTest(closed=closed), Camsim() as cam:
                port = free_port()
                proc = subprocess.Popen(
                    dies_with_test(["/bin/sh", "-c", f'exec "$0" "$@" {closed}', LENSBOX,
                                    f"/p{port}"]),
                    env=dict(os.environ, USBCALLS_REMOTE=f"127.0.0.1:{cam.port}"))
                try:
                    # Nothing on the console says when the port listens.
                    check_mjpeg_picture(self, fetch_once_listening(self, proc, port))
                    check_mjpeg_picture(self, fetch_socket(port))
                    proc.send_signal(signal.SIGINT)
                    self.assertEqual(proc.wait(WAIT), 0)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()

    def test_port_option_range(self):
        cases = [("/p1023", 14225), ("/p65536", 14225), ("/p1024", 1024), ("/p65535", 65535)]
        with Camsim() as cam:
            for option, port in cases:
                with self.subTest(option=option):
                    if not port_is_free(port):
                        self.skipTest(f"port {port} is in use on this machine")
                    with Lensbox(f"127.0.0.1:{cam.port}", option, port=None) as lb:
                        lb.wait_online()
                        check_mjpeg_picture(self, fetch_socket(port))
                        self.assertEqual(lb.stop(), 0)


    def test_address_option_in_both_modes(self):
        """/a binds the one address asked for; /a:: takes IPv4 and IPv6 clients on one socket.
        A client on an address that was not asked for finds nothing listening."""
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        cases = [("/a127.0.0.1", ["127.0.0.1"], ["::1"]),
                 ("/a::1", ["::1"], ["127.0.0.1"]),
                 ("--address=::", ["127.0.0.1", "::1"], [])]
        with Camsim("--formats", "mjpeg") as cam:
            for option, served, refused in cases:
                for mode in ([], ["/h"]):
                    with self.subTest(option=option, mode=mode), \
                            Lensbox(f"127.0.0.1:{cam.port}", option, *mode) as lb:
                        lb.wait_online()
                        for address in served:
                            data = fetch_from(address, lb.port, b"GET /snapshot.jpg HTTP/1.0"
                                              b"\r\n\r\n" if mode else b"")
                            if mode:
                                head, _, data = data.partition(b"\r\n\r\n")
                                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head[:40])
                            check_mjpeg_picture(self, data)
                        for address in refused:
                            with self.assertRaises(ConnectionRefusedError, msg=address):
                                fetch_from(address, lb.port)
                        self.assertEqual(lb.stop(), 0)


class Recovery(unittest.TestCase):
    """A stream that ends for good: lensbox closes the camera, looks for it again as at
    start-up, streams again, and serves no frame from before the outage after it."""

    RECOVERY = ["obtain thread error.", "[close isochronous]"] + YUYV_TRACE + MJPEG_TRACE + [
        "MJPG"] + PACKET_LINES + ["[open isochronous]"]

    def assert_recovery_lines(self, lines):
        """After the first failure: its report, the close, then the start-up lines again."""
        at = lines.index("obtain thread error.")
        self.assertRegex(lines[at - 1], r"^\[[0-9A-F]{8}\]$")
        self.assertEqual(lines[at:at + len(self.RECOVERY)], self.RECOVERY)
        self.assertEqual(lines.count("started."), 1)
        self.assertEqual(lines.count(ONLINE), 1, "the listening socket stays open")

    def wait_opens(self, lb, count):
        want = b"[open isochronous]\r\n"
        lb.wait_until(lambda raw: raw.count(want) >= count, f"{count} stream starts")

    def test_after_the_connection_drops(self):
        with Camsim("--drop-after=150") as cam, Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            self.wait_opens(lb, 2)
            check_mjpeg_picture(self, fetch_socket(lb.port))
            self.assertEqual(lb.stop(), 0)
            self.assert_recovery_lines(lb.lines())

    def test_a_stream_without_whole_frames_ends_in_recovery_not_a_spin(self):
        # Every frame loses a packet, so none is ever whole: after 5 s without a frame the
        # stream has ended (640) and is recovered, over and over, at little cost of CPU.
        with Camsim("--fault-failed-packet=1") as cam, Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            started, cpu_before = time.monotonic(), cpu_seconds(lb.proc.pid)
            self.wait_opens(lb, 2)
            wall = time.monotonic() - started
            cpu = cpu_seconds(lb.proc.pid) - cpu_before
            self.assertLess(cpu, 0.5 * wall, f"{cpu:.2f} s of CPU in {wall:.2f} s")
            self.assertEqual(lb.stop(), 0)
            lines = lb.lines()
            self.assert_recovery_lines(lines)
            self.assertEqual(lines[lines.index("obtain thread error.") - 1], "[00000280]")

    def test_after_the_camera_was_killed_and_restarted(self):
        with tempfile.TemporaryDirectory() as tmp:
            before = make_jpegs(tmp, 2)
            after = make_jpegs(tmp, 2, first=5)
            new_frames = []
            for path in after:
                with open(path, "rb") as f:
                    new_frames.append(f.read())
            cam = Camsim("--frames", ",".join(before))
            port = cam.port
            with Lensbox(f"127.0.0.1:{port}") as lb:
                lb.wait_online()
                check_mjpeg_picture(self, fetch_socket(lb.port))
                cam.stop(signal.SIGKILL)
                lb.wait_line("[close isochronous]")
                # While no stream runs a client is answered at once, by a close without data.
                for _ in range(3):
                    started = time.monotonic()
                    with socket.create_connection(("127.0.0.1", lb.port), timeout=2.0) as s:
                        self.assertEqual(s.recv(65536), b"")
                    self.assertLess(time.monotonic() - started, 2.0)
                deadline = time.monotonic() + WAIT
                while True:  # the killed camsim's port may linger for a moment
                    try:
                        cam = Camsim("--frames", ",".join(after), port=port)
                        break
                    except AssertionError:
                        if time.monotonic() > deadline:
                            raise
                with cam:
                    self.wait_opens(lb, 2)
                    for _ in range(4):
                        self.assertIn(fetch_socket(lb.port), new_frames,
                                      "a frame from before the outage")
                    self.assertEqual(lb.stop(), 0)
            lines = lb.lines()
            self.assert_recovery_lines(lines)
            self.assertEqual(lines[-2:], STOPPED)


    def test_a_silent_camera_server_holds_up_neither_clients_nor_the_stop(self):
        # camsim stopped: its connection stays open and nothing answers, so the camera's close
        # waits for the USB library's time-outs (seconds). Meanwhile clients are closed at once,
        # and a stop gives the port up at once and ends the program once the close is done.
        with Camsim() as cam, Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            check_mjpeg_picture(self, fetch_socket(lb.port))
            error = b"obtain thread error.\r\n"
            with lb.cond:
                errors_before = lb.raw.count(error)
            os.kill(cam.proc.pid, signal.SIGSTOP)
            try:
                lb.wait_until(lambda raw: raw.count(error) > errors_before,
                              "obtain thread error. after camsim stopped")
                # Clients are turned away before the line is written: the first one after it
                # is closed without data, and so is every one after that.
                for _ in range(4):
                    started = time.monotonic()
                    with socket.create_connection(("127.0.0.1", lb.port), timeout=WAIT) as s:
                        s.settimeout(WAIT)
                        self.assertEqual(s.recv(65536), b"")
                    self.assertLess(time.monotonic() - started, 2.0, "a client was held")
                lb.proc.send_signal(signal.SIGTERM)
                started = time.monotonic()
                while port_is_listening(lb.port):
                    self.assertLess(time.monotonic() - started, 2.0, "the port is still open")
                    time.sleep(0.05)
            finally:
                os.kill(cam.proc.pid, signal.SIGCONT)
            self.assertEqual(lb.stop(), 0)
            lines = lb.lines()
            self.assertEqual(lines[-2:], STOPPED)


def mean_luma(picture):
    """The mean of a JPEG picture's luma, decoded by Pillow."""
    image = decode(picture).convert("L")
    return sum(image.getdata()) / (image.width * image.height)


class Controls(unittest.TestCase):
    """--control NAME=VALUE: set after every open of the camera; what cannot be set is named on
    standard error and the stream goes on."""

    def wait_stderr(self, path, text):
        deadline = time.monotonic() + WAIT
        while True:
            content = read_file(path).decode()
            if text in content:
                return content
            self.assertLess(time.monotonic(), deadline, f"no {text!r} on standard error: {content!r}")
            time.sleep(0.05)

    def test_brightness_is_set_at_start_and_again_after_the_camera_came_back(self):
        with Camsim("--formats", "yuyv") as cam, Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            neutral = mean_luma(fetch_socket(lb.port))
            self.assertEqual(lb.stop(), 0)
        cam = Camsim("--formats", "yuyv")
        port = cam.port
        with Lensbox(f"127.0.0.1:{port}", "--control", "brightness=50") as lb:
            lb.wait_online()
            self.assertGreater(mean_luma(fetch_socket(lb.port)), neutral + 30)
            # A new camera process starts at its defaults: lensbox sets the control again.
            cam.stop(signal.SIGKILL)
            lb.wait_line("[close isochronous]")
            deadline = time.monotonic() + WAIT
            while True:  # the killed camsim's port may linger for a moment
                try:
                    cam = Camsim("--formats", "yuyv", port=port)
                    break
                except AssertionError:
                    if time.monotonic() > deadline:
                        raise
            with cam:
                Recovery.wait_opens(self, lb, 2)
                self.assertGreater(mean_luma(fetch_socket(lb.port)), neutral + 30)
                self.assertEqual(lb.stop(), 0)

    def test_what_cannot_be_set_is_told_and_the_stream_goes_on(self):
        with tempfile.TemporaryDirectory() as tmp, \
                Camsim("--formats", "yuyv", "--fault-control-stall=hue") as cam:
            err = os.path.join(tmp, "stderr")
            with open(err, "wb") as errfile, Lensbox(
                    f"127.0.0.1:{cam.port}", "--control", "bogus=1", "--control",
                    "brightness=300", "--control", "hue=5", "--control", "iris_absolute=1",
                    "--control", "contrast=0", "--control", "saturation=0",
                    stderr=errfile) as lb:
                lb.wait_online()
                text = self.wait_stderr(err, "hue: ")
                self.assertIn("lensbox: --control bogus: no such control (known: brightness", text)
                self.assertIn("lensbox: --control iris_absolute: no such control", text)
                self.assertIn("lensbox: brightness=300: out of range -64..64\n", text)
                self.assertIn("lensbox: hue: the camera refused its requests", text)
                # The stream runs, and the controls after the refused ones were set: contrast and
                # saturation 0 leave mid-grey (Y 128, 130 in full range).
                self.assertAlmostEqual(mean_luma(fetch_socket(lb.port)), 130, delta=4)
                self.assertEqual(lb.stop(), 0)
            self.assertEqual(lb.lines()[-2:], STOPPED)


class OddDescriptors(unittest.TestCase):
    """Reports camsim serves as they are: the walk's trace, line by line, and how it ends."""

    # The YUYV format (index 1) and its 320x240 frame (index 1, 34 bytes) of every report.
    WALK = ["started.", "[0104241B]", "[01052422]", "YUYV"]
    CASES = [
        # No alternate setting with an endpoint: the packet size line once, then the error.
        ("packet-size-zero.hex", ["[00000000]", "frame size error.", "stopped."], False),
        # The last endpoint's bLength overruns the report: its 0x0400 still counts, then the
        # selection fails without a message.
        ("last-endpoint-overruns.hex", ["[00000400]", "[00000038]", "stopped."], False),
        # A 6-byte audio interface at the end is passed over: the stream opens.
        ("short-audio-interface.hex", ["[00000400]", "[00000038]"], True),
        # A frame 640 wide, cut before its height, is passed over: the stream opens.
        ("cut-frame-of-another-width.hex", ["[00000400]", "[00000038]"], True),
    ]

    def test_walk_of_each_report(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, after, opens in self.CASES:
                path = os.path.join(tmp, name.replace(".hex", ".bin"))
                with open(path, "wb") as f:
                    f.write(hex_fixture(name))
                with self.subTest(report=name), \
                        Camsim("--descriptors", path, "--descriptors-as-is") as cam, \
                        Lensbox(f"127.0.0.1:{cam.port}") as lb:
                    if not opens:
                        # Ends by itself, with the status of a failed selection.
                        self.assertEqual(lb.proc.wait(WAIT), 3)
                        lb.stop()
                        self.assertEqual(lb.lines(), self.WALK + after)
                        continue
                    lb.wait_online()
                    check_yuyv_picture(self, fetch_socket(lb.port))
                    self.assertEqual(lb.stop(), 0)
                    lines = lb.lines()
                    head = len(self.WALK) + len(after)
                    self.assertEqual(lines[:head], self.WALK + after)
                    self.assertCountEqual(lines[head:head + 2], ["[open isochronous]", ONLINE])
                    self.assertEqual(lines[head + 2:], STOPPED)


def many_sizes(count):
    """`count` 4:3 frame sizes from 96x72 up, 320x240 left out and added last: with six sizes and
    more per format, camsim's report grows past 4 KiB and its 320x240 frames come last."""
    sizes = [f"{96 + 16 * i}x{72 + 12 * i}" for i in range(count) if i != 14]
    return ",".join(sizes[:count - 1] + ["320x240"])


class FrameSizes(unittest.TestCase):
    """Cameras with many frame sizes."""

    def test_a_camera_whose_report_is_over_4_kib_is_found_and_streamed(self):
        # 49 sizes in each of the two formats: a report of 4,401 bytes, the 320x240 frames
        # (index 49) near its end.
        with Camsim("--sizes", many_sizes(49)) as cam:
            for option, tag, trace, check in (
                    ("/u", "YUYV", ["[0104241B]", "[3105242A]"], check_yuyv_picture),
                    ("/m", "MJPG", ["[0206240B]", "[3107242A]"], check_mjpeg_picture)):
                with self.subTest(option=option), Lensbox(f"127.0.0.1:{cam.port}", option) as lb:
                    lb.wait_online()
                    check(self, fetch_socket(lb.port))
                    self.assertEqual(lb.stop(), 0)
                    self.assertEqual(lb.lines()[:5], ["started."] + trace + [tag, "[00000C00]"])


    def serves_mjpeg_frames_as_they_came(self, size, noise):
        width, height = size
        with tempfile.TemporaryDirectory() as tmp:
            paths = make_jpegs(tmp, 3, size=size, noise=noise)
            frames = [read_file(p) for p in paths]
            with Camsim("--sizes", f"320x240,{width}x{height}", "--frames", ",".join(paths)) as cam, \
                    Lensbox(f"127.0.0.1:{cam.port}", "/m", f"/s{width}x{height}") as lb:
                lb.wait_online()
                for _ in range(4):
                    picture = fetch_socket(lb.port)
                    self.assertIn(picture, frames)
                decode(picture, size)
                self.assertEqual(lb.stop(), 0)
                # The MJPEG format (index 2) and its frame of that size (index 2, 42 bytes).
                self.assertEqual(lb.lines()[:4], ["started.", "[0206240B]", "[0207242A]", "MJPG"])
            return max(len(f) for f in frames)

    def test_mjpeg_at_640x480_and_1280x720_is_served_byte_for_byte(self):
        # The noisy 1280x720 frames are larger than a 320x240 YUYV frame, the room every frame
        # had before.
        for size, noise in (((640, 480), False), ((1280, 720), False), ((1280, 720), True)):
            with self.subTest(size=size, noise=noise):
                largest = self.serves_mjpeg_frames_as_they_came(size, noise)
                if noise:  # larger than a 320x240 YUYV frame
                    self.assertGreater(largest, 320 * 240 * 2)


    def test_yuyv_at_640x480_and_1280x720_is_encoded_at_its_size(self):
        # 320x240 (no /s) beside them: the header every size must match outside its SOF0's
        # height and width (bytes 180 to 183); 424x240 ends in half an MCU column (padded).
        sizes = ((320, 240), (640, 480), (1280, 720), (424, 240))
        with tempfile.TemporaryDirectory() as tmp:
            sources, paths = {}, []
            for width, height in sizes:
                frame, sources[(width, height)] = yuyv_source(width, height)
                paths.append(os.path.join(tmp, f"source.{width}x{height}.yuyv"))
                with open(paths[-1], "wb") as f:
                    f.write(frame)
            offered = ",".join(f"{w}x{h}" for w, h in sizes)
            headers = {}
            with Camsim("--formats", "yuyv", "--sizes", offered,
                        "--frames", ",".join(paths)) as cam:
                for index, (width, height) in enumerate(sizes, start=1):
                    size_option = [] if index == 1 else [f"/s{width}x{height}"]
                    with self.subTest(size=(width, height)), \
                            Lensbox(f"127.0.0.1:{cam.port}", *size_option) as lb:
                        lb.wait_online()
                        picture = fetch_socket(lb.port)
                        check_yuyv_picture(self, picture, (width, height))
                        self.assertEqual(picture[175:184], bytes(
                            [0xFF, 0xC0, 0, 17, 8, height >> 8, height & 0xFF, width >> 8,
                             width & 0xFF]))
                        headers[(width, height)] = picture[:180] + picture[184:640]
                        for decoder, image in decoded_by_both(picture).items():
                            self.assertEqual(image.size, (width, height), decoder)
                            self.assertGreaterEqual(psnr(image, sources[(width, height)]), 35.0,
                                                    decoder)
                        self.assertEqual(lb.stop(), 0)
                        self.assertEqual(lb.lines()[:4],
                                         ["started.", "[0104241B]", f"[0{index}05242A]", "YUYV"])
            self.assertEqual(len(set(headers.values())), 1)


class Faults(unittest.TestCase):
    """Clients that misbehave cost no message and do not hold the server."""

    def test_client_resetting_during_the_send(self):
        with Camsim("--formats", "yuyv") as cam, Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            before = lb.lines()
            for _ in range(3):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(WAIT)
                s.connect(("127.0.0.1", lb.port))
                self.assertTrue(s.recv(100))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                s.close()  # a reset, with most of the picture still unread
                check_yuyv_picture(self, fetch_socket(lb.port))
            self.assertEqual(lb.lines(), before)
            lb.stop()

    def test_idle_clients_do_not_delay_a_normal_client(self):
        # Three connections that never read and never close, then a normal client: it is served
        # within about one frame interval (10 ms here), not after the idle ones have timed out
        # (5 s each before). The margin is for a loaded machine under a sanitizer.
        with Camsim("--formats", "mjpeg", "--fps", "100") as cam, \
                Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            check_mjpeg_picture(self, fetch_socket(lb.port))
            idle = []
            for _ in range(3):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", lb.port))
                idle.append(s)
            started = time.monotonic()
            picture = fetch_socket(lb.port)
            elapsed = time.monotonic() - started
            check_mjpeg_picture(self, picture)
            self.assertLess(elapsed, 0.01 + 1.5, "idle clients held the service")
            for s in idle:
                s.close()
            self.assertEqual(lb.stop(), 0)

    def test_client_that_never_reads(self):
        with Camsim("--formats", "yuyv") as cam, Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            before = lb.lines()
            stalled = socket.create_connection(("127.0.0.1", lb.port), timeout=WAIT)
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            check_yuyv_picture(self, fetch_socket(lb.port))
            self.assertEqual(lb.lines(), before)
            stalled.close()
            lb.stop()


class Load(unittest.TestCase):
    """200 clients over about 30 seconds against a 60 fps camera, some of them at once."""

    def test_two_hundred_clients(self):
        with Camsim("--formats", "mjpeg", "--fps", "60") as cam, \
                Lensbox(f"127.0.0.1:{cam.port}") as lb:
            lb.wait_online()
            for _ in range(10):  # warm up before the first measurement
                fetch_socket(lb.port)
            rss_before = rss_kib(lb.proc.pid)
            pictures, errors, lock = [], [], threading.Lock()

            def client():
                try:
                    data = fetch_socket(lb.port)
                    with lock:
                        pictures.append(data)
                except Exception as e:  # noqa: BLE001 - reported below
                    with lock:
                        errors.append(repr(e))

            threads = []
            for batch in range(51):  # 51 batches of 1 to 7 clients, 0.6 s apart
                for _ in range(1 + batch * 3 % 7):
                    t = threading.Thread(target=client)
                    t.start()
                    threads.append(t)
                time.sleep(0.6)
            for t in threads:
                t.join(WAIT)
            self.assertEqual(errors, [])
            self.assertGreaterEqual(len(pictures), 200)
            for p in pictures:
                check_mjpeg_picture(self, p)
            digests = [hashlib.sha256(p).digest() for p in pictures]
            self.assertEqual(len(set(digests)), len(digests), "a frame was served twice")
            check_mjpeg_picture(self, fetch_socket(lb.port))
            self.assertTrue(lb.alive())
            rss_after = rss_kib(lb.proc.pid)
            print(f"lensbox resident memory: {rss_before} KiB before, {rss_after} KiB after",
                  file=sys.stderr)
            # ThreadSanitizer's runtime keeps growing its own history; the program allocates
            # nothing while it serves, which the other builds show.
            if "thread" not in os.environ.get("CAMTOOLS_SANITIZE", ""):
                self.assertLessEqual(rss_after, rss_before + 512)
            self.assertEqual(lb.stop(), 0)
            self.assertEqual(lb.lines()[-2:], STOPPED)


if __name__ == "__main__":
    LENSBOX, CAMSIM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
