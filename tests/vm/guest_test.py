#!/usr/bin/python3
"""The libusb backend against a real kernel USB stack, in a QEMU guest (guest.py).

camsim runs here on a loopback port; inside the guest, vhci-hcd attaches its camera over USB/IP,
so that to the guest's kernel it is a real high-speed USB camera (usbcore, usbfs, uvcvideo), and
lensbox and camshow reach it through libusb only (USBCALLS_REMOTE empty). lensbox's pictures are
fetched from here through a hostfwd and checked with djpeg and Pillow.

  guest_test.py --lensbox PATH --camsim PATH [--camshow PATH] [--pictures N]

The checks run in order, each on the state the one before left: a camera that appears while
lensbox is already running (and /dev/bus/usb is missing when it starts), enumeration, MJPEG
pictures, uvcvideo back on every interface after a normal stop and after SIGTERM, a port that
another program holds (status 6), a camera server that stops answering (camsim stopped),
640x480 pictures in both formats, YUYV pictures, unplug in mid-stream, recovery once the camera
is back, stop after an unplug, camshow with one snapshot under Xvfb and uvcvideo back after its
window is closed, camshow at 640x480 with a snapshot of that size and uvcvideo back after
SIGTERM, and scripts/check-camera's report with its camshow session. Each prints one line with its time.
Exit status 0: all passed; 77: the machine lacks QEMU or a kernel image (the line says what), so
CTest counts it as skipped; 1: a check failed (the guest's console and kernel log follow).
"""

import argparse
import hashlib
import io
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import guest as vm  # noqa: E402

SKIPPED = 77
WAIT = 60.0  # seconds for anything the guest does: TCG on a loaded two-core machine
ONLINE = "On-line. Use Ctrl+Break to end."
OBTAIN_ERROR = "obtain thread error."
LENSBOX_PORT = 14225
CAMERA = {"idVendor": "1209", "idProduct": "0001", "speed": "480"}
DEVICE = "/sys/bus/usb/devices/1-1"  # the first port of the first virtual host controller
INTERFACES = {"1-1:1.0": ("0e", "01"), "1-1:1.1": ("0e", "02")}  # video control, streaming
LSAN_SUPPRESSIONS = os.path.join(ROOT, "tests", "viewer", "lsan.supp")

# lensbox goes back to waiting for a camera when its stream ends, and streams again when the
# camera is back. Until that recovery is in the program, the check is reported as skipped.
RECOVERY_CHECKED = True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(port):
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.settimeout(WAIT)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def check_jpeg(data, what, size=(320, 240)):
    """A whole JPEG picture of `size` that djpeg and Pillow decode without a word."""
    if data[:2] != b"\xff\xd8" or data[-2:] != b"\xff\xd9":
        raise AssertionError(f"{what}: not a whole JPEG picture ({len(data)} bytes,"
                             f" begins {data[:4].hex()}, ends {data[-2:].hex()})")
    djpeg = subprocess.run(["djpeg", "-ppm"], input=data, capture_output=True, timeout=WAIT)
    if djpeg.returncode != 0 or djpeg.stderr:
        raise AssertionError(f"{what}: djpeg: exit {djpeg.returncode}: {djpeg.stderr.decode()}")
    from PIL import Image
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        image = Image.open(io.BytesIO(data))
        image.load()
    if image.size != size:
        raise AssertionError(f"{what}: picture of {image.size}, not {size}")


