"""Payload validation: FieldPlan.execute on the demo's submission against its peers.

The payload is the demo's plain valid submission (catalogue.BookSubmission: 13 fields with
lengths, a pattern, bounds, a default, ISO date and date-time, UUID, a decimal with digits and
places, a choice, an enumeration, a list of integers and a nested author of 3 fields). Peers:
- the framework's Python validator that the plan falls back to (BookSubmission.validate_python);
- pydantic-core's SchemaValidator.validate_python with an equal typed-dict schema;
- msgspec.convert into an equal Struct, and for reference into an equal TypedDict.
Every peer is checked to give the same result before it is timed. The decline path (the first
field invalid) is timed against each peer rejecting the same payload, and against the plan's
own accept path.
"""

import json
import random

import peers
from timing import at_least, call, compare

SECTION = "validation of the demo's submission (13 fields, a nested author)"
# The first field is wrong: the cheapest decline.
INVALID = {"title": 42}
TARGETS = {"Python validator": 5, "pydantic-core": 1.6, "msgspec (Struct)": 1.25}


def submission():
    from catalogue import SEED, BookSubmission, _valid_payload

    payload = _valid_payload(random.Random(SEED))
    return BookSubmission, payload, dict(payload, **INVALID)


def _rejecting(validate, error):
    def reject(payload):
        try:
            validate(payload)
        except error:
            return None
        raise AssertionError("a peer accepted an invalid payload")

    return reject


def validators(note=lambda message: None):
    """(name, accept(payload), reject(payload), as_dict(result)) for every installed peer."""
    from datalayer import ValidationError

    schema, _, _ = submission()
    out = [
        (
            "Python validator",
            schema.validate_python,
            _rejecting(schema.validate_python, ValidationError),
            None,
        )
    ]
    pydantic = peers.pydantic_validator()
    if pydantic is None:
        note("pydantic-core not installed: its rows are skipped")
    else:
        validator, error = pydantic
        out.append(
            (
                "pydantic-core",
                validator.validate_python,
                _rejecting(validator.validate_python, error),
                None,
            )
        )
    types = peers.msgspec_types()
    if types is None:
        note("msgspec not installed: its rows are skipped")
    else:
        import msgspec

        struct, typed_dict, error = types
        for name, target, as_dict in (
            ("msgspec (Struct)", struct, peers.struct_as_dict),
            ("msgspec (TypedDict)", typed_dict, None),
        ):
            convert = _converter(msgspec.convert, target)
            out.append((name, convert, _rejecting(convert, error), as_dict))
    return out


def _converter(convert, target):
    def run(payload):
        return convert(payload, target)

    return run


