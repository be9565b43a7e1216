#!/usr/bin/python3
"""lensbox as a service manager sees it (sd_notify): a datagram socket of the test stands in for
systemd's notification socket (NOTIFY_SOCKET), and WATCHDOG_USEC asks for the watchdog. READY=1
must come once the port listens, in both modes, and WATCHDOG=1 must keep coming from the
service loop whatever the loop waits for: a client while it holds a frame (raw), the camera
during an outage.

Run by CTest as  service_manager_e2e.py LENSBOX CAMSIM.
"""

import os
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import lensbox_e2e as e2e

WATCHDOG_USEC = 400000  # a ping every 200 ms


class Notifications:
    """The messages that arrive on a datagram socket, in order, collected on a thread."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.messages = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            with self.cond:
                self.messages.extend(data.decode().split("\n"))
                self.cond.notify_all()

    def count(self, message):
        with self.cond:
            return self.messages.count(message)

    def wait_for(self, message, count=1, on_arrival=None):
        """Waits until `message` has come `count` times; on_arrival runs under the lock at that
        moment, before another message can be taken in."""
        deadline = time.monotonic() + e2e.WAIT
        with self.cond:
            while self.messages.count(message) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{message!r} came {self.messages.count(message)} of"
                                         f" {count} times; messages: {self.messages[-20:]!r}")
                self.cond.wait(left)
            if on_arrival is not None:
                on_arrival()

    def close(self):
        self.sock.close()


class NotifiedLensbox(e2e.Lensbox):
    def __init__(self, remote, notify_path, *options, watchdog_usec=WATCHDOG_USEC):
        saved = dict(os.environ)
        os.environ["NOTIFY_SOCKET"] = notify_path
        os.environ["WATCHDOG_USEC"] = str(watchdog_usec)
        try:
            super().__init__(remote, *options)
        finally:
            os.environ.clear()
            os.environ.update(saved)


class ServiceManager(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "notify")
        self.notes = Notifications(self.path)

    def tearDown(self):
        self.notes.close()
        self.tmp.cleanup()

    def fetch(self, lb, http):
        if http:
            with urllib.request.urlopen(f"http://127.0.0.1:{lb.port}/snapshot.jpg",
                                        timeout=e2e.WAIT) as r:
                return r.read()
        return e2e.fetch_socket(lb.port)

    def test_ready_once_the_port_listens_and_pings_through_an_outage(self):
        for options in ((), ("/h",)):
            http = bool(options)
            with self.subTest(mode="/h" if http else "raw"):
                self.notes.messages.clear()
                cam = e2e.Camsim("--formats", "mjpeg")
                try:
                    with NotifiedLensbox(f"127.0.0.1:{cam.port}", self.path, *options) as lb:
                        # At the moment READY=1 arrives, the port takes a connection.
                        listening = []
                        self.notes.wait_for("READY=1", on_arrival=lambda: listening.append(
                            e2e.port_is_listening(lb.port)))
                        self.assertEqual(listening, [True])
                        lb.wait_online()
                        e2e.check_mjpeg_picture(self, self.fetch(lb, http))
                        # No client: the raw service holds a frame and waits for one.
                        pings = self.notes.count("WATCHDOG=1")
                        self.notes.wait_for("WATCHDOG=1", pings + 5)
                        cam.stop(signal.SIGKILL)
                        lb.wait_line("[close isochronous]")
                        pings = self.notes.count("WATCHDOG=1")
                        self.notes.wait_for("WATCHDOG=1", pings + 5)
                        self.assertEqual(self.notes.count("READY=1"), 1)
                        self.assertEqual(lb.stop(), 0)
                finally:
                    cam.stop(signal.SIGKILL)


if __name__ == "__main__":
    e2e.LENSBOX, e2e.CAMSIM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
