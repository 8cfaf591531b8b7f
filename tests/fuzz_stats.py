"""One line of Hypothesis statistics per test, for `make fuzz` (pytest --fuzz-stats).

Hypothesis' own --hypothesis-show-statistics prints a block per test whose events quote whole
strategy reprs; with thousands of examples that is hundreds of kilobytes. This keeps what a
long run is read for: examples run and their outcomes, the time taken, why the run stopped, and
the tests' own `event("label: value")` shares.
"""

import re
from collections import Counter

import pytest
from hypothesis.statistics import collector

# The tests' own events; Hypothesis' ("Draw for ...", "Retried draw from ...") quote strategies.
OWN_EVENT = re.compile(r"(\w[\w ]{0,30}): (\S{1,30})")

STATS = pytest.StashKey[dict]()
LINES = pytest.StashKey[list]()


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_call(item):
    # Inside Hypothesis' own wrapper, which installs the callback this one passes the dict on to.
    outer = collector.value

    def note(stats):
        item.stash[STATS] = stats
        if outer is not None:
            outer(stats)

    with collector.with_value(note):
        yield


def summary_line(nodeid, stats):
    counts, seconds, events = Counter(), 0.0, Counter()
    for key, phase in stats.items():
        if not key.endswith("-phase") or not isinstance(phase, dict):
            continue
        seconds += phase.get("duration-seconds", 0.0)
        for case in phase.get("test-cases", ()):
            counts[case["status"]] += 1
            if key == "generate-phase":
                events.update(case["events"])
    by_label = {}
    for text, n in sorted(events.items(), key=lambda kv: -kv[1]):
        m = OWN_EVENT.fullmatch(text)
        if m:
            by_label.setdefault(m[1], []).append((m[2], n))
    # Each label's values as shares of the cases that noted that label.
    shares = {
        label: [f"{value} {100 * n / sum(k for _, k in values):.0f}%" for value, n in values]
        for label, values in by_label.items()
    }
    parts = [
        f"{counts['valid']:,} passing, {counts['interesting']:,} failing, "
        f"{counts['invalid'] + counts['overrun']:,} invalid in {seconds:.1f} s",
        *(f"{label}: {', '.join(values)}" for label, values in shares.items()),
        f"stopped because {stats.get('stopped-because', '?')}",
    ]
    return f"{nodeid}: " + "; ".join(parts)


def pytest_configure(config):
    config.stash[LINES] = []


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    yield
    stats = item.stash.get(STATS, None)
    if call.when == "call" and stats is not None:
        examples = sum(
            len(p.get("test-cases", ()))
            for k, p in stats.items()
            if k.endswith("-phase") and isinstance(p, dict)
        )
        item.config.stash[LINES].append((summary_line(item.nodeid, stats), examples))


def pytest_terminal_summary(terminalreporter):
    lines = terminalreporter.config.stash[LINES]
    if lines:
        terminalreporter.section("fuzz statistics")
        for line, _ in lines:
            terminalreporter.write_line(line)
        terminalreporter.write_line(f"{len(lines)} tests, {sum(n for _, n in lines):,} examples")