def same(a, b):
    """Equal, with equal types all the way down (1, 1.0 and True differ; dict order counts)."""
    if type(a) is not type(b):
        return False
    if type(a) is dict:
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if type(a) in (list, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b and str(a) == str(b)


def run(opts):
    s = opts.settings
    schema, payload, invalid = submission()
    plan = schema.field_plan()
    accepted = plan.execute(payload)
    if accepted is None:
        opts.fail("FieldPlan.execute declines the plain valid payload")
        return
    if not same(accepted, schema.validate_python(payload)):
        opts.fail("FieldPlan.execute differs from the Python validator on the valid payload")
        return
    if plan.execute(invalid) is not None:
        opts.fail("FieldPlan.execute accepted a payload whose first field is invalid")
        return
    ours_accept, ours_decline = call(plan.execute, payload), call(plan.execute, invalid)
    for name, accept, reject, as_dict in validators(opts.note):
        result = accept(payload)
        if (as_dict or (lambda r: r))(result) != accepted:
            opts.fail(f"{name} gives another result than FieldPlan.execute: {result!r}")
            continue
        target = at_least(TARGETS[name]) if name in TARGETS else None
        yield compare(
            SECTION,
            f"FieldPlan.execute vs {name}, accept",
            ours_accept,
            call(accept, payload),
            s,
            target=target,
        )
        yield compare(
            SECTION, f"FieldPlan.execute vs {name}, decline", ours_decline, call(reject, invalid), s
        )
    yield compare(
        SECTION,
        "FieldPlan.execute decline vs its accept",
        ours_decline,
        ours_accept,
        s,
        target=(1, "decline cheaper"),
    )
    # What asking why costs where there is nothing to explain: explain() runs what execute() runs.
    yield compare(
        SECTION,
        "FieldPlan.execute vs FieldPlan.explain, accept",
        ours_accept,
        call(plan.explain, payload),
        s,
    )
    yield from run_bodies(opts)


# --- request bodies: JSON text to validated data ---------------------------------------------

BODY_SECTION = "request body (JSON bytes) to validated data, the demo's submission"
BODY_TARGETS = {
    "json.loads + FieldPlan.execute": 3,
    "pydantic-core validate_json": 1.8,
    "msgspec json Decoder(Struct)": 1.0,
    "msgspec json Decoder(TypedDict)": 1.15,
}


def body():
    """The demo's valid submission as a client sends it: compact JSON bytes."""
    _, payload, _ = submission()
    return json.dumps(payload).encode()


def body_readers(note=lambda message: None):
    """(name, read(body), as_dict(result)) for every installed way from body to data."""
    import json as stdlib_json

    schema, _, _ = submission()
    plan = schema.field_plan()
    out = [("json.loads + FieldPlan.execute", lambda b: plan.execute(stdlib_json.loads(b)), None)]
    orjson = peers.optional("orjson")
    if orjson is None:
        note("orjson not installed: its row is skipped")
    else:
        out.append(
            ("orjson.loads + FieldPlan.execute", lambda b: plan.execute(orjson.loads(b)), None)
        )
    pydantic = peers.pydantic_validator()
    if pydantic is not None:
        out.append(("pydantic-core validate_json", pydantic[0].validate_json, None))
    types = peers.msgspec_types()
    if types is not None:
        import msgspec

        decoder = msgspec.json.Decoder(types[0])
        out.append(("msgspec json Decoder(Struct)", decoder.decode, peers.struct_as_dict))
        # The like-for-like peer: it also returns the validated data as a dict.
        typed = msgspec.json.Decoder(types[1])
        out.append(("msgspec json Decoder(TypedDict)", typed.decode, None))
    return out


def run_bodies(opts):
    s = opts.settings
    schema, payload, _ = submission()
    plan = schema.field_plan()
    data = body()
    accepted = plan.execute_json(data)
    if accepted is None or not same(accepted, plan.execute(payload)):
        opts.fail("FieldPlan.execute_json does not give execute()'s result on the valid body")
        return
    ours = call(plan.execute_json, data)
    for name, read, as_dict in body_readers(opts.note):
        result = read(data)
        if (as_dict or (lambda r: r))(result) != accepted:
            opts.fail(f"{name} gives another result than FieldPlan.execute_json: {result!r}")
            continue
        target = at_least(BODY_TARGETS[name]) if name in BODY_TARGETS else None
        yield compare(
            BODY_SECTION,
            f"FieldPlan.execute_json vs {name} ({len(data)} bytes)",
            ours,
            call(read, data),
            s,
            target=target,
        )
    # A 20 kB document: the submission with a long unknown key the reader checks and skips,
    # against json.loads + execute, which builds it all.
    big = json.dumps(dict(payload, history=[payload] * 50)).encode()
    yield compare(
        BODY_SECTION,
        f"FieldPlan.execute_json vs json.loads + FieldPlan.execute ({len(big) // 1000} kB, "
        "mostly unknown keys)",
        call(plan.execute_json, big),
        call(lambda b: plan.execute(json.loads(b)), big),
        s,
    )

    yield from run_fresh(opts)
    yield from run_orders(opts)
    yield from run_dicts(opts)


# --- fresh payloads ------------------------------------------------------------------------------
#
# A payload straight from json.loads has no str hash cached yet (an enumeration's lookup, a
# choice's membership test compute it), where the payload that the other figures reuse has them
# all. Each call here gets a payload of its own, made before the timing.

FRESH_SECTION = "validation of fresh payloads (each straight from json.loads, used once)"
FRESH_CALLS = 400  # calls per sample


def fresh_ratio(section, name, ours, peer, payload_text, repeat):
    """Interleaved samples of FRESH_CALLS calls per side, each call on its own new payload."""
    import gc
    import statistics
    import time

    from timing import Ratio

    times = ([], [])
    for i in range(repeat + 1):  # the first round warms up
        pools = [[json.loads(payload_text) for _ in range(FRESH_CALLS)] for _ in range(2)]
        gc.collect()
        gc.freeze()
        try:
            got = [0.0, 0.0]
            for side in (0, 1) if i % 2 == 0 else (1, 0):
                fn = (ours, peer)[side]
                start = time.perf_counter()
                for payload in pools[side]:
                    fn(payload)
                got[side] = (time.perf_counter() - start) / FRESH_CALLS
        finally:
            gc.unfreeze()
        if i:
            times[0].append(got[0])
            times[1].append(got[1])
    ratios = [p / o for o, p in zip(*times)]
    return Ratio(section, name, statistics.median(times[0]), statistics.median(times[1]), ratios)


def run_fresh(opts):
    s = opts.settings
    schema, payload, _ = submission()
    plan = schema.field_plan()
    text = json.dumps(payload)
    repeat = max(3, s.repeat)
    yield fresh_ratio(
        FRESH_SECTION,
        "FieldPlan.execute on fresh payloads vs on the reused payload",
        plan.execute,
        lambda p, reused=payload: plan.execute(reused),
        text,
        repeat,
    )
    types = peers.msgspec_types()
    if types is not None:
        import msgspec

        struct = types[0]
        yield fresh_ratio(
            FRESH_SECTION,
            "FieldPlan.execute vs msgspec convert(Struct), fresh payloads",
            plan.execute,
            lambda p: msgspec.convert(p, struct),
            text,
            repeat,
        )


# --- a list of objects ---------------------------------------------------------------------------

ORDERS_SECTION = "request body holding a list of objects (an order of 300 lines, 52 kB)"
ORDERS_TARGETS = {
    "json.loads + FieldPlan.execute": 3,
    "pydantic-core validate_json": 1.75,
    "msgspec json Decoder(TypedDict)": 1.0,
    "msgspec json Decoder(Struct)": 0.8,
    "msgspec convert(TypedDict)": 1.0,
}


def order_readers(note=lambda message: None):
    """(name, read(body), as_dict(result)) for every installed way from the order's bytes to
    validated data."""
    import order_lines

    plan = order_lines.plan()
    out = [("json.loads + FieldPlan.execute", lambda b: plan.execute(json.loads(b)), None)]
    pydantic = order_lines.pydantic_validator()
    if pydantic is None:
        note("pydantic-core not installed: its order rows are skipped")
    else:
        out.append(("pydantic-core validate_json", pydantic.validate_json, None))
    types = order_lines.msgspec_types()
    if types is None:
        note("msgspec not installed: its order rows are skipped")
    else:
        import msgspec

        out.append(("msgspec json Decoder(TypedDict)", msgspec.json.Decoder(types[1]).decode, None))
        out.append(
            (
                "msgspec json Decoder(Struct)",
                msgspec.json.Decoder(types[0]).decode,
                order_lines.struct_as_dict,
            )
        )
    return out


def run_orders(opts):
    import order_lines

    s = opts.settings
    plan = order_lines.plan()
    data = order_lines.document()
    payload = json.loads(data)
    accepted = plan.execute_json(data)
    if accepted is None or not same(accepted, plan.execute(payload)):
        opts.fail("FieldPlan.execute_json does not give execute()'s result on the order")
        return
    ours = call(plan.execute_json, data)
    for name, read, as_dict in order_readers(opts.note):
        result = read(data)
        if (as_dict or (lambda r: r))(result) != accepted:
            opts.fail(f"{name} gives another result than FieldPlan.execute_json on the order")
            continue
        target = at_least(ORDERS_TARGETS[name]) if name in ORDERS_TARGETS else None
        yield compare(
            ORDERS_SECTION,
            f"FieldPlan.execute_json vs {name}",
            ours,
            call(read, data),
            s,
            target=target,
        )
    types = order_lines.msgspec_types()
    if types is not None:
        import msgspec

        for name, target_type, as_dict in (
            ("msgspec convert(TypedDict)", types[1], None),
            ("msgspec convert(Struct)", types[0], order_lines.struct_as_dict),
        ):
            converted = msgspec.convert(payload, target_type)
            if (as_dict or (lambda r: r))(converted) != accepted:
                opts.fail(f"{name} gives another result than FieldPlan.execute on the order")
                continue
            target = at_least(ORDERS_TARGETS[name]) if name in ORDERS_TARGETS else None
            yield compare(
                ORDERS_SECTION,
                f"FieldPlan.execute (the dict) vs {name}",
                call(plan.execute, payload),
                call(msgspec.convert, payload, target_type),
                s,
                target=target,
            )


# --- objects keyed by the client ---------------------------------------------------------------

DICTS_SECTION = "request bodies holding objects keyed by the client (DICT fields)"


def dict_readers(kind, note=lambda message: None):
    """(name, read(body)) for every installed way from a DICT document's bytes to validated data;
    kind is "nested" (100 order lines) or "ints" (1,000 ints)."""
    import dict_fields

    plan = dict_fields.DOCUMENTS[kind][0]()
    out = [("json.loads + FieldPlan.execute", lambda b: plan.execute(json.loads(b)))]
    types = dict_fields.msgspec_types()
    if types is None:
        note("msgspec not installed: its DICT rows are skipped")
    else:
        import msgspec

        out.append(("msgspec json Decoder(TypedDict)", msgspec.json.Decoder(types[kind]).decode))
    return out


def run_dicts(opts):
    import dict_fields

    s = opts.settings
    for kind, (make_plan, make_document) in dict_fields.DOCUMENTS.items():
        plan, data = make_plan(), make_document()
        accepted = plan.execute_json(data)
        if accepted is None or not same(accepted, plan.execute(json.loads(data))):
            opts.fail(f"FieldPlan.execute_json does not give execute()'s result on {kind}")
            continue
        ours = call(plan.execute_json, data)
        for name, read in dict_readers(kind, opts.note):
            if read(data) != accepted:
                opts.fail(f"{name} gives another result than FieldPlan.execute_json on {kind}")
                continue
            yield compare(
                DICTS_SECTION,
                f"FieldPlan.execute_json vs {name} ({kind}, {len(data) // 1000} kB)",
                ours,
                call(read, data),
                s,
            )


# --- instruction counts ------------------------------------------------------------------------


def workload(side):
    """One call for the instruction counts: (fn, args, payloads per call).

    side: "plan" or the name of a peer as validators() names it."""
    schema, payload, _ = submission()
    if side == "plan":
        return schema.field_plan().execute, (payload,), 1
    if side == "plan json":
        return schema.field_plan().execute_json, (body(),), 1
    if side.startswith("dicts "):
        import dict_fields

        kind, name = side.removeprefix("dicts ").split(" ", 1)
        make_plan, make_document = dict_fields.DOCUMENTS[kind]
        if name == "plan json":
            return make_plan().execute_json, (make_document(),), 1
        for reader, read in dict_readers(kind):
            if name == reader:
                return read, (make_document(),), 1
        raise ValueError(f"no DICT reader {side!r} here")
    if side.startswith("orders"):
        import order_lines

        data = order_lines.document()
        if side == "orders plan json":
            return order_lines.plan().execute_json, (data,), 1
        if side == "orders plan":
            return order_lines.plan().execute, (json.loads(data),), 1
        for name, read, _ in order_readers():
            if side == f"orders {name}":
                return read, (data,), 1
        raise ValueError(f"no order reader {side!r} here")
    for name, read, _ in body_readers():
        if name == side:
            return read, (body(),), 1
    for name, accept, _, _ in validators():
        if name == side:
            return accept, (payload,), 1
    raise ValueError(f"no validator {side!r} here")
