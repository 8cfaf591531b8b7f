"""Scale check: hydrate 1,000,000 rows and validate 1,000,000 payloads in batches, and show that
resident memory stays flat between batches once the first batches have warmed up.

    python bench/scale.py [--rows N] [--payloads N] [--batch N] [--tolerance-mib M]

Exits non-zero when resident memory grows by more than the tolerance after warm-up.
"""

import argparse
import array
import decimal
import enum
import gc
import os
import re
import sys
import time
import uuid

from velmora import _dataengine as de

T, K, F, FK = de.TypeCode, de.ContainerKind, de.FieldFlags, de.ColumnFlags.FK_WRAP
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


class Book:
    pass


class Ref:
    __slots__ = ("pk", "field")

    def __init__(self, pk, field):
        self.pk, self.field = pk, field


def placeholder(value, field_name, owner_model_name):
    return Ref(value, field_name)


def row_plan():
    plan = de.RowPlan()
    plan.set_model(Book, placeholder, "Book")
    for key, code, flags in [
        ("id", T.INT, 0),
        ("title", T.STR, 0),
        ("author_id", T.INT, FK),
        ("price", T.DECIMAL, 0),
        ("published", T.DATETIME, 0),
        ("isbn", T.UUID, 0),
        ("meta", T.JSON, 0),
        ("in_print", T.BOOL, 0),
        ("cover", T.BYTES, 0),
        ("deleted", T.DATE, 0),
    ]:
        plan.add(key, key, code, flags)
    return plan


def rows(start, n):
    return [
        {
            "id": i,
            "title": "Title %d" % i,
            "author_id": i % 977 if i % 5 else None,
            "price": "%d.%02d" % (i % 1000, i % 100),
            "published": "2024-%02d-%02dT10:%02d:00" % (i % 12 + 1, i % 28 + 1, i % 60),
            "isbn": str(uuid.UUID(int=i * 2654435761 % 2**128)),
            "meta": '{"n": %d, "tags": ["a", "b"]}' % i,
            "in_print": i % 3,
            "cover": b"\x89PNG" * (i % 4),
            "deleted": None if i % 7 else "   ",
        }
        for i in range(start, start + n)
    ]


class Level(enum.Enum):
    LOW = 1
    HIGH = 2


def field_plan():
    line = de.FieldPlan()
    line.add(
        "sku",
        T.STR,
        K.NONE,
        F.REQUIRED,
        None,
        None,
        None,
        1,
        12,
        pattern=re.compile(r"^[A-Z]+\d+$"),
    )
    line.add("qty", T.INT, K.NONE, F.REQUIRED, None, 1, 1000, -1, -1)
    line.add(
        "price",
        T.DECIMAL,
        K.NONE,
        0,
        None,
        decimal.Decimal(0),
        None,
        -1,
        -1,
        max_digits=8,
        decimal_places=2,
    )
    plan = de.FieldPlan()
    plan.add("id", T.UUID, K.NONE, F.REQUIRED, None, None, None, -1, -1)
    plan.add(
        "email",
        T.STR,
        K.NONE,
        F.REQUIRED | F.TRIM,
        None,
        None,
        None,
        3,
        64,
        pattern=re.compile(r"@"),
    )
    plan.add("age", T.INT, K.NONE, 0, None, 0, 150, -1, -1)
    plan.add("score", T.FLOAT, K.NONE, F.ALLOW_NULL, None, 0.0, 1.0, -1, -1)
    plan.add("born", T.DATE, K.NONE, 0, None, None, None, -1, -1)
    plan.add(
        "level",
        T.ENUM,
        K.NONE,
        F.HAS_DEFAULT,
        Level.LOW,
        None,
        None,
        -1,
        -1,
        enum_cls=Level,
        enum_by_value={m.value: m for m in Level},
        enum_by_name={m.name: m for m in Level},
    )
    plan.add("kind", T.CHOICE, K.NONE, 0, None, None, None, -1, -1, choices=frozenset({"a", "b"}))
    plan.add("tags", T.STR, K.SET, 0, None, None, None, -1, -1, max_items=10)
    plan.add("lines", T.NESTED, K.LIST, 0, None, None, None, -1, -1, nested_plan=line, min_items=1)
    plan.add("wait", T.DURATION, K.NONE, 0, None, None, None, -1, -1)
    return plan


