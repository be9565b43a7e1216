"""The test guest's agent: runs the host test's commands inside the guest.

Started by the guest's init (guest_init.sh) in the chroot of the host's root, with the path of
the virtio serial port that leads to the host test. One JSON object a line each way:

  host -> guest   {"id": N, "op": "run", "argv": [...], "env": {...}, "cwd": DIR, "timeout": S}
                  {"id": N, "op": "spawn", "argv": [...], "env": {...}, "cwd": DIR}
                  {"id": N, "op": "signal", "pid": P, "sig": SIG}
                  {"id": N, "op": "wait", "conditions": [...], "timeout": S}
  guest -> host   {"ready": true}
                  {"id": N, "rc": RC, "out": TEXT, "err": TEXT}   (run; rc -1: timed out)
                  {"id": N, "pid": P}                             (spawn)
                  {"pid": P, "line": TEXT}                        (each line a spawned program prints)
                  {"pid": P, "exit": RC, "err": TEXT}             (a spawned program ended)
                  {"id": N}                                       (signal)
                  {"id": N, "met": BOOL, "state": [...]}          (wait)

A wait condition is {"path": P} with one of "exists": BOOL (the path is there or not), "text": T
(the file reads T, blanks at its ends left out), "size": N (the file has N bytes) or "link":
NAME (a symbolic link whose target ends in /NAME). The wait looks every 20 ms, for files of sysfs and /dev that change without
an event to wait on; "state" is what each path showed last.

Output is decoded as Latin-1, so any bytes pass. The guest dies with the test (its QEMU is the
host test's child), and so does everything the agent starts.
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

port = open(sys.argv[1], "r+b", buffering=0)
send_lock = threading.Lock()


def send(message):
    data = memoryview((json.dumps(message) + "\n").encode())
    with send_lock:
        while data:  # the port takes at most 32 KiB a write
            data = data[port.write(data):]


def environment(extra):
    env = dict(os.environ)
    env.update(extra or {})
    return env


def run(request):
    try:
        done = subprocess.run(request["argv"], env=environment(request.get("env")),
                              cwd=request.get("cwd"), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=request.get("timeout", 60))
        send({"id": request["id"], "rc": done.returncode,
              "out": done.stdout.decode("latin-1"), "err": done.stderr.decode("latin-1")})
    except subprocess.TimeoutExpired as e:
        send({"id": request["id"], "rc": -1, "out": (e.stdout or b"").decode("latin-1"),
              "err": (e.stderr or b"").decode("latin-1")})
    except OSError as e:
        send({"id": request["id"], "rc": 127, "out": "", "err": str(e)})


children = {}


def spawn(request):
    err = tempfile.TemporaryFile()
    try:
        child = subprocess.Popen(request["argv"], env=environment(request.get("env")),
                                 cwd=request.get("cwd"), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=err)
    except OSError as e:
        send({"id": request["id"], "pid": -1, "err": str(e)})
        return
    children[child.pid] = child
    send({"id": request["id"], "pid": child.pid})

    def relay():
        for line in child.stdout:
            send({"pid": child.pid, "line": line.decode("latin-1")})
        rc = child.wait()
        err.seek(0)
        send({"pid": child.pid, "exit": rc, "err": err.read().decode("latin-1")})
        err.close()

    threading.Thread(target=relay, daemon=True).start()


def signal(request):
    child = children.get(request["pid"])
    if child is not None and child.poll() is None:
        child.send_signal(request["sig"])
    send({"id": request["id"]})


def observe(condition):
    path = condition["path"]
    if "link" in condition:
        try:
            return os.path.basename(os.readlink(path))
        except OSError:
            return None
    if "size" in condition:
        try:
            return os.path.getsize(path)
        except OSError:
            return None
    if "text" in condition:
        try:
            with open(path, errors="replace") as f:
                return f.read().strip()
        except OSError:
            return None
    return os.path.lexists(path)


def expected(condition):
    for key in ("link", "size", "text", "exists"):
        if key in condition:
            return condition[key]


def wait(request):
    deadline = time.monotonic() + request.get("timeout", 30)
    while True:
        state = [observe(c) for c in request["conditions"]]
        met = all(s == expected(c) for s, c in zip(state, request["conditions"]))
        if met or time.monotonic() >= deadline:
            send({"id": request["id"], "met": met, "state": state})
            return
        time.sleep(0.02)


def main():
    send({"ready": True})
    pending = b""
    while True:
        chunk = port.read(65536)
        if not chunk:
            return  # the host test has gone
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            request = json.loads(line)
            if request["op"] == "run":
                threading.Thread(target=run, args=(request,), daemon=True).start()
            elif request["op"] == "spawn":
                spawn(request)
            elif request["op"] == "signal":
                signal(request)
            elif request["op"] == "wait":
                threading.Thread(target=wait, args=(request,), daemon=True).start()


main()
