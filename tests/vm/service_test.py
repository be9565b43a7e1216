#!/usr/bin/python3
"""lensbox as users install it: the Debian packages under systemd, in a QEMU guest (guest.py).

The guest boots with systemd as its first process over the host's root, installs the packages of
a release build tree (cpack -G DEB) with dpkg -i and attaches camsim's camera through vhci-hcd,
as guest_test.py does; lensbox then runs as the installed units run it, and its pictures are
fetched from here through a hostfwd to the socket's port.

  service_test.py --build DIR --camsim PATH

The checks run in order, each on the state the one before left (see Service.all), and each
prints one line with its time. While lensbox.service runs, a drop-in lifts its system-call filter
and has the kernel log every call outside the filter instead; the journal's audit records of
lensbox must be none once the checks have run. Exit status 0: all passed; 77: the machine lacks
QEMU, a kernel image, systemd or auditctl (the line says what), so CTest counts it as skipped; 1:
a check failed (the guest's console, kernel log and journal follow).
"""

import argparse
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import guest_test  # noqa: E402
from guest_test import check_jpeg, fetch  # noqa: E402

# Seconds for anything the guest does, also in guest_test's helpers: systemd, dpkg and the
# journal make this guest far busier than the plain one, and a loaded machine (stress-ng on
# every core beside the team's builds) slows a command of it down to a minute and more.
WAIT = guest_test.WAIT = 180.0

SERVICE = "lensbox.service"
SOCKET = "lensbox.socket"
PACKAGES = ["camtools-lensbox", "camtools-camshow", "camtools-udev", "camtools-camsim"]
LENSBOX = "/usr/bin/lensbox"
DROP_IN = "/etc/systemd/system/lensbox.service.d/log-filtered-calls.conf"
SOCKET_DROP_IN = "/etc/systemd/system/lensbox.socket.d/override.conf"
# The HTTP mode through the same unit, with a watchdog short enough for a test.
HTTP_DROP_IN = "/etc/systemd/system/lensbox.service.d/http.conf"
WATCHDOG_SEC = 10
PROBE = "/etc/systemd/system/log-filtered-calls-probe.service"
VIEWER_USER = "camviewer"
DYNAMIC_UIDS = range(61184, 65520)  # where systemd takes the users of DynamicUser=yes
PORT_SETUP_FAILED = "6"  # lensbox's exit status when its port cannot be set up (lensbox(1))
SECURITY_LIMIT = 2.0
# The journal's priorities (syslog levels) of lensbox's lines: its console on standard output
# gets the unit's default, its lines on standard error carry their own ("<3>lensbox: ...").
INFO, WARNING, ERROR = "6", "4", "3"
NO_CAMERA_LINE = ("lensbox: no camera after 3 s, still waiting: check that one is plugged in"
                  " (lsusb), that the udev rule (camtools-udev) and group video let this user open"
                  " it, and USBCALLS_REMOTE (unset: only cameras on this machine)")

# Holds lensbox's port in the guest, as another program that got there first would.
PORT_HOLDER = f"""
import signal, socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", {guest_test.LENSBOX_PORT}))
s.listen()
print("holding", flush=True)
signal.pause()
"""

# What `systemctl show` must report of the running service: the sandbox of the shipped unit.
SANDBOX = {
    "DynamicUser": "yes",
    "PrivateUsers": "yes",
    "SupplementaryGroups": "video",
    "DevicePolicy": "closed",
    "ProtectSystem": "strict",
    "ProtectHome": "yes",
    "PrivateTmp": "yes",
    "NoNewPrivileges": "yes",
    "CapabilityBoundingSet": "",
    "RestrictNamespaces": "yes",
    "MemoryDenyWriteExecute": "yes",
    "LockPersonality": "yes",
}


def syscall_names():
    """x86-64 system-call numbers to names, from the kernel headers when they are installed."""
    names = {}
    try:
        with open("/usr/include/x86_64-linux-gnu/asm/unistd_64.h") as f:
            for line in f:
                m = re.match(r"#define __NR_(\w+) (\d+)", line)
                if m:
                    names[int(m.group(2))] = m.group(1)
    except OSError:
        pass
    return names


