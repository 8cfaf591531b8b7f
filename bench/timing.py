"""Shared timing for the benchmarks: each figure is a ratio measured in the same run."""

import statistics
import time
from dataclasses import dataclass


@dataclass
class Ratio:
    name: str  # what is measured, e.g. "uuid_from_string vs uuid.UUID"
    ours: float  # median seconds per operation, ours
    peer: float  # median seconds per operation, the peer
    spread: float  # relative spread of the ratio over repeats, (max - min) / median
    target: str = ""  # e.g. ">= 8x faster"
    met: bool | None = None

    @property
    def speedup(self) -> float:
        return self.peer / self.ours


def per_op(fn, number, repeat):
    """Seconds per call of fn() for each of `repeat` timed runs of `number` calls."""
    out = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        out.append((time.perf_counter() - t0) / number)
    return out


def compare(name, ours, peer, number, repeat=7, target="", check=None):
    """Times ours() and peer() interleaved, so drift in machine load hits both alike."""
    a, b = [], []
    for _ in range(repeat):
        a += per_op(ours, number, 1)
        b += per_op(peer, number, 1)
    ratios = [y / x for x, y in zip(a, b)]
    med = statistics.median(ratios)
    r = Ratio(name, statistics.median(a), statistics.median(b),
              (max(ratios) - min(ratios)) / med, target)
    if check is not None:
        r.met = check(r.speedup)
    return r


def report(rows):
    print(f"{'benchmark':58} {'ours':>10} {'peer':>10} {'speed-up':>9} {'spread':>7}  target")
    for r in rows:
        met = "" if r.met is None else (" met" if r.met else " MISSED")
        print(f"{r.name:58} {r.ours * 1e6:8.3f}us {r.peer * 1e6:8.3f}us {r.speedup:8.2f}x "
              f"{r.spread * 100:6.1f}%  {r.target}{met}")
