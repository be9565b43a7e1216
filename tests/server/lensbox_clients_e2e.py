#!/usr/bin/python3
"""lensbox /h end to end with the programs people point at a webcam server: OpenCV, GStreamer,
VLC and Firefox read the stream of camsim's test pattern, 100 viewers watch it through nginx as
a reverse proxy, and a viewer on a slow link (a network namespace behind a delaying, lossy
wire) watches it beside a viewer on loopback.

Run by CTest as  lensbox_clients_e2e.py LENSBOX CAMSIM [TestClass ...].  A test is skipped, with
the reason, when its program is missing (scripts/setup installs them all) or when it needs root
and is not root. Every program a test starts dies with it: each runs under the parent-death
signal, in a session of its own that the test kills when it ends.

Also run by the slow-link test, inside a namespace, as
  lensbox_clients_e2e.py --viewer HOST PORT
a /stream viewer that prints, for each picture, the time it arrived and a digest of its bytes.
"""

import contextlib
import hashlib
import os
import pwd
import random
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image

import lensbox_e2e as base
from lensbox_e2e import Camsim

WAIT = base.WAIT
BOUNDARY = b"--lensboxframe"
SIZE = (320, 240)  # camsim's picture unless told otherwise

# camsim's test pattern: eight vertical bars (white, yellow, cyan, green, magenta, red, blue,
# black) that scroll to the left by 4 pixels a frame, under a frame counter in a black box at
# the top left. The bars' YCbCr as camsim writes them, and their RGB as a JFIF decoder gives it.
BAR_YCBCR = [(235, 128, 128), (210, 16, 146), (170, 166, 16), (145, 54, 34), (106, 202, 222),
             (81, 90, 240), (41, 240, 110), (16, 128, 128)]
SCROLL_PER_FRAME = 4
COUNTER_ROWS_PER_SCALE = 9  # a glyph cell's height; the scale is one per 60 rows of picture


def jfif_rgb(y, cb, cr):
    rgb = (y + 1.402 * (cr - 128), y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128),
           y + 1.772 * (cb - 128))
    return tuple(min(255, max(0, round(c))) for c in rgb)


BAR_RGB = [jfif_rgb(*c) for c in BAR_YCBCR]


