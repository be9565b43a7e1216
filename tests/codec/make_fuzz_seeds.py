#!/usr/bin/env python3
"""Writes the seed corpora of the codec fuzzers: small real 320x240 4:2:2 frames made with
libjpeg-turbo's cjpeg (with and without restart markers) for the decoder, and a few short
pictures for the encoder (the fuzzer tiles its input over the bitmap).

Usage: tests/codec/make_fuzz_seeds.py   (from the repository root)"""
import math
import os
import random
import subprocess

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
decoder = os.path.join(root, "fuzz", "corpus", "codec_decoder")
encoder = os.path.join(root, "fuzz", "corpus", "codec_encoder")
W, H = 320, 240


def ppm(pixel):
    rows = bytearray()
    for y in range(H):
        for x in range(W):
            rows += bytes(max(0, min(255, int(v))) for v in pixel(x, y))
    return b"P6\n%d %d\n255\n" % (W, H) + bytes(rows)


rng = random.Random(5)
pictures = {
    "ramp": lambda x, y: (x * 255 / W, y * 255 / H, 128),
    "waves": lambda x, y: (128 + 100 * math.sin(x / 9), 128 + 90 * math.cos(y / 7),
                           128 + 60 * math.sin((x + y) / 13)),
    "bars": lambda x, y: [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
                          (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)][x // 40],
    "noise": lambda x, y: (rng.randrange(256), rng.randrange(256), rng.randrange(256)),
}
variants = [("q50", ["-quality", "50"]), ("q85-rst7", ["-quality", "85", "-restart", "7B"]),
            ("q95-rst1row", ["-quality", "95", "-restart", "1"])]

for name, pixel in pictures.items():
    image = ppm(pixel)
    for suffix, options in variants:
        if name == "noise" and suffix != "q50":
            continue  # keep the corpus small
        out = subprocess.run(["cjpeg", "-sample", "2x1,1x1,1x1", *options], input=image,
                             capture_output=True, check=True).stdout
        with open(os.path.join(decoder, "%s-%s.jpg" % (name, suffix)), "wb") as f:
            f.write(out)

for i, size in enumerate([0, 960, 4096]):
    with open(os.path.join(encoder, "seed-%d" % i), "wb") as f:
        f.write(bytes(rng.randrange(256) for _ in range(size)) if i else b"\x80" * 16)
