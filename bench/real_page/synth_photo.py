#!/usr/bin/env python3
# Writes a photograph-like RGB image (sky, hills, grain) as raw bytes:
#   synth_photo.py WIDTH HEIGHT OUT.raw
import math, random, sys

w, h, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rnd = random.Random(7)
# A coarse grid of random heights, smoothly interpolated: soft texture.
gw, gh = w // 16 + 2, h // 16 + 2
grid = [[rnd.random() for _ in range(gw)] for _ in range(gh)]

def smooth(x, y):
    gx, gy = x / 16.0, y / 16.0
    ix, iy = int(gx), int(gy)
    fx, fy = gx - ix, gy - iy
    fx, fy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    a = grid[iy][ix] * (1 - fx) + grid[iy][ix + 1] * fx
    b = grid[iy + 1][ix] * (1 - fx) + grid[iy + 1][ix + 1] * fx
    return a * (1 - fy) + b * fy

buf = bytearray(w * h * 3)
for y in range(h):
    for x in range(w):
        t = smooth(x, y)
        ridge = h * (0.55 + 0.12 * math.sin(x / 37.0) + 0.05 * math.sin(x / 11.0))
        if y < ridge:  # sky: blue to pale towards the horizon, with clouds
            k = y / ridge
            cloud = max(0.0, t - 0.55) * 2.2
            r = 70 + 120 * k + 150 * cloud
            g = 120 + 90 * k + 130 * cloud
            b = 200 + 40 * k + 60 * cloud
        else:  # hills: greens and browns with texture
            k = (y - ridge) / max(1.0, h - ridge)
            r = 60 + 80 * t + 60 * k
            g = 110 + 70 * t - 30 * k
            b = 40 + 40 * t
        n = rnd.randint(-6, 6)
        i = 3 * (y * w + x)
        buf[i] = max(0, min(255, int(r) + n))
        buf[i + 1] = max(0, min(255, int(g) + n))
        buf[i + 2] = max(0, min(255, int(b) + n))
open(out, 'wb').write(buf)