class Service(guest_test.Run):
    SYSTEMD = True
    # Booting systemd takes 20 s on an idle machine, 160 s on a loaded one.
    BOOT_TIMEOUT = 600

    def __init__(self, args, workdir):
        super().__init__(args, workdir)
        self.journal = None
        self.allowed_calls = None

    # ---- the machine -------------------------------------------------------------------------

    def start(self):
        # The packages first: the guest sees this machine's files as they were when it booted.
        self.debs = os.path.join(self.workdir, "debs")
        config = os.path.join(self.args.build, "CPackConfig.cmake")
        done = subprocess.run(["cpack", "--config", config, "-G", "DEB", "-B", self.debs],
                              capture_output=True, text=True, timeout=10 * WAIT)
        if done.returncode != 0:
            raise AssertionError(f"cpack: exit {done.returncode}: {done.stdout}{done.stderr}")
        super().start()
        g = self.guest
        _, comm, _ = g.run(["cat", "/proc/1/comm"])
        _, state, _ = g.run(["systemctl", "is-system-running", "--wait"], check=False,
                            timeout=2 * WAIT)
        if comm.strip() != "systemd" or state.strip() != "running":
            _, failed, _ = g.run(["systemctl", "--failed", "--no-pager"], check=False)
            raise AssertionError(f"first process {comm.strip()!r}, system {state.strip()!r}:"
                                 f"\n{failed}")

    def diagnostics(self):
        text = super().diagnostics()
        if self.guest and not self.guest.closed:
            for what, selection in (("warnings and errors", ["--priority=warning"]),
                                    ("lensbox's units", [f"--unit={SERVICE}",
                                                         f"--unit={SOCKET}"])):
                _, out, _ = self.guest.run(["journalctl", "--boot", "--no-pager", "--lines=40",
                                            "--output=short-monotonic", *selection],
                                           check=False, timeout=20)
                text += f"\n--- guest journal, {what} (end)\n" + out
        return text

    def show(self, unit, *properties):
        _, out, _ = self.guest.run(["systemctl", "show", unit] +
                                   [f"--property={p}" for p in properties])
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def wait_unit(self, unit, wanted, what):
        """Waits until `systemctl show` reports every property of `wanted` with its value (or a
        value that satisfies it, when it is a function); answers what it reported last."""
        deadline = time.monotonic() + WAIT
        while True:
            state = self.show(unit, *wanted)
            if all(v(state[k]) if callable(v) else state[k] == v for k, v in wanted.items()):
                return state
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: not within {WAIT} s ({state})")
            time.sleep(0.1)

    def wait_message(self, text, after, priority=INFO):
        """The journal follower's line index of lensbox's first message `text`, with `priority`,
        from `after` on."""
        def is_it(line):
            entry = json.loads(line)
            return (entry.get("_COMM") == "lensbox" and entry.get("MESSAGE") == text
                    and entry.get("PRIORITY") == priority)
        return self.journal.wait_line(is_it, WAIT, after)

    def picture(self, what):
        check_jpeg(fetch(self.host_port), what)

    def http_get(self, path):
        """Status, fields (lower-case names) and body of one GET through the hostfwd."""
        connection = http.client.HTTPConnection("127.0.0.1", self.host_port, timeout=WAIT)
        try:
            # The guest's lensbox sees its own address, not this side's: "localhost" is the
            # name its Host rule takes for a listener on every address.
            connection.request("GET", path, headers={"Host": "localhost"})
            response = connection.getresponse()
            return (response.status, {k.lower(): v for k, v in response.getheaders()},
                    response.read())
        finally:
            connection.close()

    def stream_parts(self, count):
        """The first `count` pictures of /stream through the hostfwd."""
        with socket.create_connection(("127.0.0.1", self.host_port), timeout=WAIT) as s:
            s.settimeout(WAIT)
            s.sendall(b"GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n")
            data = b""

            def until(mark):
                nonlocal data
                while mark not in data:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise AssertionError(f"the stream ended: {data[:200]!r}")
                    data += chunk
                at = data.index(mark) + len(mark)
                piece, data = data[:at], data[at:]
                return piece

            head = until(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 200 OK\r\n"):
                raise AssertionError(f"/stream answered {head[:80]!r}")
            parts = []
            while len(parts) < count:
                part_head = until(b"\r\n\r\n").decode("latin-1")
                length = int(re.search(r"Content-Length: (\d+)", part_head).group(1))
                while len(data) < length + 2:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise AssertionError("the stream ended inside a part")
                    data += chunk
                parts.append(data[:length])
                data = data[length + 2:]
            return parts

    def main_process(self):
        """The service's main process id and its /proc status fields."""
        pid = self.show(SERVICE, "MainPID")["MainPID"]
        if pid == "0":
            raise AssertionError("the service has no main process")
        _, out, _ = self.guest.run(["cat", f"/proc/{pid}/status"])
        return pid, dict(line.split(":\t", 1) for line in out.splitlines() if ":\t" in line)

    def audit_records(self, exe):
        """The kernel's records of logged system calls of program `exe`, from the journal."""
        _, out, _ = self.guest.run(["journalctl", "_TRANSPORT=audit", "--no-pager", "-o", "cat"])
        return [line for line in out.splitlines()
                if line.startswith("SECCOMP ") and f'exe="{exe}"' in line]

    # ---- the checks --------------------------------------------------------------------------

    def install(self):
        g = self.guest
        # The host's root is a container's: its policy-rc.d forbids starting and stopping
        # services, which an installed system allows. Updating the manual page index after
        # dpkg takes minutes under emulation and is not what is tested.
        g.run(["rm", "-f", "/usr/sbin/policy-rc.d", "/var/lib/man-db/auto-update"])
        debs = sorted(os.path.join(self.debs, name) for name in os.listdir(self.debs)
                      if name.endswith(".deb"))
        g.run(["dpkg", "-i", *debs], timeout=5 * WAIT)
        _, out, _ = g.run(["dpkg-query", "-W", "-f", "${Package} ${Status}\n", *PACKAGES])
        if sorted(out.splitlines()) != sorted(f"{p} install ok installed" for p in PACKAGES):
            raise AssertionError(f"installed: {out!r}")
        _, out, _ = g.run(["systemctl", "is-enabled", SOCKET, SERVICE], check=False)
        if out.split() != ["disabled", "disabled"]:
            raise AssertionError(f"after installation the units are {out.split()}")
        self.journal = g.spawn(["journalctl", "--follow", "--output=json", "--lines=all",
                                f"--unit={SERVICE}"])

    def camera_node(self):
        g = self.guest
        g.run(["modprobe", "vhci-hcd"], timeout=WAIT)
        self.attach()
        self.wait_uvcvideo_bound()
        g.run(["udevadm", "settle"], timeout=WAIT)
        _, bus, _ = g.run(["cat", guest_test.DEVICE + "/busnum", guest_test.DEVICE + "/devnum"])
        busnum, devnum = (int(n) for n in bus.split())
        self.camera_path = f"/dev/bus/usb/{busnum:03d}/{devnum:03d}"
        _, out, _ = g.run(["stat", "-c", "%G %a", self.camera_path])
        if out.split() != ["video", "660"]:
            raise AssertionError(f"{self.camera_path}: group and mode {out.split()}")

    def camshow_as_user(self):
        g = self.guest
        g.run(["useradd", "--create-home", "--groups", "video", VIEWER_USER])
        g.run(["install", "-d", "-o", VIEWER_USER, "/tmp/camshow"])
        self.start_display()
        viewer, window = self.start_camshow()
        _, out, _ = g.run(["ps", "-o", "user=", "-p", str(viewer.pid)])
        if out.strip() != VIEWER_USER:
            raise AssertionError(f"camshow runs as {out.strip()!r}")
        self.snapshot_showing_the_picture(window, self.display_env)
        g.run(["xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers",
               "alt+F4"], env=self.display_env, timeout=WAIT)
        self.camshow_ended(viewer, "Alt+F4")

    def camshow_command(self):
        return ["setpriv", f"--reuid={VIEWER_USER}", f"--regid={VIEWER_USER}", "--init-groups",
                "--", "/usr/bin/camshow"]

    def log_filtered_calls(self):
        """A drop-in replaces the filter by a log of every call outside it, for the checks that
        follow; a probe that makes one such call shows that the kernel's records reach the
        journal."""
        g = self.guest
        allowed = self.show(SERVICE, "SystemCallFilter")["SystemCallFilter"]
        if not allowed or allowed.startswith("~"):
            raise AssertionError(f"the unit's filter is not a list of allowed calls: {allowed!r}")
        self.allowed_calls = allowed
        log = f"SystemCallLog=~{allowed}\n"
        g.run(["mkdir", "-p", os.path.dirname(DROP_IN)])
        g.run(["sh", "-c", f'printf "%s" "$1" >{DROP_IN}', "-",
               "[Service]\nSystemCallFilter=\n" + log])
        # setpriority (nice) is in @resources, which the unit refuses.
        g.run(["sh", "-c", f'printf "%s" "$1" >{PROBE}', "-",
               "[Service]\nType=oneshot\nExecStart=/usr/bin/nice -n 1 /bin/true\n" + log])
        # The kernel reports logged calls through audit, and only with a rule loaded; the rule
        # here matches nothing.
        g.run(["auditctl", "-e", "1", "-b", "8192"])
        g.run(["auditctl", "-a", "never,exit", "-F", "arch=b64", "-S", "all"])
        g.run(["systemctl", "daemon-reload"], timeout=WAIT)
        g.run(["systemctl", "start", os.path.basename(PROBE)], timeout=WAIT)
        deadline = time.monotonic() + WAIT
        while not any(" syscall=141 " in r for r in self.audit_records("/usr/bin/nice")):
            if time.monotonic() > deadline:
                raise AssertionError("the probe's setpriority is not in the journal")
            time.sleep(0.1)
        g.run(["rm", PROBE])
        shown = self.show(SERVICE, "SystemCallFilter", "SystemCallLog")
        if shown["SystemCallFilter"] not in ("", "~") or not shown["SystemCallLog"]:
            raise AssertionError(f"the drop-in did not take effect: {shown}")

    def loopback_socket(self):
        """The packaged socket listens on 127.0.0.1 and ::1 only; the drop-in that lensbox's
        README gives (what systemctl edit writes) opens it to the network for the checks that
        follow, which fetch through the guest's network address."""
        g = self.guest
        g.run(["systemctl", "start", SOCKET], timeout=WAIT)
        self.wait_unit(SOCKET, {"ActiveState": "active"}, "the socket listening")
        port = guest_test.LENSBOX_PORT
        _, out, _ = g.run(["ss", "--tcp", "--listening", "--numeric", "--no-header",
                           f"sport = :{port}"])
        listening = sorted(line.split()[3] for line in out.splitlines())
        if listening != sorted([f"127.0.0.1:{port}", f"[::1]:{port}"]):
            raise AssertionError(f"the packaged socket listens on {listening}")
        g.run(["systemctl", "stop", SOCKET], timeout=WAIT)
        g.run(["mkdir", "-p", os.path.dirname(SOCKET_DROP_IN)])
        g.run(["sh", "-c", f'printf "%s" "$1" >{SOCKET_DROP_IN}', "-",
               f"[Socket]\nListenStream=\nListenStream={port}\n"])
        g.run(["systemctl", "daemon-reload"], timeout=WAIT)

    def first_client(self):
        g = self.guest
        g.run(["systemctl", "enable", "--now", SOCKET], timeout=WAIT)
        self.wait_unit(SOCKET, {"ActiveState": "active"}, "the socket listening")
        before = self.show(SERVICE, "ActiveState")["ActiveState"]
        if before != "inactive":
            raise AssertionError(f"the service is {before} before the first client")
        self.picture("the first client's picture")
        self.wait_unit(SERVICE, {"ActiveState": "active", "SubState": "running"},
                       "the service running")
        self.wait_message(f"lensbox: serving pictures on [::]:{guest_test.LENSBOX_PORT}", 0)

    def sandboxed(self):
        g = self.guest
        state = self.show(SERVICE, *SANDBOX)
        wrong = {k: state.get(k) for k, v in SANDBOX.items() if state.get(k) != v}
        if wrong:
            raise AssertionError(f"systemctl show: {wrong}, expected {SANDBOX}")
        pid, status = self.main_process()
        uid = int(status["Uid"].split()[0])
        _, video, _ = g.run(["getent", "group", "video"])
        video_gid = video.split(":")[2]
        _, own_ns, _ = g.run(["readlink", f"/proc/{pid}/ns/user", "/proc/1/ns/user"])
        _, fds, _ = g.run(["find", f"/proc/{pid}/fd", "-lname", self.camera_path])
        problems = []
        if uid not in DYNAMIC_UIDS:
            problems.append(f"uid {uid} is not a dynamic user's")
        if video_gid not in status["Groups"].split():
            problems.append(f"groups {status['Groups']!r} without video ({video_gid})")
        for field, value in (("CapEff", "0000000000000000"), ("NoNewPrivs", "1"),
                             ("Seccomp", "2")):
            if status[field].strip() != value:
                problems.append(f"{field} {status[field].strip()}")
        if len(set(own_ns.split())) != 2:
            problems.append("the user namespace of the first process")
        if not fds.strip():
            problems.append(f"{self.camera_path} not open")
        if problems:
            raise AssertionError(f"lensbox (pid {pid}): " + "; ".join(problems))

    def unit_limits(self):
        """The unit sets the descriptor limit that the HTTP mode's 1,024 connections need, since
        its filter refuses lensbox's own raise, and a memory limit above their worst case."""
        pid, _ = self.main_process()
        _, limits, _ = self.guest.run(["cat", f"/proc/{pid}/limits"])
        files = next(line.split()[3:5] for line in limits.splitlines()
                     if line.startswith("Max open files"))
        memory = self.show(SERVICE, "MemoryMax")["MemoryMax"]
        if files != ["1152", "1152"] or memory != str(384 * 1024 * 1024):
            raise AssertionError(f"open files {files}, MemoryMax {memory}")

    def killed(self):
        g = self.guest
        pid, _ = self.main_process()
        before = self.show(SERVICE, "MainPID", "NRestarts")
        g.run(["kill", "-9", pid])
        self.wait_unit(SERVICE, {"ActiveState": "active", "SubState": "running",
                                 "NRestarts": str(int(before["NRestarts"]) + 1),
                                 "MainPID": lambda pid: pid not in ("0", before["MainPID"])},
                       "the service started again by systemd")
        self.picture("the picture after the restart")

    def replugged(self):
        before = self.show(SERVICE, "MainPID", "NRestarts")
        at = len(self.journal.lines)
        self.detach()
        at = self.wait_message("obtain thread error.", at)
        at = self.wait_message("[close isochronous]", at)
        self.attach()
        self.wait_message("[open isochronous]", at)
        self.picture("the picture after the camera came back")
        after = self.show(SERVICE, "MainPID", "NRestarts", "ActiveState")
        if (after["MainPID"], after["NRestarts"]) != (before["MainPID"], before["NRestarts"]):
            raise AssertionError(f"the service was restarted: before {before}, after {after}")

    def raw_ready_with_camera(self):
        """Type=notify: the raw mode says READY=1 only once its port listens, which is once a
        camera streams; until then the unit stays activating."""
        g = self.guest
        g.run(["systemctl", "stop", SOCKET, SERVICE], timeout=WAIT)
        self.detach()
        at = len(self.journal.lines)
        g.run(["systemctl", "start", "--no-block", SERVICE], timeout=WAIT)
        self.wait_message(NO_CAMERA_LINE, at, WARNING)
        state = self.show(SERVICE, "ActiveState", "SubState", "Type")
        if state != {"ActiveState": "activating", "SubState": "start", "Type": "notify"}:
            raise AssertionError(f"without a camera: {state}")
        self.attach()
        self.wait_unit(SERVICE, {"ActiveState": "active", "SubState": "running"},
                       "the service ready once the camera streams")
        self.wait_message(f"lensbox: serving pictures on 0.0.0.0:{guest_test.LENSBOX_PORT}", at)
        self.picture("the picture once ready")

    def http_mode(self):
        """/h through the unit (a drop-in): ready without a camera, 503 and the placeholder
        meanwhile, the camera's pictures once it is there."""
        g = self.guest
        g.run(["systemctl", "stop", SERVICE], timeout=WAIT)
        self.detach()
        g.run(["sh", "-c", f'printf "%s" "$1" >{HTTP_DROP_IN}', "-",
               f"[Service]\nExecStart=\nExecStart={LENSBOX} /h\nWatchdogSec={WATCHDOG_SEC}s\n"])
        g.run(["systemctl", "daemon-reload"], timeout=WAIT)
        at = len(self.journal.lines)
        # Type=notify: the start returns once lensbox has said READY=1, with no camera yet.
        g.run(["systemctl", "start", SERVICE], timeout=WAIT)
        state = self.show(SERVICE, "ActiveState", "SubState")
        if state != {"ActiveState": "active", "SubState": "running"}:
            raise AssertionError(f"/h without a camera: {state}")
        self.wait_message(f"lensbox: serving HTTP on http://0.0.0.0:{guest_test.LENSBOX_PORT}/",
                          at)
        # The unit's LimitNOFILE= gives /h its descriptors: lensbox has nothing to raise.
        for line in list(self.journal.lines[at:]):
            message = json.loads(line).get("MESSAGE", "")
            if isinstance(message, str) and "cannot raise the descriptor limit" in message:
                raise AssertionError(f"the journal has {message!r}")
        status, fields, _ = self.http_get("/snapshot.jpg")
        if status != 503 or fields.get("retry-after") != "1":
            raise AssertionError(f"a snapshot without a camera: {status} {fields}")
        placeholder, again = self.stream_parts(2)
        if placeholder != again or placeholder[24:37] != b"Tev's Lensbox":
            raise AssertionError("no placeholder on the stream without a camera")
        check_jpeg(placeholder, "the placeholder")
        self.attach()
        self.wait_message("[open isochronous]", at)
        status, _, body = self.http_get("/snapshot.jpg")
        if status != 200:
            raise AssertionError(f"a snapshot with the camera: {status}")
        check_jpeg(body, "the snapshot")
        for part in self.stream_parts(3):
            if part[24:37] == b"Tev's Lensbox":
                raise AssertionError("the placeholder with the camera streaming")
            check_jpeg(part, "a part of the stream")

    def watchdog(self):
        """WATCHDOG=1 keeps coming (systemd's watchdog time stamp moves); a lensbox stopped
        with SIGSTOP is restarted after WatchdogSec."""
        g = self.guest
        before = self.show(SERVICE, "MainPID", "NRestarts", "WatchdogUSec",
                           "WatchdogTimestampMonotonic")
        if before["WatchdogUSec"] not in (f"{WATCHDOG_SEC}s", str(WATCHDOG_SEC * 1000000)):
            raise AssertionError(f"the watchdog is not set: {before}")
        self.wait_unit(SERVICE, {"WatchdogTimestampMonotonic":
                                 lambda t: t != before["WatchdogTimestampMonotonic"]},
                       "a WATCHDOG=1 from lensbox")
        at = len(self.journal.lines)
        stopped = time.monotonic()
        g.run(["kill", "-STOP", before["MainPID"]])
        self.wait_unit(SERVICE, {"ActiveState": "active", "SubState": "running",
                                 "NRestarts": str(int(before["NRestarts"]) + 1),
                                 "MainPID": lambda pid: pid not in ("0", before["MainPID"])},
                       "the stopped lensbox restarted by the watchdog")
        took = time.monotonic() - stopped
        self.journal.wait_line(lambda line: "Watchdog timeout" in json.loads(line).get(
            "MESSAGE", ""), WAIT, at)
        self.wait_message("[open isochronous]", at)
        status, _, body = self.http_get("/snapshot.jpg")
        if status != 200:
            raise AssertionError(f"a snapshot after the restart: {status}")
        check_jpeg(body, "the snapshot after the restart")
        g.run(["rm", HTTP_DROP_IN])
        g.run(["systemctl", "daemon-reload"], timeout=WAIT)
        return f"running again {took:.1f} s after SIGSTOP (WatchdogSec={WATCHDOG_SEC}s)"

    def port_taken(self):
        g = self.guest
        g.run(["systemctl", "stop", SOCKET, SERVICE], timeout=WAIT)
        holder = g.spawn(["python3", "-c", PORT_HOLDER])
        holder.wait_line("holding", WAIT)
        at = len(self.journal.lines)
        # Type=notify: the start fails with the process, which ends before it is ready.
        g.run(["systemctl", "start", SERVICE], timeout=WAIT, check=False)
        # ExecMainCode 1: the process exited (CLD_EXITED), rather than being killed.
        self.wait_unit(SERVICE, {"ExecMainCode": "1", "ExecMainStatus": PORT_SETUP_FAILED},
                       f"the service failed with status {PORT_SETUP_FAILED}")
        # Restart=on-failure starts it again after RestartSec, and `systemctl status` then
        # shows the new run; each run fails the same way and shows its status until the next.
        deadline = time.monotonic() + WAIT
        while True:
            _, status, _ = g.run(["systemctl", "status", "--no-pager", SERVICE], check=False)
            if f"status={PORT_SETUP_FAILED}" in status:
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"systemctl status without the exit status:\n{status}")
            time.sleep(0.1)
        for text, priority in (
                (f"lensbox: cannot bind 0.0.0.0:{guest_test.LENSBOX_PORT}: Address already in use",
                 ERROR), ("bind: Address already in use", INFO)):
            self.wait_message(text, at, priority)
        g.run(["systemctl", "stop", SERVICE], timeout=WAIT)
        holder.signal(signal.SIGTERM)
        holder.wait_exit(WAIT)
        g.run(["systemctl", "reset-failed", SERVICE])

    def no_filtered_calls(self):
        records = self.audit_records(LENSBOX)
        if records:
            names = syscall_names()
            calls = sorted({int(m) for r in records for m in re.findall(r" syscall=(\d+) ", r)})
            raise AssertionError("lensbox made calls that its filter refuses: " + ", ".join(
                names.get(n, str(n)) for n in calls) + "\n" + "\n".join(records[:10]))

    def shipped_filter(self):
        g = self.guest
        g.run(["rm", "-r", os.path.dirname(DROP_IN)])
        g.run(["systemctl", "daemon-reload"], timeout=WAIT)
        g.run(["systemctl", "start", SOCKET], timeout=WAIT)
        self.picture("the picture under the shipped filter")
        self.wait_unit(SERVICE, {"ActiveState": "active",
                                 "SystemCallFilter": self.allowed_calls},
                       "the service running with its filter")
        _, status = self.main_process()
        if status["Seccomp"].strip() != "2":
            raise AssertionError(f"Seccomp {status['Seccomp']}")

    def security_score(self):
        _, out, _ = self.guest.run(["systemd-analyze", "security", "--no-pager", SERVICE],
                                   timeout=WAIT)
        m = re.search(r"Overall exposure level for lensbox\.service: (\d+\.\d+)", out)
        if not m:
            raise AssertionError(f"no exposure level in:\n{out[-2000:]}")
        score = float(m.group(1))
        if score > SECURITY_LIMIT:
            raise AssertionError(f"exposure level {score}, more than {SECURITY_LIMIT}:\n{out}")
        return f"{score}"

    def purge(self):
        g = self.guest
        pid = self.show(SERVICE, "MainPID")["MainPID"]
        if pid == "0":
            raise AssertionError("the service is not running before the removal")
        # The socket's drop-in is the administrator's, which a purge leaves alone.
        g.run(["rm", "-r", os.path.dirname(SOCKET_DROP_IN)])
        _, listed, _ = g.run(["dpkg", "-L", *PACKAGES])
        g.run(["dpkg", "--purge", *PACKAGES], timeout=5 * WAIT)
        left = [p for p in listed.splitlines() if p.startswith("/")]
        _, files, _ = g.run(["sh", "-c", 'for f; do [ -d "$f" ] || [ ! -e "$f" ] || echo "$f";'
                             ' done', "-", *left])
        _, links, _ = g.run(["find", "/etc/systemd", "/run/systemd/system",
                             "/var/lib/systemd/deb-systemd-helper-enabled", "-name", "lensbox*"],
                            check=False)
        _, units, _ = g.run(["systemctl", "list-unit-files", "--no-legend", "lensbox*"],
                            check=False)
        state = self.show(SERVICE, "ActiveState")["ActiveState"]
        _, running, _ = g.run(["ls", "-d", f"/proc/{pid}"], check=False)
        problems = []
        if state != "inactive" or running.strip():
            problems.append(f"the service is {state}, process {pid} "
                            + ("still there" if running.strip() else "gone"))
        if files.strip():
            problems.append("files left: " + " ".join(files.split()))
        if links.strip() or units.strip():
            problems.append("units left: " + " ".join((links + units).split()))
        if problems:
            raise AssertionError("; ".join(problems))

    # ---- the sequence ------------------------------------------------------------------------

    def all(self):
        started = time.monotonic()
        rows = [
            ("guest booted with systemd as its first process, network up", self.start),
            ("packages installed with dpkg -i, no unit enabled", self.install),
            ("camera attached: its node is group video's, mode 0660 (udev rule)",
             self.camera_node),
            (f"camshow as {VIEWER_USER} of group video under Xvfb: one snapshot",
             self.camshow_as_user),
            ("a drop-in logs the calls the filter refuses: a probe's call is in the journal",
             self.log_filtered_calls),
            ("the packaged socket listens on 127.0.0.1 and ::1 only; the README's drop-in"
             " opens it", self.loopback_socket),
            ("socket enabled and started: the first client starts the service, a picture;"
             " the journal has the socket's address", self.first_client),
            ("the service runs as its dynamic user in the sandbox with the camera open",
             self.sandboxed),
            ("the unit's limits: 1,152 descriptors, MemoryMax 384 MiB", self.unit_limits),
            ("kill -9: systemd starts the service again, the next client gets a picture",
             self.killed),
            ("camera unplugged and plugged back: a picture, without a restart", self.replugged),
            ("Type=notify, raw mode: activating without a camera (the journal has the warning),"
             " active once it streams, a picture", self.raw_ready_with_camera),
            ("/h through the unit (a drop-in): active without a camera, 503 and the placeholder,"
             " then a snapshot and the stream of the camera", self.http_mode),
            ("watchdog: WATCHDOG=1 comes; a lensbox stopped with SIGSTOP is restarted, a"
             " snapshot", self.watchdog),
            (f"port taken: the service fails with status {PORT_SETUP_FAILED}, the journal has"
             " the reason as an error", self.port_taken),
            ("no call of lensbox outside its filter in the journal", self.no_filtered_calls),
            ("the shipped filter again: the next client gets a picture", self.shipped_filter),
            ("systemd-analyze security: exposure level", self.security_score),
            ("dpkg --purge: service stopped, no unit enabled, no file left", self.purge),
        ]
        for name, action in rows:
            self.check(name, action)
        print(f"vm service test: {self.passed} passed, 0 failed in"
              f" {time.monotonic() - started:.1f} s", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the release build tree")
    parser.add_argument("--camsim", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.camsim = os.path.abspath(args.camsim)
    args.camshow = "/usr/bin/camshow"
    return guest_test.run_checks(lambda workdir: Service(args, workdir), "vm service test",
                                 args.keep, systemd=True)


if __name__ == "__main__":
    sys.exit(main())