def pattern_match(image, size=SIZE):
    """How closely the top left `size` of `image` shows camsim's pattern: (error, scroll) at
    the scroll position that fits best, the error being the mean absolute difference per
    channel, 0 to 255, of each column's mean colour below the counter, away from the bar
    edges (where JPEG rings and chroma is shared between pixels)."""
    width, height = size
    bar = max(2, width // 8) & ~1
    top = COUNTER_ROWS_PER_SCALE * max(1, height // 60) + 4
    profile = image.convert("RGB").crop((0, top, width, height)).resize((width, 1), Image.BOX)
    columns = [profile.getpixel((x, 0)) for x in range(width)]
    best = None
    for scroll in range(0, bar * 8, SCROLL_PER_FRAME):
        total = count = 0
        for x, got in enumerate(columns):
            inside = (x + scroll) % bar
            if inside < 3 or inside > bar - 4:
                continue
            want = BAR_RGB[(x + scroll) // bar % 8]
            total += sum(abs(g - w) for g, w in zip(got, want))
            count += 3
        error = total / count
        if best is None or error < best[0]:
            best = (error, scroll)
    return best


# Decoders and browsers differ by a few levels (rounding, their YCbCr conversion); a picture
# that is not the pattern, or is mirrored, shifted or of other colours, is off by 50 and more.
PATTERN_TOLERANCE = 12


def check_pattern(test, image, what, size=SIZE):
    error, scroll = pattern_match(image, size)
    test.assertLess(error, PATTERN_TOLERANCE, f"{what}: not camsim's pattern (error {error:.1f})")
    return scroll


def spawn(argv, **kwargs):
    """A program that dies with the test, in a session of its own (see kill_session)."""
    return subprocess.Popen(base.dies_with_test(argv), start_new_session=True, **kwargs)


def kill_session(proc):
    """Ends `proc` and whatever it started in its session (browser and player helpers)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(WAIT)


def wait_for(predicate, what, timeout=WAIT, proc=None):
    deadline = time.monotonic() + timeout
    while not predicate():
        if proc is not None and proc.poll() is not None and not predicate():
            raise AssertionError(f"{what}: {proc.args[3]} ended with {proc.returncode}")
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(0.05)


def need(program):
    path = shutil.which(program)
    if path is None:
        raise unittest.SkipTest(f"{program} is not installed (scripts/setup installs it)")
    return path


class HttpLensbox(base.Lensbox):
    def __init__(self, remote, *options):
        super().__init__(remote, "/h", *options)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


@contextlib.contextmanager
def lensbox_on_camsim(*camsim_options, lensbox_options=()):
    """camsim, and lensbox /h on it once on-line."""
    with Camsim(*camsim_options) as cam, \
            HttpLensbox(f"127.0.0.1:{cam.port}", *lensbox_options) as lb:
        lb.wait_online()
        yield lb


class Parts:
    """Splits a /stream byte stream into its pictures, fed in pieces as they arrive. The body
    may come in chunks (Transfer-Encoding: chunked), as a proxy speaking HTTP/1.1 sends a
    response of no length."""

    def __init__(self):
        self.raw = b""  # what came and is not taken apart yet
        self.body = b""  # the multipart body, out of its chunks
        self.head_seen = False
        self.chunked = False

    def feed(self, data):
        self.raw += data
        if not self.head_seen:
            end = self.raw.find(b"\r\n\r\n")
            if end < 0:
                return []
            status, *lines = self.raw[:end].decode("latin-1").split("\r\n")
            if not status.startswith("HTTP/1.1 200 "):
                raise AssertionError(f"stream answered {status!r}")
            fields = dict(line.lower().split(": ", 1) for line in lines)
            self.chunked = fields.get("transfer-encoding") == "chunked"
            self.raw = self.raw[end + 4:]
            self.head_seen = True
        if self.chunked:
            self.dechunk()
        else:
            self.body, self.raw = self.body + self.raw, b""
        return self.take_parts()

    def dechunk(self):
        while (end := self.raw.find(b"\r\n")) >= 0:
            size = int(self.raw[:end].split(b";")[0], 16)
            if size == 0:
                raise AssertionError("the stream ended")
            if len(self.raw) < end + 2 + size + 2:
                return
            self.body += self.raw[end + 2:end + 2 + size]
            if self.raw[end + 2 + size:end + 4 + size] != b"\r\n":
                raise AssertionError("a chunk does not end with CR LF")
            self.raw = self.raw[end + 4 + size:]

    def take_parts(self):
        pictures = []
        while (end := self.body.find(b"\r\n\r\n")) >= 0:
            head = self.body[:end].decode("latin-1").split("\r\n")
            if head[0] != BOUNDARY.decode():
                raise AssertionError(f"a part starts with {head[0]!r}")
            fields = dict(line.lower().split(": ", 1) for line in head[1:])
            length = int(fields["content-length"])
            if len(self.body) < end + 4 + length + 2:
                break
            picture = self.body[end + 4:end + 4 + length]
            if self.body[end + 4 + length:end + 4 + length + 2] != b"\r\n":
                raise AssertionError("a part does not end with CR LF")
            if picture[:2] != b"\xff\xd8" or picture[-2:] != b"\xff\xd9":
                raise AssertionError("a part is not a whole JPEG picture")
            pictures.append(picture)
            self.body = self.body[end + 4 + length + 2:]
        return pictures


def open_stream(host, port, path="/stream"):
    s = socket.create_connection((host, port), timeout=WAIT)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    return s


def watch(sockets, parsers, seconds, on_picture):
    """Reads every stream in `sockets` for `seconds`, through its Parts in `parsers`, calling
    on_picture(i, picture) for each whole picture of stream i."""
    index = {s.fileno(): i for i, s in enumerate(sockets)}
    poller = select.epoll()
    for s in sockets:
        s.setblocking(False)
        poller.register(s.fileno(), select.EPOLLIN)
    end = time.monotonic() + seconds
    try:
        while (left := end - time.monotonic()) > 0:
            for fd, _ in poller.poll(min(left, 1.0)):
                i = index[fd]
                try:
                    data = sockets[i].recv(1 << 20)
                except BlockingIOError:
                    continue
                if not data:
                    raise AssertionError(f"stream {i} was closed")
                for picture in parsers[i].feed(data):
                    on_picture(i, picture)
    finally:
        poller.close()


def make_numbered_jpegs(directory, count, noise=False):
    """`count` distinct JPEG files, as a camera sends them: small ones of a colour and a bar
    that move with the number, or with `noise` pictures of random pixels of about 27 KB."""
    paths = []
    for i in range(count):
        if noise:
            pixels = random.Random(i).randbytes(SIZE[0] * SIZE[1] * 3)
            image = Image.frombytes("RGB", SIZE, pixels)
        else:
            image = Image.new("RGB", SIZE, (i * 37 % 256, 80 + i * 11 % 128, 200 - i % 100))
            x = i * 7 % (SIZE[0] - 16)
            image.paste((255, 255, 255), (x, 0, x + 16, SIZE[1]))
        path = os.path.join(directory, f"n{i:03}.jpg")
        image.save(path, "JPEG", quality=40 if noise else 75)
        paths.append(path)
    return paths


class NumberedCamera:
    """camsim cycling `count` distinct JPEG files at `fps`: index(picture) tells which one a
    picture is, so a viewer's frames can be counted against the camera's."""

    def __init__(self, directory, count, fps, noise=False):
        paths = make_numbered_jpegs(directory, count, noise)
        self.index_of, self.sizes = {}, []
        for i, path in enumerate(paths):
            picture = base.read_file(path)
            self.index_of[hashlib.sha1(picture).digest()] = i
            self.sizes.append(len(picture))
        assert len(self.index_of) == count, "the files are not distinct"
        self.count = count
        self.options = ["--formats", "mjpeg", "--fps", str(fps), "--frames", ",".join(paths)]

    def index(self, digest):
        return self.index_of[digest]

    def share_received(self, indices):
        """Of the camera's frames between a viewer's first and last picture, the share that
        the viewer got (1.0: every one)."""
        advanced = sum((b - a) % self.count for a, b in zip(indices, indices[1:]))
        return (len(indices) - 1) / advanced if advanced else 0.0


# ---- tests ---------------------------------------------------------------------------------

class OpenCv(unittest.TestCase):
    def test_videocapture_reads_frames_of_the_pattern(self):
        try:
            import cv2
        except ImportError:
            self.skipTest("python3-opencv is not installed (scripts/setup installs it)")
        with lensbox_on_camsim() as lb:
            capture = cv2.VideoCapture(lb.url("/stream"), cv2.CAP_FFMPEG)
            try:
                self.assertTrue(capture.isOpened())
                scrolls = []
                for n in range(8):
                    ok, frame = capture.read()
                    self.assertTrue(ok, f"frame {n}")
                    self.assertEqual(frame.shape, (SIZE[1], SIZE[0], 3))
                    image = Image.fromarray(cv2.cvtColor(frame, cv2.COLOR_BGR2RGB))
                    scrolls.append(check_pattern(self, image, f"frame {n}"))
            finally:
                capture.release()
            self.assertGreater(len(set(scrolls)), 1, f"the pattern never moved: {scrolls}")
            self.assertEqual(lb.stop(), 0)


class GStreamer(unittest.TestCase):
    def test_souphttpsrc_multipartdemux_jpegdec_ten_buffers(self):
        gst = need("gst-launch-1.0")
        with lensbox_on_camsim() as lb, tempfile.TemporaryDirectory() as tmp:
            # identity sends end-of-stream in place of its Nth buffer, so it passes N - 1.
            argv = [gst, "-q", "souphttpsrc", f"location={lb.url('/stream')}", "is-live=true",
                    "!", "multipartdemux", "!", "jpegdec", "!", "videoconvert", "!",
                    "video/x-raw,format=RGB", "!", "identity", "eos-after=11", "!",
                    "multifilesink", f"location={tmp}/f%02d.rgb"]
            proc = spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                out, _ = proc.communicate(timeout=WAIT * 2)
            finally:
                kill_session(proc)
            self.assertEqual(proc.returncode, 0, out.decode(errors="replace"))
            names = sorted(os.listdir(tmp))
            self.assertEqual(len(names), 10, names)
            for name in names:
                raw = base.read_file(os.path.join(tmp, name))
                self.assertEqual(len(raw), SIZE[0] * SIZE[1] * 3, name)
                check_pattern(self, Image.frombytes("RGB", SIZE, raw), name)
            self.assertEqual(lb.stop(), 0)


class Vlc(unittest.TestCase):
    def test_cvlc_writes_frames_of_the_pattern(self):
        cvlc = need("cvlc")
        # VLC refuses to run as root; a user runs it as themself, so the test does too.
        as_user = []
        if os.geteuid() == 0:
            try:
                nobody = pwd.getpwnam("nobody")
            except KeyError:
                self.skipTest("running as root and there is no user nobody to run VLC as")
            as_user = ["/usr/bin/setpriv", f"--reuid={nobody.pw_uid}",
                       f"--regid={nobody.pw_gid}", "--clear-groups", "--"]
        with lensbox_on_camsim() as lb, tempfile.TemporaryDirectory() as tmp:
            if as_user:
                os.chown(tmp, nobody.pw_uid, nobody.pw_gid)
            argv = as_user + ["/usr/bin/env", f"HOME={tmp}", cvlc, "--no-audio", "--vout=dummy",
                              "--no-sub-autodetect-file", "--video-filter=scene",
                              f"--scene-path={tmp}", "--scene-prefix=f", "--scene-format=png",
                              "--scene-ratio=1", lb.url("/stream")]
            proc = spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                # VLC writes a file per frame shown; the newest may still be being written. It
                # shows the first picture several times while it fills its buffer.
                frames = lambda: sorted(n for n in os.listdir(tmp) if n.endswith(".png"))
                wait_for(lambda: len(frames()) >= 61, "61 frames from VLC", WAIT * 2, proc)
            finally:
                kill_session(proc)
            scrolls = []
            for name in frames()[:60:6]:
                with Image.open(os.path.join(tmp, name)) as image:
                    # The scene filter writes the decoder's whole picture buffer, whose height
                    # is padded (256 rows for 240, the last row repeated); the camera's picture
                    # is its top left.
                    self.assertEqual(image.width, SIZE[0], name)
                    self.assertIn(image.height, range(SIZE[1], SIZE[1] + 32), name)
                    scrolls.append(check_pattern(self, image, name))
            self.assertGreater(len(set(scrolls)), 1, f"the pattern never moved: {scrolls}")
            self.assertEqual(lb.stop(), 0)


# Preferences of a fresh Firefox profile that keep it off the network except for the page.
FIREFOX_PREFERENCES = """\
user_pref("app.update.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("extensions.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("toolkit.telemetry.enabled", false);
"""


class Firefox(unittest.TestCase):
    def test_headless_screenshot_shows_the_picture_on_the_page(self):
        firefox = need("firefox-esr")
        with lensbox_on_camsim() as lb, tempfile.TemporaryDirectory() as tmp:
            os.mkdir(f"{tmp}/profile")
            with open(f"{tmp}/profile/user.js", "w") as f:
                f.write(FIREFOX_PREFERENCES)
            argv = [firefox, "--headless", "--no-remote", "--profile", f"{tmp}/profile",
                    "--window-size=400,300", "--screenshot", f"{tmp}/page.png", lb.url("/")]
            proc = spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, HOME=tmp, MOZ_CRASHREPORTER_DISABLE="1"))
            try:
                self.assertEqual(proc.wait(WAIT * 2), 0)
            finally:
                kill_session(proc)
            with Image.open(f"{tmp}/page.png") as shot:
                self.assertEqual(shot.size, (400, 300))
                check_pattern(self, shot, "the screenshot")  # the picture is at the top left
            self.assertEqual(lb.stop(), 0)


NGINX_CONFIG = """\
daemon off;
master_process off;
error_log {dir}/error.log;
pid {dir}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://127.0.0.1:{upstream};
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_read_timeout 60s;
    }}
  }}
}}
"""


class ReverseProxy(unittest.TestCase):
    VIEWERS = 100
    FPS = 30
    SECONDS = 10

    def test_a_hundred_viewers_through_nginx_get_the_cameras_rate(self):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                          else None)
        if nginx is None:
            self.skipTest("nginx is not installed (scripts/setup installs it)")
        with tempfile.TemporaryDirectory() as tmp:
            camera = NumberedCamera(tmp, 90, self.FPS)
            # Every viewer reaches lensbox from the proxy's one address: its share per address
            # is raised to all of them, as whoever runs a proxy in front has to.
            with lensbox_on_camsim(*camera.options,
                                   lensbox_options=(f"/l{self.VIEWERS}",)) as lb:
                port = base.free_port()
                with open(f"{tmp}/nginx.conf", "w") as f:
                    f.write(NGINX_CONFIG.format(dir=tmp, port=port, upstream=lb.port))
                proc = spawn([nginx, "-p", tmp, "-c", f"{tmp}/nginx.conf", "-e",
                              f"{tmp}/error.log"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.STDOUT)
                self.addCleanup(kill_session, proc)
                wait_for(lambda: base.port_is_listening(port), "nginx listening", proc=proc)
                viewers = [open_stream("127.0.0.1", port) for _ in range(self.VIEWERS)]
                indices = [[] for _ in viewers]
                last = [b""] * len(viewers)

                def got(i, picture):
                    indices[i].append(camera.index(hashlib.sha1(picture).digest()))
                    last[i] = picture

                try:
                    parsers = [Parts() for _ in viewers]
                    watch(viewers, parsers, 2, lambda i, picture: None)  # all under way
                    watch(viewers, parsers, self.SECONDS, got)
                finally:
                    for s in viewers:
                        s.close()
                shares = sorted(camera.share_received(i) for i in indices)
                rates = sorted(len(i) / self.SECONDS for i in indices)
                print(f"through nginx, {self.VIEWERS} viewers: pictures per second "
                      f"{rates[0]:.1f} to {rates[-1]:.1f}; share of the camera's frames "
                      f"{shares[0]:.2f} to {shares[-1]:.2f}", file=sys.stderr)
                # Each viewer gets the camera's frames one after the other: a frame skipped now
                # and then on a loaded machine, never a rate that the proxy or lensbox cut.
                self.assertGreaterEqual(shares[0], 0.8, shares)
                self.assertGreaterEqual(min(len(i) for i in indices), self.SECONDS * 5)
                for picture in last:
                    base.decode(picture)
                self.assertEqual(lb.stop(), 0)


class SlowLink(unittest.TestCase):
    """Two network namespaces: the camera, lensbox and a loopback viewer in one, a viewer in
    the other, joined by a wire of 200 ms delay, 2 % loss and 100 KB/s each way (vde_switch
    and wirefilter between two tap devices). Delay and loss alone do not make a link slow:
    TCP carried 1.8 MB/s over them here."""

    FPS = 15
    FRAMES = 300  # a cycle of 20 s, longer than any picture's age on the slow link
    SECONDS = 30
    DELAY_MS = 200
    LOSS_PERCENT = 2
    BYTES_PER_SECOND = 100_000

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces and tap devices need root")
        for program in ("ip", "vde_switch", "wirefilter"):
            need(program)
        tag = f"lb{os.getpid()}"
        self.server_ns, self.viewer_ns = f"{tag}s", f"{tag}v"
        for ns in (self.server_ns, self.viewer_ns):
            subprocess.run(["ip", "netns", "add", ns], check=True, timeout=WAIT)
            self.addCleanup(subprocess.run, ["ip", "netns", "delete", ns], timeout=WAIT)
            self.in_ns(ns, ["ip", "link", "set", "lo", "up"])
        self.procs = []  # ended before the namespaces are deleted
        self.addCleanup(self.end_all)

    def end_all(self):
        for proc in reversed(self.procs):
            kill_session(proc)

    def in_ns(self, ns, argv):
        subprocess.run(["ip", "netns", "exec", ns, *argv], check=True, timeout=WAIT)

    def start(self, ns, argv, **kwargs):
        proc = spawn(["ip", "netns", "exec", ns, *argv], **kwargs)
        self.procs.append(proc)
        return proc

    def test_slow_viewer_gets_the_newest_pictures_and_loopback_keeps_the_cameras_rate(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        # A tap device in each namespace; the switch and the filter read their consoles on
        # standard input and end when it closes, so the test holds it open.
        self.start(self.server_ns, ["vde_switch", "--hub", "--tap", "lbtap0", "--sock",
                                    f"{tmp}/switch"], stdin=subprocess.PIPE,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(f"{tmp}/switch/ctl"), "the switch's socket")
        self.start(self.viewer_ns, ["wirefilter", "-v", f"{tmp}/switch:tap://lbtap1", "-d",
                                    str(self.DELAY_MS), "-l", str(self.LOSS_PERCENT), "-b",
                                    str(self.BYTES_PER_SECOND)],
                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        has_tap = lambda ns, tap: subprocess.run(["ip", "netns", "exec", ns, "ip", "link",
                                                  "show", tap], capture_output=True,
                                                 timeout=WAIT).returncode == 0
        wait_for(lambda: has_tap(self.server_ns, "lbtap0") and has_tap(self.viewer_ns, "lbtap1"),
                 "both tap devices")
        # Addresses of these two namespaces alone: nothing outside them is reached.
        server_address = "10.231.0.1"
        for ns, tap, address in ((self.server_ns, "lbtap0", server_address),
                                 (self.viewer_ns, "lbtap1", "10.231.0.2")):
            self.in_ns(ns, ["ip", "addr", "add", f"{address}/30", "dev", tap])
            self.in_ns(ns, ["ip", "link", "set", tap, "up"])

        # Pictures larger than the link carries at the camera's rate.
        camera = NumberedCamera(tmp, self.FRAMES, self.FPS, noise=True)
        camsim = base.Child(["ip", "netns", "exec", self.server_ns, base.CAMSIM, "--listen",
                             "127.0.0.1:0", *camera.options])
        self.addCleanup(camsim.stop, signal.SIGKILL)
        camsim.wait_until(lambda raw: any(b"listening on" in l for l in raw), "listening line")
        camera_port = int(next(l for l in camsim.raw if b"listening on" in l).rsplit(b":", 1)[1])
        port = base.free_port()
        lensbox = base.Child(["ip", "netns", "exec", self.server_ns, base.LENSBOX, "/h",
                              f"/p{port}"],
                             env=dict(os.environ, USBCALLS_REMOTE=f"127.0.0.1:{camera_port}"))
        self.addCleanup(lensbox.stop, signal.SIGKILL)
        lensbox.wait_until(lambda raw: b"[open isochronous]\r\n" in raw, "the stream")

        me = os.path.abspath(__file__)
        viewers = {}
        for name, ns, host in (("slow", self.viewer_ns, server_address),
                               ("loopback", self.server_ns, "127.0.0.1")):
            viewers[name] = base.Child(["ip", "netns", "exec", ns, sys.executable, me,
                                        "--viewer", host, str(port)])
            self.addCleanup(viewers[name].stop, signal.SIGKILL)
        for child in viewers.values():
            child.wait_until(lambda raw: len(raw) >= 1, "a first picture", WAIT * 2)
        start = time.monotonic()
        slow = viewers["slow"]
        while time.monotonic() - start < self.SECONDS:  # the time both viewers are measured
            for name, child in viewers.items():
                self.assertTrue(child.alive(), f"the {name} viewer ended")
            time.sleep(0.5)

        def pictures(child):
            with child.cond:
                lines = list(child.raw)
            out = []
            for line in lines:
                at, digest = line.split()
                out.append((float(at), camera.index(bytes.fromhex(digest.decode()))))
            return out

        every_near = pictures(viewers["loopback"])
        far = [(at, i) for at, i in pictures(slow) if at >= start]
        for child in viewers.values():
            child.stop(signal.SIGKILL)
        near = [(at, i) for at, i in every_near if at >= start]
        # The loopback viewer keeps the camera's rate: it gets nearly every frame.
        near_share = camera.share_received([i for _, i in near])
        # The slow viewer's pictures: each one's age is the time since the loopback viewer got
        # the same frame. A queue of old pictures would age by most of a second every second.
        first_near = {}
        for at, i in every_near:
            first_near.setdefault(i, []).append(at)
        ages = []
        for at, i in far:
            seen = [t for t in first_near.get(i, []) if t <= at]
            self.assertTrue(seen, f"frame {i} reached the slow viewer before the loopback one")
            ages.append(at - seen[-1])
        carried = sum(camera.sizes[i] for _, i in far) / self.SECONDS
        third = len(ages) // 3
        growth = (sum(ages[-third:]) - sum(ages[:third])) / third if third else 0.0
        print(f"slow link: {len(far)} pictures in {self.SECONDS} s ({carried / 1000:.0f} KB/s), "
              f"ages {min(ages):.2f} to {max(ages):.2f} s (median {statistics.median(ages):.2f} s), "
              f"{growth:+.2f} s from the first third "
              f"to the last; loopback: {len(near)} pictures, {near_share:.2f} of the camera's "
              f"frames", file=sys.stderr)
        self.assertGreaterEqual(near_share, 0.8)
        self.assertGreaterEqual(len(near), self.SECONDS * self.FPS * 0.5)
        # The slow viewer gets what its link carries, and so only some of the frames.
        self.assertGreaterEqual(carried, self.BYTES_PER_SECOND * 0.4)
        self.assertLess(len(far), len(near) * 0.5, "the link did not slow the viewer down")
        # Each picture it gets is recent, and stays so: pictures queued in the socket buffers
        # would age it by a fraction of a second every second (up to 7.7 s in 30 s here, a
        # growth of several seconds from the first third to the last). The median, not the
        # oldest: on a loaded machine the link's own process may stall once (6.2 s seen).
        self.assertLess(statistics.median(ages), 4.5, ages)
        self.assertLess(growth, 1.0, ages)
        self.assertEqual(lensbox.stop(), 0)


def viewer(host, port):
    """Prints, for each picture of the stream, the time it arrived and its SHA-1."""
    s = open_stream(host, int(port))
    s.settimeout(None)
    parts = Parts()
    while True:
        data = s.recv(1 << 20)
        if not data:
            return
        now = time.monotonic()
        for picture in parts.feed(data):
            sys.stdout.write(f"{now:.6f} {hashlib.sha1(picture).hexdigest()}\n")
            sys.stdout.flush()


if __name__ == "__main__":
    if sys.argv[1] == "--viewer":
        viewer(*sys.argv[2:4])
        sys.exit(0)
    base.LENSBOX, base.CAMSIM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
