"""What one benchmark session gathers, its progress lines and its text table."""

import statistics
import sys
import time
from dataclasses import dataclass, field

from timing import Growth, Ratio, Settings


@dataclass
class Session:
    """The options every benchmark module reads, and what the session has gathered so far."""

    quick: bool = False
    sizes: tuple = ()
    settings: Settings = field(default_factory=Settings)
    results: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    failures: list = field(default_factory=list)

    def note(self, message, once=False):
        if not (once and message in self.notes):
            self.notes.append(message)

    def fail(self, message):
        self.failures.append(message)


def _time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.2f}{unit}"
    return f"{seconds / 1e-9:.1f}ns"


def _size(n):
    for unit, scale in (("MiB", 2**20), ("KiB", 2**10)):
        if n >= scale:
            return f"{n / scale:.1f}{unit}"
    return f"{n}B"


def count_text(n):
    return f"{n / 1000:.1f}k" if abs(n) >= 1000 else f"{n:.0f}"


def _met(met):
    return "" if met is None else (" met" if met else " MISSED")


def ratio_line(r, width):
    peaks = (
        f"{_size(r.ours_peak)} / {_size(r.peer_peak)}"
        if r.ours_peak is not None and r.peer_peak is not None
        else ""
    )
    span = f"{r.low:.2f}-{r.high:.2f}x"
    return (
        f"  {r.name:{width}} {_time(r.ours):>9} {_time(r.peer):>9} {r.speedup:8.2f}x "
        f"{span:>13} {peaks:>19}  {r.target_label}{_met(r.met)}"
    ).rstrip()


def growth_line(g, width):
    def figure(xs):
        return f"{statistics.median(xs):.2f}x ({min(xs):.2f}-{max(xs):.2f})"

    return (
        f"  {g.name:{width}} {figure(g.ours):>20} {figure(g.peer):>20}  "
        f"{g.target_label}{_met(g.met)}"
    ).rstrip()


def count_line(c, width):
    peer = count_text(c.peer) if c.peer is not None else ""
    ratio = f"{c.peer / c.ours:.2f}x" if c.peer is not None and c.ours > 0 else ""
    return (
        f"  {c.name:{width}} {count_text(c.ours):>9} {peer:>9} {ratio:>9}  "
        f"{c.target_label}{_met(c.met)}"
    ).rstrip()


def _heading(result):
    if isinstance(result, Ratio):
        return (
            f"{'ours':>9} {'peer':>9} {'speed-up':>9} {'range':>13} {'peak ours / peer':>19}"
            "  target"
        )
    if isinstance(result, Growth):
        return f"{'ours':>20} {result.peer_name:>20}  target"
    return f"{'ours':>9} {'peer':>9} {'peer/ours':>9}  target"


def render(session):
    """The table: one block per section, each with the columns of its kind of figure."""
    width = max([60] + [len(r.name) for r in session.results])
    lines = []
    section = None
    for r in session.results:
        if r.section != section:
            section = r.section
            lines += ["", section, f"  {'':{width}} {_heading(r)}"]
        if isinstance(r, Ratio):
            lines.append(ratio_line(r, width))
        elif isinstance(r, Growth):
            lines.append(growth_line(r, width))
        else:
            lines.append(count_line(r, width))
    lines.append("")
    lines += [f"note: {n}" for n in session.notes]
    lines += [f"FAILED: {f}" for f in session.failures]
    return "\n".join(lines).strip("\n") + "\n"


LEGENDS = {
    Ratio: "speed-up: peer time / our time, the median over interleaved samples; range: the\n"
    "lowest and highest per-sample ratio. A target is met only when the lowest ratio\n"
    "meets it.\n",
    Growth: "growth: per-row time at the large batch / at the small one (median, and range over\n"
    "samples); met when our highest stays within the limit and within the Python loop's\n"
    "median.\n",
    "count": "instructions: per row or payload (callgrind: the difference of runs of N and 2N\n"
    "calls, over N).\n",
}


def legend(session):
    """What the columns of the kinds of figures in this session mean."""
    kinds = {type(r) if isinstance(r, (Ratio, Growth)) else "count" for r in session.results}
    return "".join(text for kind, text in LEGENDS.items() if kind in kinds)


def progress_line(index, elapsed, r):
    """One line for a figure just finished."""
    if isinstance(r, Ratio):
        figure = f"{r.speedup:.2f}x ({r.low:.2f}-{r.high:.2f}x)"
    elif isinstance(r, Growth):
        figure = f"{statistics.median(r.ours):.2f}x, {r.peer_name} {statistics.median(r.peer):.2f}x"
    else:
        figure = count_text(r.ours) + (f" vs {count_text(r.peer)}" if r.peer is not None else "")
    line = f"[{index:3}] {elapsed:6.1f}s  {r.name}: {figure}  {r.target_label}{_met(r.met)}"
    return line.rstrip()


class Progress:
    """One line per finished figure, on the terminal: stdout if it is one, else stderr."""

    def __init__(self, stream=None):
        self.stream = stream or (sys.stdout if sys.stdout.isatty() else sys.stderr)
        self.started = time.perf_counter()
        self.count = 0

    def elapsed(self):
        return time.perf_counter() - self.started

    def done(self, result):
        self.count += 1
        print(progress_line(self.count, self.elapsed(), result), file=self.stream, flush=True)