def payloads(start, n):
    out = []
    for i in range(start, start + n):
        p = {
            "id": str(uuid.UUID(int=i * 11400714819323198485 % 2**128)),
            "email": "user%d@example.org" % i,
            "age": str(i % 120) if i % 2 else i % 120,
            "score": (i % 100) / 100,
            "born": "19%02d-%02d-%02d" % (i % 100, i % 12 + 1, i % 28 + 1),
            "kind": "ab"[i % 2],
            "tags": ["t%d" % (i % 5), "t%d" % (i % 3)],
            "lines": [
                {"sku": "SKU%d" % j, "qty": j + 1, "price": "%d.50" % j} for j in range(i % 3 + 1)
            ],
            "wait": i % 3600,
        }
        if i % 10 == 0:
            p["age"] = 151  # one payload in ten falls back
        out.append(p)
    return out


def run(label, plan, make, total, batch, warm, check):
    # Samples go into flat arrays so that recording them allocates no Python objects per batch.
    n_batches = -(-total // batch)
    marks = [array.array("d", [0.0]) * n_batches for _ in range(3)]
    done, batches, handled, t0 = 0, 0, 0, time.perf_counter()
    while done < total:
        n = min(batch, total - done)
        inputs = make(done, n)
        handled += check(plan, inputs)
        del inputs
        done += n
        gc.collect()
        marks[0][batches], marks[1][batches] = done, rss_mib()
        marks[2][batches] = sys.getallocatedblocks()
        batches += 1
    secs = time.perf_counter() - t0
    samples = [(int(d), r, int(b)) for d, r, b in zip(*marks)]
    base = samples[min(warm, len(samples)) - 1]
    peak = max(s[1] for s in samples[warm - 1 :])
    last = samples[-1]
    print(
        f"{label}: {done:,} in {batches:,} batches of {batch:,}, {secs:.1f}s, "
        f"{handled:,} handled natively"
    )
    step = max(1, len(samples) // 10)
    shown = samples[warm - 1 :: step]
    for d, rss, blocks in shown + ([last] if shown[-1] is not last else []):
        print(f"  after {d:>9,}: RSS {rss:8.1f} MiB, {blocks:>9,} blocks")
    growth = last[1] - base[1]
    print(
        f"  RSS after warm-up {base[1]:.1f} MiB, at the end {last[1]:.1f} MiB "
        f"(growth {growth:+.1f} MiB, peak {peak:.1f} MiB); "
        f"blocks growth {last[2] - base[2]:+,}"
    )
    return growth


def hydrate_batch(plan, batch):
    out = plan.execute(batch)
    assert out is not None and len(out) == len(batch)
    return len(out)


def validate_batch(plan, batch):
    handled = 0
    for p in batch:
        if plan.execute(p) is not None:
            handled += 1
    return handled


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--payloads", type=int, default=1_000_000)
    ap.add_argument("--batch", type=int, default=5_000)
    ap.add_argument("--warm-batches", type=int, default=5)
    ap.add_argument("--tolerance-mib", type=float, default=4.0)
    args = ap.parse_args()

    print(f"resident at start: {rss_mib():.1f} MiB")
    worst = max(
        run("hydration", row_plan(), rows, args.rows, args.batch, args.warm_batches, hydrate_batch),
        run(
            "validation",
            field_plan(),
            payloads,
            args.payloads,
            args.batch,
            args.warm_batches,
            validate_batch,
        ),
    )
    if worst > args.tolerance_mib:
        print(
            f"FAIL: resident memory grew by {worst:.1f} MiB after warm-up "
            f"(tolerance {args.tolerance_mib} MiB)"
        )
        return 1
    print(f"flat: at most {worst:+.1f} MiB after warm-up (tolerance {args.tolerance_mib} MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
