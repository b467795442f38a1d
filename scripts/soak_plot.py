#!/usr/bin/env python3
"""Draws the soak samples (scripts/soak) as an SVG of three panels: resident memory, open
descriptors and threads over time, and prints whether each stayed flat after warm-up (the first
five minutes, or the first fifth of a shorter run)."""
import csv
import sys


def main(csv_path, svg_path):
    with open(csv_path) as f:
        rows = [r for r in csv.DictReader(f)]
    if len(rows) < 2:
        print("too few samples")
        return 1
    t = [int(r["seconds"]) for r in rows]
    series = [("resident memory (MiB)", [int(r["rss_kib"]) / 1024.0 for r in rows]),
              ("open descriptors", [int(r["fds"]) for r in rows]),
              ("threads", [int(r["threads"]) for r in rows])]
    warm = min(300, t[-1] // 5)
    width, panel, margin = 900, 200, 60
    height = margin + len(series) * (panel + margin)
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="24" font-size="15">tesmora soak: %d s, %s client joins (TCP and UDP)</text>'
           % (margin, t[-1], rows[-1]["joins"])]
    report = []
    for i, (name, values) in enumerate(series):
        top = margin + i * (panel + margin)
        low, high = min(values), max(values)
        span = (high - low) or 1.0
        low -= span * 0.1
        high += span * 0.1

        def x(v):
            return margin + (width - 2 * margin) * v / max(t[-1], 1)

        def y(v):
            return top + panel - panel * (v - low) / (high - low)

        out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#999"/>'
                   % (margin, top, width - 2 * margin, panel))
        out.append('<text x="%d" y="%d">%s</text>' % (margin, top - 6, name))
        for v in (low + (high - low) * k / 4 for k in range(5)):
            out.append('<text x="%d" y="%.1f" text-anchor="end">%.1f</text>' % (margin - 4, y(v) + 4, v))
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ccc" stroke-dasharray="4"/>'
                   % (x(warm), top, x(warm), top + panel))
        points = " ".join("%.1f,%.1f" % (x(a), y(b)) for a, b in zip(t, values))
        out.append('<polyline fill="none" stroke="#1f5fbf" stroke-width="1.5" points="%s"/>' % points)
        after = [v for a, v in zip(t, values) if a >= warm]
        report.append("%s after warm-up: first %.1f, last %.1f, min %.1f, max %.1f"
                      % (name, after[0], after[-1], min(after), max(after)))
    out.append('<text x="%d" y="%d">seconds (dashed: end of warm-up)</text>' % (width // 2 - 80, height - 12))
    out.append("</svg>")
    with open(svg_path, "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(report))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
