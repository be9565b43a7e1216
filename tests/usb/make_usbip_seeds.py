#!/usr/bin/env python3
"""Writes the seed corpus of the USB/IP reply fuzzers (fuzz/corpus/usbip_op and usbip_urb):
well-formed replies and replies that lie, in the layouts the fuzz targets describe."""
import os
import struct
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz", "corpus")


def record(busid=b"1-1", interfaces=2, devnum=2):
    r = bytearray(312)
    r[0:20] = b"/sys/devices/seed/1-1"[:20]
    r[0x100:0x100 + len(busid)] = busid
    struct.pack_into(">IIIHHHBBBBBB", r, 0x120, 1, devnum, 3, 0x1209, 0x0001, 0x0100,
                     0xEF, 0x02, 0x01, 1, 1, interfaces)
    return bytes(r)


def devlist(devices):
    out = struct.pack(">HHII", 0x0111, 0x0005, 0, len(devices))
    for busid, interfaces in devices:
        out += record(busid, interfaces) + b"\x0e\x01\x00\x00" * interfaces
    return out


def ret_submit(seq, data=b"", status=0, packets=0, errors=0, actual=None):
    actual = len(data) if actual is None else actual
    return struct.pack(">IIIIIiiiii8x", 3, seq, 0, 0, 0, status, actual, 0, packets, errors) + data


def ret_unlink(seq, status):
    return struct.pack(">IIIIIi24x", 4, seq, 0, 0, 0, status)


def iso(seq, size, lengths, status=0, packet_status=0, offsets=None):
    data = b"".join(bytes([k & 0xFF]) * n for k, n in enumerate(lengths))
    descriptors = b"".join(
        struct.pack(">IIIi", (offsets[k] if offsets else k * size), size, n,
                    packet_status if k == 1 else 0)
        for k, n in enumerate(lengths))
    return ret_submit(seq, data, status, len(lengths)) + descriptors


def write(target, name, data):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


write("usbip_op", "devlist-empty", b"\x00" + devlist([]))
write("usbip_op", "devlist-one", b"\x00" + devlist([(b"1-1", 2)]))
write("usbip_op", "devlist-two", b"\x00" + devlist([(b"1-1", 2), (b"1-2", 1)]))
write("usbip_op", "devlist-cut", b"\x00" + devlist([(b"1-1", 2)])[:-3])
write("usbip_op", "devlist-count-lies", b"\x00" + struct.pack(">HHII", 0x0111, 5, 0, 3) + record())
write("usbip_op", "import-ok", b"\x01" + struct.pack(">HHI", 0x0111, 3, 0) + record(interfaces=0))
write("usbip_op", "import-refused", b"\x01" + struct.pack(">HHI", 0x0111, 3, 4))
write("usbip_op", "import-other-busid",
      b"\x01" + struct.pack(">HHI", 0x0111, 3, 0) + record(b"2-9", 0))
write("usbip_op", "import-old-version", b"\x01" + struct.pack(">HHI", 0x0106, 3, 0) + record())

# usbip_urb: packet size 1 + 4 x 31 = 125, 1 + 3 = 4 packets per transfer.
size, prefix = 125, bytes([31, 3])
control = ret_submit(1, bytes(range(18)))
write("usbip_urb", "in-order", prefix + control + iso(2, size, [125, 12, 0, 125]) +
      iso(3, size, [125] * 4) + iso(4, size, [0] * 4))
write("usbip_urb", "out-of-order", prefix + iso(4, size, [1, 2, 3, 4]) +
      iso(3, size, [125, 0, 125, 0], packet_status=-71) + control + iso(2, size, [5] * 4))
write("usbip_urb", "failed-transfer", prefix + iso(2, size, [0] * 4, status=-104) +
      ret_unlink(77, -104) + control)
write("usbip_urb", "offsets-moved", prefix + iso(2, size, [10] * 4, offsets=[0, 1, 2, 3]))
write("usbip_urb", "sum-lies", prefix + ret_submit(2, b"\x00" * 40, packets=4) +
      struct.pack(">IIIi", 0, size, 30, 0) * 4)
write("usbip_urb", "beyond-buffer", prefix + ret_submit(2, b"\x00" * 600, packets=4))
write("usbip_urb", "control-overlong", prefix + ret_submit(1, b"\x11" * 65))
write("usbip_urb", "unknown-seqnum", prefix + ret_submit(99, b""))
write("usbip_urb", "cut-midway", prefix + iso(2, size, [125] * 4)[:100])
# The cancelled transfers 5 and 6: the two ways servers answer an unlink (7 and 8).
write("usbip_urb", "unlink-reset", prefix + ret_unlink(7, -104) + ret_unlink(8, -104) +
      iso(2, size, [125] * 4))
write("usbip_urb", "unlink-after-submit", prefix + iso(5, size, [125] * 4) + ret_unlink(7, 0) +
      iso(6, size, [3] * 4) + ret_unlink(8, 0) + control)
write("usbip_urb", "submit-after-reset", prefix + ret_unlink(7, -104) + iso(5, size, [1] * 4))
print("seeds written under", os.path.normpath(root), file=sys.stderr)
