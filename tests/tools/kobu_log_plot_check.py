#!/usr/bin/env python3
"""kobu-log plot looked at as a person would: a known sine is drawn, the SVG
rendered to PNG with rsvg-convert, and every pixel column of the chart must
show the envelope of its samples (coloured inside the band, background away
from it), with the value and sample axes read from the chart's own ticks.

usage: kobu_log_plot_check.py KOBU_LOG WORKDIR"""
import math
import re
import shutil
import struct
import subprocess
import sys
import zlib


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def read_png(path):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG")
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or color not in (2, 6) or interlace:
                fail("unexpected PNG layout %d/%d/%d" % (depth, color, interlace))
            bpp = 4 if color == 6 else 3
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def axis(svg, mark, label):
    """(offset, scale) of the linear map value -> pixel, from two tick marks and their labels."""
    pairs = re.findall(r'<line class="%s" x1="([\d.]+)" y1="([\d.]+)"[^>]*/>\s*<text class="%s"[^>]*>([^<]+)</text>'
                       % (mark, label), svg)
    if len(pairs) < 2:
        fail("fewer than two %s ticks" % label)
    use = 0 if mark == "xmark" else 1
    (p0, v0), (p1, v1) = [(float(p[use]), float(p[2])) for p in (pairs[0], pairs[-1])]
    scale = (p1 - p0) / (v1 - v0)
    return p0 - v0 * scale, scale


def check_sine(tool, work, total, period, amplitude, ripple):
    """A slow sine of amplitude and period, plus a fast one of amplitude ripple (period 37 samples)."""
    samples = [round(amplitude * math.sin(2 * math.pi * n / period) + ripple * math.sin(2 * math.pi * n / 37))
               for n in range(total)]
    record = struct.pack("<I", 2)
    for at in range(0, total, 100):  # 100 samples a message, and a message of another channel between
        payload = struct.pack("<%dh" % len(samples[at:at + 100]), *samples[at:at + 100])
        record += struct.pack("<HHI", 8 + len(payload), 1, 0x1000) + payload
        record += struct.pack("<HHI", 12, 1, 0x2000) + struct.pack("<hh", 30000, -30000)
    path = "%s/sine%d" % (work, total)
    open(path + ".kob", "wb").write(record)
    subprocess.run([tool, "plot", path + ".kob", "--chan", "0x1000", "--type", "i16", "--out", path + ".svg"],
                   check=True)
    subprocess.run(["rsvg-convert", "-b", "white", "-o", path + ".png", path + ".svg"], check=True)
    svg = open(path + ".svg").read()
    width, height, rows = read_png(path + ".png")
    area = re.search(r'<rect class="plot-area" x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)"', svg)
    left, top, w, h = (int(v) for v in area.groups())
    x0, xs = axis(svg, "xmark", "xtick")
    y0, ys = axis(svg, "ymark", "ytick")

    def colored(px):  # the series' blue, filled or stroked, not the grey of grid and frame
        r, g, b = px
        return b - r > 50

    # Expected band per pixel column X: the samples n whose place x(n) - 0.5 falls in [X, X + 1).
    band = {}
    for n, v in enumerate(samples):
        X = math.floor(x0 + n * xs - 0.5 + 1e-6)
        lo, hi = band.get(X, (v, v))
        band[X] = (min(lo, v), max(hi, v))
    good = bad = 0
    for X in range(left + 2, left + w - 2):
        if X not in band:
            continue
        lo, hi = band[X]
        y_top, y_bottom = y0 + hi * ys, y0 + lo * ys  # pixels grow downwards
        reach = [band[k] for k in (X - 1, X, X + 1) if k in band]
        out_top = y0 + max(b[1] for b in reach) * ys - 3
        out_bottom = y0 + min(b[0] for b in reach) * ys + 3
        column = [rows[y][X] for y in range(height)]
        inside = [column[y] for y in range(math.ceil(y_top + 1), math.floor(y_bottom - 1) + 1)]
        middle = column[int((y_top + y_bottom) / 2)]
        outside = [column[y] for y in range(top + 2, top + h - 2) if y < out_top or y > out_bottom]
        if colored(middle) and all(colored(p) for p in inside) and not any(colored(p) for p in outside):
            good += 1
        else:
            bad += 1
    if good == 0 or bad > (good + bad) // 50:
        fail("%d samples: %d of %d pixel columns do not show their envelope" % (total, bad, good + bad))
    # The envelope spans the sine: its colour reaches near both extremes.
    ys_colored = [y for y in range(height) for X in range(left, left + w, 7) if colored(rows[y][X])]
    if min(ys_colored) > y0 + (amplitude + ripple) * ys + 3 or max(ys_colored) < y0 - (amplitude + ripple) * ys - 3:
        fail("%d samples: the envelope does not reach the sine's peaks" % total)


def main():
    tool, work = sys.argv[1], sys.argv[2]
    if shutil.which("rsvg-convert") is None:
        fail("rsvg-convert is missing (Debian's librsvg2-bin; tools/install-deps installs it)")
    check_sine(tool, work, 6000, 2000, 10000, 0)         # a few samples per pixel column: a line
    check_sine(tool, work, 300000, 100000, 20000, 4000)  # hundreds per column: a band 8000 high
    print("plot pixels ok")


main()
