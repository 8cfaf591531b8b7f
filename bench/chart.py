"""The bar chart of a run's speed-ups: each bar from 1x, log scale, with the observed range."""

from timing import Ratio

MET, MISSED, NO_TARGET, TARGET = "#2e8b57", "#c0392b", "#9a9a9a", "#1f4e9c"
TICKS = (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000)


def rows(results):
    """What is drawn, top to bottom: ("section", name) headings and ("bar", Ratio) rows."""
    out = []
    section = None
    for r in results:
        if not isinstance(r, Ratio):
            continue
        if r.section != section:
            section = r.section
            out.append(("section", section))
        out.append(("bar", r))
    return out


def bar(r):
    """(start, end, whisker low, whisker high, colour) of one bar: from 1x to the median ratio,
    whiskers at the lowest and highest per-sample ratio, coloured by whether the lowest one
    meets the target."""
    colour = NO_TARGET if r.met is None else (MET if r.met else MISSED)
    return 1.0, r.speedup, r.low, r.high, colour


def draw(results, path, repeat):
    """Writes the chart to path; returns path, or None when matplotlib is not installed or
    there is no speed-up to draw."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if not rows(results):
        return None
    fig = figure(results, repeat)
    fig.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(fig)
    return path


def figure(results, repeat):
    """The chart as a matplotlib figure; repeat: the samples behind each ratio."""
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    items = rows(results)
    fig, ax = plt.subplots(figsize=(11, 0.27 * len(items) + 2.2))
    labels = []
    lows, highs = [1.0], [1.0]
    for y, (kind, item) in enumerate(items):
        if kind == "section":
            labels.append(item)
            continue
        labels.append(item.name)
        start, end, lo, hi, colour = bar(item)
        ax.barh(y, end - start, left=start, height=0.7, color=colour)
        ax.errorbar(
            end,
            y,
            xerr=[[end - lo], [hi - end]],
            fmt="none",
            ecolor="black",
            elinewidth=0.8,
            capsize=2,
        )
        marks = [lo, hi, end]
        if item.target is not None:
            ax.vlines(item.target, y - 0.45, y + 0.45, colors=TARGET, linewidth=1.8)
            marks.append(item.target)
        # The value goes beyond everything else drawn on its side of 1x.
        if end >= 1:
            ax.text(
                max(m for m in marks if m >= 1) * 1.08, y, f"{end:.2f}x", va="center", fontsize=7
            )
        else:
            ax.text(
                min(m for m in marks if m < 1) / 1.08,
                y,
                f"{end:.2f}x",
                va="center",
                ha="right",
                fontsize=7,
            )
        lows.append(min(marks))
        highs.append(max(marks))
    ax.set_yticks(range(len(items)), labels, fontsize=7)
    for tick, (kind, _) in zip(ax.get_yticklabels(), items):
        if kind == "section":
            tick.set_fontweight("bold")
    ax.set_ylim(len(items) - 0.5, -0.5)
    ax.set_xscale("log")
    # Room for the value labels beside the longest whisker on either side.
    left, right = min(lows) / 2, max(highs) * 2.5
    ax.set_xlim(left, right)
    ticks = [t for t in TICKS if left <= t <= right]
    ax.set_xticks(ticks, [f"{t:g}x" for t in ticks])
    ax.minorticks_off()
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.grid(axis="x", color="#dddddd", linewidth=0.6)
    ax.set_axisbelow(True)
    ax.set_xlabel(
        "speed-up over the peer: peer time / our time (log scale); "
        "right of 1x faster, left of 1x slower",
        fontsize=8,
    )
    ax.set_title("velmora._dataengine against its peers", fontsize=10)
    ax.legend(
        handles=[
            Patch(color=MET, label="target met"),
            Patch(color=MISSED, label="target missed"),
            Patch(color=NO_TARGET, label="no target"),
            Line2D([], [], color=TARGET, linewidth=1.8, label="target"),
        ],
        loc="upper left",
        bbox_to_anchor=(1.01, 1.0),
        fontsize=7,
        frameon=False,
    )
    fig.text(
        0.01,
        0.005,
        f"Each bar runs from 1x to the median of {repeat} interleaved per-sample ratios; "
        "the whiskers are the lowest and the highest ratio observed; the blue tick is the "
        "target.\nA target counts as met only when the lowest ratio meets it.",
        fontsize=7,
        va="bottom",
    )
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    return fig
