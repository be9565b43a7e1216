#!/usr/bin/python3
"""lensbox started the way a service manager starts it with a socket unit: the listening socket
already open as descriptor 3, LISTEN_PID naming the process and LISTEN_FDS=1. It must serve
on that socket (IPv6 included) and bind nothing of its own; a LISTEN_PID of another process
leaves descriptor 3 alone. Two sockets (the packaged unit's 127.0.0.1 and ::1) come as
descriptors 3 and 4 with LISTEN_FDS=2, and both are served, in either mode.

Run by CTest as  socket_activation_e2e.py LENSBOX CAMSIM.
"""

import os
import signal
import socket
import sys
import unittest

import lensbox_e2e as e2e

# Puts the socket given as descriptor $1 at descriptor 3, then runs the program with the
# variables set; exec keeps the shell's process id, which $$ gave.
ACTIVATE = ('fd=$1 pid=$2; shift 2; [ "$fd" = 3 ] || eval "exec 3<&$fd $fd<&-"; '
            '[ "$pid" = self ] && pid=$$; '
            'export LISTEN_PID=$pid LISTEN_FDS=1; exec "$@"')

# Puts the sockets given as descriptors (a comma-separated list in argv[1]) at descriptors 3,
# 4, ..., then runs argv[2:] with the variables set; exec keeps the process id.
ACTIVATE_MANY = ("import fcntl, os, sys; fds = [int(f) for f in sys.argv[1].split(',')]; "
                 "copies = [fcntl.fcntl(f, fcntl.F_DUPFD, 16) for f in fds]; "
                 "[os.dup2(c, 3 + k) for k, c in enumerate(copies)]; "
                 "os.environ.update(LISTEN_PID=str(os.getpid()), LISTEN_FDS=str(len(fds))); "
                 "os.execv(sys.argv[2], sys.argv[2:])")


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


class PassedLensbox(e2e.Child):
    def __init__(self, listener, remote, own_port, listen_pid="self"):
        argv = ["/bin/sh", "-c", ACTIVATE, "sh", str(listener.fileno()), listen_pid,
                e2e.LENSBOX, f"/p{own_port}"]
        super().__init__(argv, env=dict(os.environ, USBCALLS_REMOTE=remote),
                         pass_fds=(listener.fileno(),))

    def wait_line(self, text):
        want = text.encode() + b"\r\n"
        self.wait_until(lambda raw: want in raw, repr(text))


def fetch(family, address, port):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(e2e.WAIT)
        s.connect((address, port))
        return b"".join(iter(lambda: s.recv(65536), b""))


class SocketActivation(unittest.TestCase):
    def serve(self, family, address, listen_pid="self"):
        listener = socket.socket(family, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind((address, 0))
        listener.listen(64)
        own_port = e2e.free_port()
        cam = e2e.Camsim("--formats", "mjpeg")
        self.addCleanup(cam.stop, signal.SIGTERM)
        lb = PassedLensbox(listener, f"127.0.0.1:{cam.port}", own_port, listen_pid)
        self.addCleanup(lambda: lb.alive() and lb.stop(signal.SIGKILL))
        lb.wait_line(e2e.ONLINE)
        return lb, listener.getsockname()[1], own_port

    def test_serves_on_the_passed_socket_and_binds_none_of_its_own(self):
        lb, port, own_port = self.serve(socket.AF_INET, "127.0.0.1")
        e2e.check_mjpeg_picture(self, fetch(socket.AF_INET, "127.0.0.1", port))
        e2e.check_mjpeg_picture(self, fetch(socket.AF_INET, "127.0.0.1", port))
        self.assertTrue(e2e.port_is_free(own_port), "lensbox bound its own port as well")
        self.assertEqual(lb.stop(signal.SIGTERM), 0)

    def test_an_ipv6_socket(self):
        if not have_ipv6_loopback():
            self.skipTest("no IPv6 loopback")
        lb, port, _ = self.serve(socket.AF_INET6, "::1")
        e2e.check_mjpeg_picture(self, fetch(socket.AF_INET6, "::1", port))
        self.assertEqual(lb.stop(signal.SIGTERM), 0)

    def test_variables_for_another_process_are_not_taken(self):
        lb, port, own_port = self.serve(socket.AF_INET, "127.0.0.1", listen_pid="1")
        e2e.check_mjpeg_picture(self, fetch(socket.AF_INET, "127.0.0.1", own_port))
        self.assertEqual(lb.stop(signal.SIGTERM), 0)

    def test_two_sockets_both_served_in_both_modes(self):
        if not have_ipv6_loopback():
            self.skipTest("no IPv6 loopback")
        listeners = []
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            listener = socket.socket(family, socket.SOCK_STREAM)
            self.addCleanup(listener.close)
            listener.bind((address, 0))
            listener.listen(64)
            listeners.append((family, address, listener))
        fds = ",".join(str(l.fileno()) for _, _, l in listeners)
        cam = e2e.Camsim("--formats", "mjpeg")
        self.addCleanup(cam.stop, signal.SIGTERM)
        for mode in ([], ["/h"]):
            with self.subTest(mode=mode):
                argv = ["/usr/bin/python3", "-c", ACTIVATE_MANY, fds, e2e.LENSBOX,
                        f"/p{e2e.free_port()}", *mode]
                lb = e2e.Child(argv, env=dict(os.environ, USBCALLS_REMOTE=f"127.0.0.1:{cam.port}"),
                               pass_fds=[l.fileno() for _, _, l in listeners])
                try:
                    for line in (e2e.ONLINE, "[open isochronous]"):  # /h listens before that
                        lb.wait_until(lambda raw, w=line.encode() + b"\r\n": w in raw, line)
                    for family, address, listener in listeners * 2:
                        port = listener.getsockname()[1]
                        if mode:
                            data = http_snapshot(family, address, port)
                        else:
                            data = fetch(family, address, port)
                        e2e.check_mjpeg_picture(self, data)
                    self.assertEqual(lb.stop(signal.SIGTERM), 0)
                finally:
                    if lb.alive():
                        lb.stop(signal.SIGKILL)


def http_snapshot(family, address, port):
    """The body of GET /snapshot.jpg, over a plain socket of `family`."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(e2e.WAIT)
        s.connect((address, port))
        s.sendall(b"GET /snapshot.jpg HTTP/1.0\r\n\r\n")
        response = b"".join(iter(lambda: s.recv(65536), b""))
    head, _, body = response.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head[:40]
    return body


if __name__ == "__main__":
    e2e.LENSBOX, e2e.CAMSIM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"])
