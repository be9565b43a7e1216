"""A QEMU guest running Debian's own kernel over the host's root, for tests that need a real
kernel USB stack (usbcore, usbfs, vhci-hcd, uvcvideo) on a machine whose own kernel has none.

The guest boots from a small initramfs made here (static busybox, the virtio, 9p and overlay
modules of the installed kernel, guest_init.sh as /init), mounts the host's root read-only over
9p with a tmpfs laid over it, and runs guest_agent.py, which carries out this side's commands
over a virtio serial port. Its only network is QEMU's user networking with restrict=on: one
guestfwd (10.0.2.100:3240 inside, to a loopback port here, through socat) and one hostfwd (a
loopback port here to a port inside). Software emulation (TCG): a guest under KVM on this
virtual machine is far slower.

Every process started here dies with the test: QEMU gets SIGKILL when this process ends
(PR_SET_PDEATHSIG), the socat it starts for each guest connection too, and the guest with its
programs dies with QEMU.
"""

import ctypes
import glob
import json
import os
import signal
import socket
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
QEMU = "/usr/bin/qemu-system-x86_64"
BUSYBOX = "/bin/busybox"
SOCAT = "/usr/bin/socat"
SYSTEMD = "/lib/systemd/systemd"
GUEST_CAMERA_ADDRESS = "10.0.2.100"  # where the guest finds the camera's USB/IP server
INITRAMFS_MODULES = ["virtio_pci", "virtio_console", "9pnet_virtio", "9p", "overlay"]

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """preexec_fn: the child gets SIGKILL when the process that started it ends."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def find_kernel():
    """The newest installed kernel image that has its modules, as (image, modules dir), or None."""
    for image in sorted(glob.glob("/boot/vmlinuz-*"), reverse=True):
        release = os.path.basename(image)[len("vmlinuz-"):]
        modules = os.path.join("/lib/modules", release)
        if os.path.isfile(os.path.join(modules, "modules.dep")) and os.access(image, os.R_OK):
            return image, modules
    return None


def missing_tools(systemd=False):
    """What the guest needs and this machine lacks, as a readable list (empty when all is there);
    `systemd`: for a guest that boots with systemd as its first process."""
    missing = []
    if systemd:
        for tool, package in ((SYSTEMD, "systemd"), ("/sbin/auditctl", "auditd")):
            if not os.access(tool, os.X_OK):
                missing.append(f"{os.path.basename(tool)} ({package})")
    if not os.access(QEMU, os.X_OK):
        missing.append("qemu-system-x86_64 (qemu-system-x86)")
    if find_kernel() is None:
        missing.append("a kernel image with its modules (linux-image-amd64)")
    if not os.access(BUSYBOX, os.X_OK):
        missing.append("busybox (busybox-static)")
    if not os.access(SOCAT, os.X_OK):
        missing.append("socat")
    for tool, package in (("/usr/sbin/usbip", "usbip"), ("/sbin/modprobe", "kmod"),
                          ("/lib/systemd/systemd-udevd", "udev"), ("/sbin/ip", "iproute2")):
        if not os.access(tool, os.X_OK):
            missing.append(f"{os.path.basename(tool)} ({package})")
    return missing


def module_load_order(modules_dir, names):
    """The modules `names` and everything they depend on, dependencies first, as paths relative
    to `modules_dir`."""
    deps = {}
    with open(os.path.join(modules_dir, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {}
    for path in deps:
        base = os.path.basename(path).split(".ko")[0]
        by_name[base.replace("-", "_")] = path
    order = []

    def visit(path):
        if path in order:
            return
        for dep in deps[path]:
            visit(dep)
        order.append(path)

    for name in names:
        visit(by_name[name])
    return order


def write_cpio(path, entries):
    """An uncompressed newc cpio archive; `entries` are (name, mode, data or None for a folder)."""

    def header(ino, name, mode, size):
        fields = [ino, mode, 0, 0, 1, 0, size, 0, 0, 0, 0, len(name) + 1, 0]
        return b"070701" + b"".join(b"%08X" % v for v in fields) + name + b"\0"

    def pad(n):
        return b"\0" * (-n % 4)

    with open(path, "wb") as out:
        for ino, (name, mode, data) in enumerate(entries, start=1):
            encoded = name.encode()
            head = header(ino, encoded, mode, len(data or b""))
            out.write(head + pad(len(head)))
            if data:
                out.write(data + pad(len(data)))
        trailer = header(0, b"TRAILER!!!", 0, 0)
        out.write(trailer + pad(len(trailer)))


def make_initramfs(path, modules_dir):
    entries = [("bin", 0o040755, None), ("lib", 0o040755, None), ("lib/modules", 0o040755, None)]
    with open(BUSYBOX, "rb") as f:
        entries.append(("bin/busybox", 0o100755, f.read()))
    with open(os.path.join(HERE, "guest_init.sh"), "rb") as f:
        entries.append(("init", 0o100755, f.read()))
    names = []
    for module in module_load_order(modules_dir, INITRAMFS_MODULES):
        name = os.path.basename(module)
        with open(os.path.join(modules_dir, module), "rb") as f:
            entries.append(("lib/modules/" + name, 0o100644, f.read()))
        names.append(name)
    entries.append(("modules", 0o100644, "\n".join(names).encode() + b"\n"))
    write_cpio(path, entries)


class GuestProcess:
    """A program running in the guest: its standard output line by line, its exit."""

    def __init__(self, guest, pid, argv):
        self.guest = guest
        self.pid = pid
        self.argv = argv
        self.lines = []
        self.rc = None
        self.err = ""
        self.cond = threading.Condition()

    def _line(self, text):
        with self.cond:
            self.lines.append(text.rstrip("\r\n"))
            self.cond.notify_all()

    def _exit(self, rc, err):
        with self.cond:
            self.rc = rc
            self.err = err
            self.cond.notify_all()

    def wait_line(self, wanted, timeout, after=0):
        """The index of the first line from `after` on that equals `wanted` (or satisfies it, when
        it is a function); fails when none comes within `timeout` seconds."""
        match = wanted if callable(wanted) else (lambda line: line == wanted)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(after, len(self.lines)):
                    if match(self.lines[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or self.rc is not None:
                    raise AssertionError(
                        f"{os.path.basename(self.argv[0])}: no line {wanted!r} after line {after}"
                        f" within {timeout} s; exit {self.rc}; output: {self.lines!r};"
                        f" stderr: {self.err[-2000:]!r}")
                self.cond.wait(left)

    def wait_exit(self, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.rc is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{os.path.basename(self.argv[0])} did not end within {timeout} s;"
                        f" output: {self.lines!r}")
                self.cond.wait(left)
            return self.rc

    def signal(self, sig):
        self.guest.request({"op": "signal", "pid": self.pid, "sig": int(sig)})


class Guest:
    """The guest machine. `camera_port`: the loopback port of the USB/IP server that the guest
    reaches at 10.0.2.100:3240; `forwards`: {guest port: host loopback port} for hostfwd;
    `systemd`: systemd is the guest's first process and starts the agent (guest_init.sh), with
    the kernel's audit records on (for seccomp's) and the network interface named eth0."""

    def __init__(self, workdir, camera_port, forwards, boot_timeout=120, systemd=False):
        self.workdir = workdir
        self.console_log = os.path.join(workdir, "console.log")
        kernel, modules_dir = find_kernel()
        initramfs = os.path.join(workdir, "initramfs.cpio")
        make_initramfs(initramfs, modules_dir)
        control = os.path.join(workdir, "control")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(control)
        listener.listen(1)
        # socat logs to a file: on its standard error a line could reach the guest's USB/IP
        # stream ("unknown pdu 842019383" is "2027", the start of a log line).
        self.socat_log = os.path.join(workdir, "socat.log")
        net = (f"user,id=net0,restrict=on,"
               f"guestfwd=tcp:{GUEST_CAMERA_ADDRESS}:3240-cmd:{SOCAT} -lf {self.socat_log}"
               f" - TCP:127.0.0.1:{camera_port}")
        for guest_port, host_port in forwards.items():
            net += f",hostfwd=tcp:127.0.0.1:{host_port}-:{guest_port}"
        agent = os.path.join(HERE, "guest_agent.py")
        boot = f"console=ttyS0 quiet panic=-1 agent={agent} port=control"
        if systemd:
            boot += " boot=systemd systemd.unit=camtools-guest.target net.ifnames=0 audit=1"
        argv = [
            QEMU, "-nodefaults", "-no-user-config", "-no-reboot", "-display", "none",
            "-accel", "tcg,thread=multi", "-cpu", "max", "-smp", "2", "-m", "1024",
            "-kernel", kernel, "-initrd", initramfs,
            "-append", boot,
            "-chardev", f"file,id=console,path={self.console_log}", "-serial", "chardev:console",
            "-fsdev", "local,id=root,path=/,security_model=none,readonly=on,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=root,mount_tag=host",
            "-netdev", net, "-device", "virtio-net-pci,netdev=net0",
            "-device", "virtio-serial-pci",
            "-chardev", f"socket,id=control,path={control}",
            "-device", "virtserialport,chardev=control,name=control",
        ]
        self.qemu = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(workdir, "qemu.err"), "wb"),
                                     preexec_fn=die_with_parent)
        # QEMU connects the control port as it starts; one that ends first says why.
        listener.settimeout(0.5)
        deadline = time.monotonic() + boot_timeout
        try:
            while True:
                try:
                    self.channel, _ = listener.accept()
                    break
                except socket.timeout:
                    if self.qemu.poll() is not None or time.monotonic() > deadline:
                        self.kill()
                        raise AssertionError("QEMU did not connect its control port: " +
                                             self.qemu_errors()) from None
        finally:
            listener.close()
        self.channel.settimeout(None)
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.next_id = 1
        self.replies = {}
        self.processes = {}
        self.early = {}  # lines and exits of a process whose spawn reply is still on its way
        self.ready = False
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + boot_timeout
        with self.cond:
            while not self.ready:
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError("the guest did not start its agent; console:\n" +
                                         self.console_tail())
                self.cond.wait(left)

    def qemu_errors(self):
        with open(os.path.join(self.workdir, "qemu.err"), errors="replace") as f:
            return f.read()[-2000:]

    def console_tail(self, size=4000):
        try:
            with open(self.console_log, errors="replace") as f:
                return f.read()[-size:]
        except OSError:
            return ""

    def _read(self):
        buffered = b""
        while True:
            try:
                chunk = self.channel.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cond:
                    self.closed = True
                    self.cond.notify_all()
                for process in list(self.processes.values()):
                    process._exit(-9, "the guest went away")
                return
            buffered += chunk
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                self._dispatch(json.loads(line))

    def _dispatch(self, message):
        with self.cond:
            if message.get("ready"):
                self.ready = True
            elif "id" in message:
                self.replies[message["id"]] = message
            else:
                process = self.processes.get(message["pid"])
                if process is None:
                    self.early.setdefault(message["pid"], []).append(message)
                    return
            self.cond.notify_all()
        if "id" not in message and not message.get("ready"):
            self._deliver(process, message)

    @staticmethod
    def _deliver(process, message):
        if "line" in message:
            process._line(message["line"])
        else:
            process._exit(message["exit"], message.get("err", ""))

    def request(self, message, timeout=60):
        with self.cond:
            ident = self.next_id
            self.next_id += 1
        message = dict(message, id=ident)
        self.channel.sendall((json.dumps(message) + "\n").encode())
        deadline = time.monotonic() + timeout
        with self.cond:
            while ident not in self.replies:
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError(f"the guest did not answer {message!r}; console:\n" +
                                         self.console_tail())
                self.cond.wait(left)
            return self.replies.pop(ident)

    def run(self, argv, env=None, cwd=None, timeout=60, check=True):
        """Runs a command in the guest to its end; answers (rc, stdout, stderr)."""
        reply = self.request({"op": "run", "argv": argv, "env": env or {}, "cwd": cwd,
                              "timeout": timeout}, timeout + 30)
        if check and reply["rc"] != 0:
            raise AssertionError(f"guest: {' '.join(argv)}: exit {reply['rc']}\n"
                                 f"{reply['out']}{reply['err']}")
        return reply["rc"], reply["out"], reply["err"]

    def wait(self, conditions, timeout=30, what="the guest's state"):
        """Waits until every condition (see guest_agent.py) holds in the guest; fails after
        `timeout` seconds, naming what each path showed."""
        reply = self.request({"op": "wait", "conditions": conditions, "timeout": timeout},
                             timeout + 30)
        if not reply["met"]:
            shown = ", ".join(f"{c['path']}: {s!r}" for c, s in zip(conditions, reply["state"]))
            raise AssertionError(f"{what}: not there within {timeout} s ({shown})")

    def spawn(self, argv, env=None, cwd=None):
        reply = self.request({"op": "spawn", "argv": argv, "env": env or {}, "cwd": cwd})
        if reply["pid"] < 0:
            raise AssertionError(f"guest: cannot start {argv[0]}: {reply.get('err')}")
        process = GuestProcess(self, reply["pid"], argv)
        with self.cond:
            self.processes[process.pid] = process
            for message in self.early.pop(process.pid, []):
                self._deliver(process, message)
        return process

    def kill(self):
        if self.qemu.poll() is None:
            self.qemu.kill()
        self.qemu.wait()
