"""The one timer of the benchmarks: every figure is a ratio of two times measured in one run.

Each side is called from straight-line code (up to UNROLL calls per loop pass), so the loop that
drives the calls costs the same small share on both sides whatever the call costs. The two sides
are timed in interleaved samples of the same number of calls, alternating which goes first, so
drift in machine load hits both alike; the objects that exist before the timing are frozen out
of the cyclic collector's passes. A figure is the median of the per-sample ratios, with their
observed minimum and maximum; a target counts as met only when the minimum meets it.
"""

import gc
import statistics
import time
import tracemalloc
from dataclasses import dataclass, field

# Calls per pass of the timing loop for cheap calls; one pass costs about as much as a C call.
UNROLL = 50


@dataclass
class Settings:
    repeat: int = 7  # interleaved samples per figure
    sample: float = 0.05  # seconds a sample of the slower side should last


@dataclass
class Ratio:
    """A speed-up: the peer's time over ours, per sample."""

    section: str
    name: str
    ours: float  # median seconds per call, ours
    peer: float  # median seconds per call, the peer
    ratios: list[float]  # peer time / our time, one per sample
    target: float | None = None  # the speed-up to reach, if any
    target_label: str = ""
    ours_peak: int | None = None  # peak traced bytes of one call
    peer_peak: int | None = None
    ours_samples: list[float] = field(default_factory=list, repr=False)
    peer_samples: list[float] = field(default_factory=list, repr=False)

    @property
    def speedup(self) -> float:
        return statistics.median(self.ratios)

    @property
    def low(self) -> float:
        return min(self.ratios)

    @property
    def high(self) -> float:
        return max(self.ratios)

    @property
    def met(self) -> bool | None:
        return None if self.target is None else self.low >= self.target


def at_least(factor):
    """Target: at least `factor` times faster."""
    return factor, f">= {factor:g}x faster"


def call(fn, *args):
    """fn(*args), the form in which compare() takes each side."""
    return (fn, *args)


def unrolled(fn, args, unroll):
    """A no-argument function that calls fn(*args) `unroll` times in straight-line code.

    The callable and its arguments are bound as fast locals, so no wrapper (no partial, no
    lambda) stands between the loop and the call.
    """
    names = [f"a{i}" for i in range(len(args))]
    params = ", ".join(["fn=fn", *(f"{n}={n}" for n in names)])
    line = f"    fn({', '.join(names)})\n"
    env = {"fn": fn, **dict(zip(names, args))}
    exec(f"def batch({params}):\n" + line * unroll, env)
    return env["batch"]


def _seconds(batch, number):
    t0 = time.perf_counter()
    for _ in range(number):
        batch()
    return time.perf_counter() - t0


def _plan(calls, settings):
    """(unroll, number) so that a sample of the slower side lasts about settings.sample."""
    slowest = 0.0
    for fn, args in calls:
        fn(*args)  # warm up: first-call costs and the interpreter's specialisation
        t0 = time.perf_counter()
        fn(*args)
        slowest = max(slowest, time.perf_counter() - t0)
    if slowest >= settings.sample:
        return 1, 1
    unroll = max(1, min(UNROLL, int(settings.sample / max(slowest, 1e-9))))
    slowest = 0.0
    for fn, args in calls:
        # One unrolled pass refines the estimate: single calls are dominated by the clock's cost.
        slowest = max(slowest, _seconds(unrolled(fn, args, unroll), 1) / unroll)
    per_pass = max(slowest * unroll, 1e-9)
    return unroll, max(1, round(settings.sample / per_pass))


def _split(side):
    return (side[0], tuple(side[1:])) if isinstance(side, tuple) else (side, ())


def compare(section, name, ours, peer, settings, target=None):
    """Times ours and peer interleaved; each is a callable or call(fn, *args).

    target: None, or (factor, label) such as at_least(2); met when the lowest ratio reaches it.
    """
    sides = [_split(ours), _split(peer)]
    unroll, number = _plan(sides, settings)
    batches = [unrolled(fn, args, unroll) for fn, args in sides]
    calls = unroll * number
    times = ([], [])
    # What the process holds already (inputs, imported modules) is left out of the collector's
    # passes: a full pass over it costs in proportion to the whole process, not to either side,
    # and would land on whichever side happened to trigger it.
    gc.collect()
    gc.freeze()
    try:
        for i in range(settings.repeat):
            order = (0, 1) if i % 2 == 0 else (1, 0)
            for side in order:
                times[side].append(_seconds(batches[side], number) / calls)
    finally:
        gc.unfreeze()
    ratios = [p / o for o, p in zip(*times)]
    factor, label = target if target is not None else (None, "")
    return Ratio(
        section,
        name,
        statistics.median(times[0]),
        statistics.median(times[1]),
        ratios,
        factor,
        label,
        ours_samples=times[0],
        peer_samples=times[1],
    )


def peak_bytes(fn, *args):
    """Peak traced memory of one call of fn(*args), its result included (held until measured)."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        result = fn(*args)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    del result
    return peak


@dataclass
class Growth:
    """How the per-row time grows from a small batch to a large one, ours beside the peer's."""

    section: str
    name: str
    small: int  # rows in the small batch
    large: int
    ours: list[float]  # per-row time at `large` over per-row time at `small`, one per sample
    peer: list[float]
    peer_name: str
    limit: float | None = None  # the growth not to exceed, if any
    target_label: str = ""

    @property
    def met(self) -> bool | None:
        # The worst of our samples must stay within the limit and within the peer's own growth.
        if self.limit is None:
            return None
        return max(self.ours) <= min(self.limit, statistics.median(self.peer))


def growth(section, name, small, large, peer_name, limit=None):
    """Growth of both sides' per-row time between two Ratios of the same pair at two sizes.

    small and large are (rows, Ratio); the samples are paired by their position in the run.
    """
    (n, a), (m, b) = small, large

    def per_row(xs, ys):
        return [(y / m) / (x / n) for x, y in zip(xs, ys)]

    label = f"<= {limit:g}x and <= the {peer_name}'s" if limit is not None else ""
    return Growth(
        section,
        name,
        n,
        m,
        per_row(a.ours_samples, b.ours_samples),
        per_row(a.peer_samples, b.peer_samples),
        peer_name,
        limit,
        label,
    )