class Run:
    SYSTEMD = False  # the guest boots with systemd as its first process
    BOOT_TIMEOUT = 120  # seconds from QEMU's start until the guest's agent answers
    CAMSIM_OPTIONS = []  # beyond --listen

    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.host_port = free_port()
        self.guest = None
        self.camsim = None
        self.lensbox = None
        self.display_env = None
        self.attached = False
        self.passed = 0
        self.skipped = []

    # ---- the machine -------------------------------------------------------------------------

    def start(self):
        self.camsim = subprocess.Popen(
            [self.args.camsim, "--listen", "127.0.0.1:0", *self.CAMSIM_OPTIONS],
            stdout=subprocess.PIPE,
            stderr=open(os.path.join(self.workdir, "camsim.err"), "wb"),
            preexec_fn=vm.die_with_parent)
        line = self.camsim.stdout.readline().decode()
        if "listening on" not in line:
            raise AssertionError(f"camsim did not start: {line!r}")
        camera_port = int(line.rsplit(":", 1)[1])
        self.guest = vm.Guest(self.workdir, camera_port, {LENSBOX_PORT: self.host_port},
                              boot_timeout=self.BOOT_TIMEOUT, systemd=self.SYSTEMD)
        g = self.guest
        g.run(["modprobe", "virtio_net"])
        g.run(["ip", "link", "set", "lo", "up"])
        g.run(["ip", "link", "set", "eth0", "up"])
        g.run(["ip", "addr", "add", "10.0.2.15/24", "dev", "eth0"])

    def stop(self):
        if self.guest:
            self.guest.kill()
        if self.camsim and self.camsim.poll() is None:
            self.camsim.send_signal(signal.SIGTERM)
            try:
                self.camsim.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.camsim.kill()
                self.camsim.wait()

    def diagnostics(self):
        text = ""
        if self.guest and not self.guest.closed:
            try:
                _, out, _ = self.guest.run(["dmesg"], check=False, timeout=20)
                text += "--- guest kernel log (end)\n" + out[-3000:]
            except AssertionError:
                pass
        if self.guest:
            text += "\n--- guest console (end)\n" + self.guest.console_tail()
        return text

    def attach(self):
        self.guest.run(["usbip", "attach", "-r", vm.GUEST_CAMERA_ADDRESS, "-b", "1-1"],
                       timeout=WAIT)
        self.attached = True
        self.guest.wait([{"path": DEVICE + "/idVendor", "text": CAMERA["idVendor"]}], WAIT,
                        "the attached camera in sysfs")

    def detach(self):
        self.guest.run(["usbip", "detach", "-p", "0"], timeout=WAIT)
        self.attached = False
        self.guest.wait([{"path": DEVICE, "exists": False}], WAIT, "the camera gone from sysfs")

    def wait_uvcvideo_bound(self):
        self.guest.wait(
            [{"path": f"/sys/bus/usb/devices/{i}/driver", "link": "uvcvideo"} for i in INTERFACES]
            + [{"path": "/dev/video0", "exists": True}], WAIT,
            "uvcvideo on every interface of the camera and /dev/video0")

    def wait_camera_held(self):
        """While a program holds the camera, uvcvideo is detached from it."""
        self.guest.wait([{"path": "/dev/video0", "exists": False}], WAIT,
                        "no /dev/video0 while the camera is held")

    # ---- the programs ------------------------------------------------------------------------

    def start_lensbox(self, *options):
        env = {"USBCALLS_REMOTE": "",
               "LSAN_OPTIONS": f"print_suppressions=0:suppressions={LSAN_SUPPRESSIONS}"}
        self.lensbox = self.guest.spawn([self.args.lensbox, *options], env=env, cwd="/tmp")
        self.lensbox.wait_line("started.", WAIT)
        return self.lensbox

    def wait_streaming(self, after=0):
        """lensbox listens and streams (the two lines come in either order)."""
        return max(self.lensbox.wait_line(ONLINE, WAIT, after),
                   self.lensbox.wait_line("[open isochronous]", WAIT, after))

    def stop_lensbox(self, sig=signal.SIGINT):
        """Stops lensbox and checks that it ended as a stopped lensbox should: "stopped." last,
        exit status 0, nothing from the C library or a sanitizer on its standard error."""
        box = self.lensbox
        before = len(box.lines)
        box.signal(sig)
        rc = box.wait_exit(WAIT)
        tail = box.lines[before:]
        if rc != 0 or "stopped." not in tail or "Assertion" in box.err or "Sanitizer" in box.err:
            raise AssertionError(f"lensbox after {sig.name}: exit {rc}, lines {tail!r},"
                                 f" stderr {box.err[-3000:]!r}")
        self.lensbox = None
        return tail

    def pictures(self, count, size=(320, 240)):
        seen = set()
        for i in range(count):
            data = fetch(self.host_port)
            check_jpeg(data, f"picture {i + 1}", size)
            seen.add(hashlib.sha256(data).digest())
        if len(seen) != count:
            raise AssertionError(f"{count} pictures, only {len(seen)} of them distinct")

    # ---- the checks --------------------------------------------------------------------------

    def camera_appears_after_start(self):
        g = self.guest
        g.wait([{"path": "/dev/bus/usb", "exists": False}], 1, "a guest without USB")
        self.start_lensbox("/m")
        g.run(["modprobe", "-a", "vhci-hcd", "uvcvideo"], timeout=WAIT)
        g.run(["/lib/systemd/systemd-udevd", "--daemon"], timeout=WAIT)
        self.attach()
        self.wait_streaming()

    def enumeration(self):
        conditions = [{"path": f"{DEVICE}/{k}", "text": v} for k, v in CAMERA.items()]
        for interface, (klass, subclass) in INTERFACES.items():
            base = f"/sys/bus/usb/devices/{interface}"
            conditions += [{"path": base + "/bInterfaceClass", "text": klass},
                           {"path": base + "/bInterfaceSubClass", "text": subclass}]
        self.guest.wait(conditions, 5, "camsim's camera as the guest's kernel sees it")

    def mjpeg_pictures(self):
        self.pictures(self.args.pictures)

    def stop_gives_the_camera_back(self, sig):
        """lensbox (the one running, else a new one) stopped by `sig` ends as a stopped lensbox
        should, and uvcvideo has every interface of the camera again."""
        if self.lensbox is None:
            self.start_lensbox("/m")
            self.wait_streaming()
        self.wait_camera_held()
        tail = self.stop_lensbox(sig)
        if tail[-2:] != ["[close isochronous]", "stopped."]:
            raise AssertionError(f"lensbox's last lines: {tail!r}")
        self.wait_uvcvideo_bound()

    def port_taken(self):
        """lensbox whose port another program holds: "bind: Address already in use", the stream
        stopped in order, "stopped.", status 6, and uvcvideo has every interface again."""
        g = self.guest
        holder = g.spawn(["python3", "-c",
                          "import socket, time; s = socket.socket(); "
                          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
                          f"s.bind(('0.0.0.0', {LENSBOX_PORT})); s.listen(1); "
                          "print('listening', flush=True); time.sleep(100000)"], cwd="/tmp")
        holder.wait_line("listening", WAIT)
        try:
            box = self.start_lensbox("/m")
            rc = box.wait_exit(WAIT)
            self.lensbox = None
            lines = box.lines
            if (rc != 6 or "bind: Address already in use" not in lines
                    or lines[-1] != "stopped." or "Sanitizer" in box.err
                    or "terminate" in box.err
                    or ("[open isochronous]" in lines and lines[-2] != "[close isochronous]")):
                raise AssertionError(f"lensbox with its port taken: exit {rc}, lines {lines!r},"
                                     f" stderr {box.err[-3000:]!r}")
        finally:
            holder.signal(signal.SIGKILL)
            holder.wait_exit(WAIT)
        self.wait_uvcvideo_bound()

    def clients_closed_at_once(self, count, what):
        """`count` clients, each closed without data within 2 s."""
        for i in range(count):
            started = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", self.host_port), timeout=10) as s:
                    data = s.recv(65536)
            except ConnectionResetError:
                data = b""
            except socket.timeout:
                raise AssertionError(f"{what}: client {i + 1} held for 10 s") from None
            took = time.monotonic() - started
            if data or took > 2.0:
                raise AssertionError(f"{what}: client {i + 1} got {len(data)} bytes after"
                                     f" {took:.1f} s")

    def first_client_turned_away(self, what):
        """Clients are turned away before the obtain thread prints its error line: the first
        client after the line is closed without data."""
        with socket.create_connection(("127.0.0.1", self.host_port), timeout=10) as s:
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                data = b""
            except socket.timeout:
                raise AssertionError(f"after {what!r}: a client held for 10 s") from None
        if data:
            raise AssertionError(f"after {what!r}: the first client got {len(data)} bytes")

    def silent_camera_server(self):
        """camsim stopped (SIGSTOP): its USB/IP connection stays open and nothing answers, so the
        guest kernel's vhci-hcd keeps every cancel of lensbox waiting (usb_kill_urb gives a
        transfer back only when the server answers the unlink or the connection ends). Clients
        are closed at once all the while; SIGTERM ends lensbox as soon as the kernel lets go,
        here when camsim goes on (SIGCONT); uvcvideo then has every interface again."""
        self.start_lensbox("/m")
        self.wait_streaming()
        self.pictures(1)
        box = self.lensbox
        at = len(box.lines)
        os.kill(self.camsim.pid, signal.SIGSTOP)
        try:
            box.wait_line(OBTAIN_ERROR, WAIT, at)
            self.first_client_turned_away(OBTAIN_ERROR)
            self.clients_closed_at_once(3, "after the stream ended")
            box.signal(signal.SIGTERM)
            self.clients_closed_at_once(2, "after SIGTERM")
            still_closing = box.rc is None
            # Where lensbox's threads wait in the kernel, for the line below.
            _, waits, _ = self.guest.run(
                ["sh", "-c", f"for t in /proc/{box.pid}/task/*; do cat $t/wchan; echo; done"],
                check=False)
        finally:
            os.kill(self.camsim.pid, signal.SIGCONT)
        resumed = time.monotonic()
        rc = box.wait_exit(WAIT)
        took = time.monotonic() - resumed
        self.lensbox = None
        tail = box.lines[at:]
        if rc != 0 or tail[-2:] != ["[close isochronous]", "stopped."] or "Sanitizer" in box.err:
            raise AssertionError(f"lensbox after SIGTERM behind a silent server: exit {rc},"
                                 f" lines {tail!r}, stderr {box.err[-3000:]!r}")
        held = (f"still closing the camera then, threads in {' '.join(sorted(set(waits.split())))}"
                if still_closing else "had ended before")
        print(f"     lensbox ended {took:.1f} s after camsim went on ({held})", flush=True)
        self.wait_uvcvideo_bound()

    def pictures_at_640x480(self):
        """lensbox /s640x480 in each format (camsim's camera offers 640x480 in both): pictures
        of that size through the guest's kernel, and the camera given back after each."""
        for option in ("/m", "/u"):
            self.start_lensbox(option, "/s640x480")
            self.wait_streaming()
            self.pictures(self.args.pictures, (640, 480))
            self.stop_lensbox()
            self.wait_uvcvideo_bound()

    def yuyv_pictures(self):
        self.start_lensbox("/u")
        self.wait_streaming()
        self.pictures(self.args.pictures)

    def unplug_in_mid_stream(self):
        at = len(self.lensbox.lines)
        self.detach()
        self.unplugged_at = self.lensbox.wait_line(OBTAIN_ERROR, WAIT, at)
        if RECOVERY_CHECKED:
            # The camera is closed at once (on a device that has gone), and looked for again.
            self.lensbox.wait_line("[close isochronous]", WAIT, self.unplugged_at)

    def recovery_after_attach(self):
        self.attach()
        self.lensbox.wait_line("[open isochronous]", WAIT, self.unplugged_at)
        self.pictures(self.args.pictures)
        at = len(self.lensbox.lines)
        self.detach()
        self.lensbox.wait_line(OBTAIN_ERROR, WAIT, at)

    def stop_after_unplug(self):
        self.stop_lensbox()

    def start_display(self):
        """Xvfb with openbox, once openbox carries out requests (scripts/wait-window-manager
        says why a window mapped before then can stay unmapped)."""
        g = self.guest
        # -noreset: the helper's first client may leave while openbox connects, and a server
        # that resets when its last client leaves drops openbox's connection.
        xvfb = g.spawn(["Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten",
                        "tcp", "-noreset"], cwd="/tmp")
        display = ":" + xvfb.lines[xvfb.wait_line(lambda line: line.isdigit(), WAIT)]
        env = {"DISPLAY": display}
        g.spawn(["openbox"], env=env, cwd="/tmp")
        helper = os.path.join(ROOT, "scripts", "wait-window-manager")
        rc, _, err = g.run([helper, str(int(WAIT))], env=env, check=False, timeout=WAIT + 10)
        if rc != 0:
            raise AssertionError(f"openbox does not carry out requests: {err.strip()}")
        self.display_env = env

    def start_camshow(self, *options):
        """camshow with its window shown and the camera held (uvcvideo detached)."""
        g = self.guest
        env = self.display_env
        g.run(["mkdir", "-p", "/tmp/camshow"])
        viewer = g.spawn(self.camshow_command() + list(options), cwd="/tmp/camshow", env=dict(
            env, USBCALLS_REMOTE="",
            LSAN_OPTIONS=f"print_suppressions=0:suppressions={LSAN_SUPPRESSIONS}"))
        _, out, _ = g.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                           "^CamShow 0!0$"], env=env, timeout=WAIT)
        self.wait_camera_held()
        return viewer, out.split()[0]

    def camshow_command(self):
        return [self.args.camshow]

    def camshow_ended(self, viewer, how):
        """camshow ended with status 0 and uvcvideo has every interface of the camera again."""
        rc = viewer.wait_exit(WAIT)
        try:
            self.wait_uvcvideo_bound()
        except AssertionError as e:
            raise AssertionError(f"camshow after {how} (exit {rc}): {e}") from None
        if rc != 0 or "Sanitizer" in viewer.err:
            raise AssertionError(f"camshow after {how}: exit {rc}, stderr {viewer.err[-3000:]!r}")

    def camshow_snapshot(self):
        if not self.args.camshow:
            raise AssertionError("no camshow was built")
        self.attach()
        self.wait_uvcvideo_bound()
        self.start_display()
        viewer, window = self.start_camshow()
        self.snapshot_showing_the_picture(window, self.display_env)
        self.guest.run(["xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers",
                        "alt+F4"], env=self.display_env, timeout=WAIT)
        self.camshow_ended(viewer, "Alt+F4")

    def camshow_sigterm(self):
        viewer, window = self.start_camshow("/s640x480")
        self.snapshot_showing_the_picture(window, self.display_env, (640, 480))
        viewer.signal(signal.SIGTERM)
        self.camshow_ended(viewer, "SIGTERM")

    def snapshot_showing_the_picture(self, window, env, size=(320, 240)):
        """Alt+S until the snapshot shows camsim's picture, of `size`: one taken before the
        first frame has arrived is black (the test pattern's colour bars are far from it)."""
        from PIL import Image, ImageStat
        g = self.guest
        bmp, jpg = "/tmp/camshow/camshow.bmp", "/tmp/camshow/camshow.jpg"
        deadline = time.monotonic() + WAIT
        while True:
            g.run(["rm", "-f", bmp, jpg])
            g.run(["xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers",
                   "alt+s"], env=env, timeout=WAIT)
            # The widths here are multiples of 4: BMP rows without padding.
            g.wait([{"path": bmp, "size": 26 + 3 * size[0] * size[1]},
                    {"path": jpg, "exists": True}], WAIT, "the snapshot files")
            # camshow.jpg may still be being written: read it until it is whole.
            while True:
                _, text, _ = g.run(["cat", jpg])
                data = text.encode("latin-1")
                try:
                    check_jpeg(data, "camshow.jpg", size)
                    break
                except AssertionError:
                    if time.monotonic() > deadline:
                        raise
            level = ImageStat.Stat(Image.open(io.BytesIO(data)).convert("L")).mean[0]
            if level > 8:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"camshow's snapshots stay dark (mean {level:.1f} of 255)")

    def check_camera_report(self):
        script = os.path.join(ROOT, "scripts", "check-camera")
        camshow = ["--camshow", self.args.camshow] if self.args.camshow else ["--no-camshow"]
        rc, out, err = self.guest.run(
            [script, "--seconds", "2", "--lensbox", self.args.lensbox, *camshow], check=False,
            timeout=5 * WAIT,
            env={"LSAN_OPTIONS": f"print_suppressions=0:suppressions={LSAN_SUPPRESSIONS}"})
        wanted = ["camera 1-1: 1209:0001", "format chosen: ", "pictures/s", "errors: none"]
        if self.args.camshow:
            wanted += ["window: 'CamShow 0!0'", "snapshot: camshow.jpg", "closed: exit 0"]
        if rc != 0 or any(w not in out for w in wanted):
            raise AssertionError(f"check-camera: exit {rc}, report:\n{out}{err[-2000:]}")
        print(out, end="", flush=True)

    def control_through_the_kernel(self):
        """--control through libusb, usbfs and vhci-hcd: contrast and saturation 0 and
        brightness 60 make every pixel of camsim's YUYV picture Y 188, 200 of 255 once lensbox
        has converted it. Last of the checks: camsim keeps the values, as a camera does."""
        box = self.start_lensbox("/u", "--control", "contrast=0", "--control", "saturation=0",
                                 "--control", "brightness=60")
        self.wait_streaming()
        from PIL import Image
        data = fetch(self.host_port)
        check_jpeg(data, "picture")
        grey = Image.open(io.BytesIO(data)).convert("L")
        level = sum(grey.getdata()) / (grey.width * grey.height)
        self.stop_lensbox()
        if abs(level - 200) > 5:
            raise AssertionError(f"mean luma {level:.1f}, not 200: the controls were not set;"
                                 f" lensbox's standard error: {box.err[-2000:]!r}")

    # ---- the sequence ------------------------------------------------------------------------

    def check(self, name, action, enabled=True, reason=""):
        if not enabled:
            print(f"skip {name}: {reason}", flush=True)
            self.skipped.append(name)
            return
        started = time.monotonic()
        try:
            result = action()
        except AssertionError as e:
            raise AssertionError(f"{name}: {e}") from None
        # A check may answer a figure it measured (a text), which its line shows.
        shown = f"{name}: {result}" if isinstance(result, str) else name
        print(f"ok   {shown} ({time.monotonic() - started:.1f} s)", flush=True)
        self.passed += 1

    def all(self):
        started = time.monotonic()
        self.check("guest booted, network up", self.start)
        self.check("camera attached after lensbox started (no /dev/bus/usb then): streams",
                   self.camera_appears_after_start)
        self.check("enumerated at high speed, video control and streaming interfaces",
                   self.enumeration)
        self.check(f"MJPEG: {self.args.pictures} pictures, valid and distinct", self.mjpeg_pictures)
        for sig in (signal.SIGINT, signal.SIGTERM):
            self.check(f"stop by {sig.name}: uvcvideo bound to every interface, /dev/video0 back",
                       lambda sig=sig: self.stop_gives_the_camera_back(sig))
        self.check("port taken: status 6 after stopped., uvcvideo bound to every interface",
                   self.port_taken)
        self.check("silent camera server: clients closed at once, SIGTERM ends lensbox when the"
                   " kernel lets go, uvcvideo back", self.silent_camera_server)
        self.check(f"640x480, MJPEG and YUYV: {self.args.pictures} pictures each of that size,"
                   " uvcvideo back after each", self.pictures_at_640x480)
        self.check(f"YUYV: {self.args.pictures} pictures, valid and distinct", self.yuyv_pictures)
        self.check("unplug in mid-stream: obtain thread error", self.unplug_in_mid_stream)
        self.check("recovery: streams again after the camera is attached again",
                   self.recovery_after_attach, RECOVERY_CHECKED,
                   "lensbox does not yet go back to waiting for a camera after its stream ended")
        self.check("stop after unplug: no crash, stopped.", self.stop_after_unplug)
        self.check("camshow under Xvfb: one snapshot, uvcvideo back after it closed",
                   self.camshow_snapshot)
        self.check("camshow at 640x480: a snapshot of that size; ended by SIGTERM: exit 0,"
                   " uvcvideo back", self.camshow_sigterm)
        self.check("scripts/check-camera: a report without errors", self.check_camera_report)
        self.check("--control through the kernel's USB stack: the picture changes",
                   self.control_through_the_kernel)
        total = time.monotonic() - started
        print(f"vm guest test: {self.passed} passed, 0 failed, {len(self.skipped)} skipped"
              f" in {total:.1f} s", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lensbox", required=True)
    parser.add_argument("--camsim", required=True)
    parser.add_argument("--camshow")
    parser.add_argument("--pictures", type=int, default=5)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    # The guest sees the host's files at the same paths, but starts its programs elsewhere.
    for name in ("lensbox", "camsim", "camshow"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))

    return run_checks(lambda workdir: Run(args, workdir), "vm guest test", args.keep)


def run_checks(make_run, title, keep, systemd=False):
    """Runs the checks of `make_run(workdir)` with a work folder of its own: 0 when they passed,
    1 when one failed (the guest's console and kernel log are printed), SKIPPED (77) when this
    machine lacks what the guest needs (the line says what)."""
    missing = vm.missing_tools(systemd)
    if missing:
        print(f"{title} skipped: this machine lacks " + ", ".join(missing) +
              " (scripts/setup --vm installs them)", flush=True)
        return SKIPPED

    workdir = tempfile.mkdtemp(prefix="camtools-vm-")
    run = make_run(workdir)
    try:
        run.all()
        return 0
    except AssertionError as e:
        print(f"FAIL {e}", flush=True)
        print(run.diagnostics(), flush=True)
        return 1
    except Exception:
        traceback.print_exc()
        print(run.diagnostics(), flush=True)
        return 1
    finally:
        run.stop()
        if keep:
            print(f"work folder kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
