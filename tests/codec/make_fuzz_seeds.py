#!/usr/bin/env python3
"""Writes the seed corpora of the codec fuzzers: small real 320x240 4:2:2 frames made with
libjpeg-turbo's cjpeg (with and without restart markers) and a few of other sizes, 4:2:0
included, for the decoder, and a few short pictures for the encoder (the fuzzer tiles its input over the bitmap).

Usage: tests/codec/make_fuzz_seeds.py   (from the repository root)"""
import math
import os
import random
import subprocess

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
decoder = os.path.join(root, "fuzz", "corpus", "codec_decoder")
encoder = os.path.join(root, "fuzz", "corpus", "codec_encoder")
W, H = 320, 240


def ppm(pixel, w=W, h=H):
    rows = bytearray()
    for y in range(h):
        for x in range(w):
            rows += bytes(max(0, min(255, int(v))) for v in pixel(x, y))
    return b"P6\n%d %d\n255\n" % (w, h) + bytes(rows)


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

# Other sizes and 4:2:0: edge MCUs cut at every side, and a camera's usual VGA frame.
for w, h, sampling, options in [(33, 17, "2x1", []), (47, 29, "2x2", []),
                                (17, 9, "2x2", ["-restart", "1B"]),
                                (640, 480, "2x2", ["-quality", "50"])]:
    image = ppm(lambda x, y: (128 + 100 * math.sin(x / 5), 128 + 90 * math.cos(y / 7), y * 255 / h), w, h)
    out = subprocess.run(["cjpeg", "-sample", sampling + ",1x1,1x1", *options], input=image,
                         capture_output=True, check=True).stdout
    with open(os.path.join(decoder, "sized-%dx%d-%s.jpg" % (w, h, sampling)), "wb") as f:
        f.write(out)

for i, size in enumerate([0, 960, 4096]):
    with open(os.path.join(encoder, "seed-%d" % i), "wb") as f:
        f.write(bytes(rng.randrange(256) for _ in range(size)) if i else b"\x80" * 16)
