"""The one writer of the benchmark results: tables, the documentation's
section and the fan-out plot, from the records that ``run.py`` makes (one
per interpreter, the same data ``run.py --json`` writes).

``run.py --write`` gives it the record of its own run, ``matrix.py`` one
record per interpreter.  The section goes between the markers
``<!-- bench:start -->`` and ``<!-- bench:end -->`` in whichever of
README.md and docs/*.md holds them; the plot is ``bench/fanout.png``; the
README's headline figures go between ``<!-- bench-headline:start -->`` and
``<!-- bench-headline:end -->``.
"""
import glob
import os
import statistics
import textwrap

import breakdown

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PLOT = os.path.join(HERE, "fanout.png")
MARK_START = "<!-- bench:start -->"
MARK_END = "<!-- bench:end -->"
README = os.path.join(ROOT, "README.md")
HEADLINE_START = "<!-- bench-headline:start -->"
HEADLINE_END = "<!-- bench-headline:end -->"

median = statistics.median


# --------------------------------------------------------------------------
# Records


def restore(results):
    """The results of a record with the fan-out's sizes as numbers again
    (JSON keeps only strings as keys)."""
    res = dict(results)
    res["fanout"] = dict((int(n), v) for n, v in results["fanout"].items())
    return res


def ratio(a, b):
    return a / b if b else float("nan")


def overhead_ratio(mod, ref, floor):
    """(module - floor) / (reference - floor)."""
    if ref - floor <= 0:
        return float("nan")
    return (mod - floor) / (ref - floor)


def fanout_medians(samples):
    return dict((n, dict((k, median(v)) for k, v in s.items()))
                for n, s in samples.items())


def paired_ratio(samples, a, b):
    """Median over rounds of a/b, each ratio taken within one round."""
    return median([x / y for x, y in zip(samples[a], samples[b])])


def fmt_time(seconds):
    if seconds < 1e-6:
        return "%.1f ns" % (seconds * 1e9)
    if seconds < 1e-3:
        return "%.2f µs" % (seconds * 1e6)
    return "%.2f ms" % (seconds * 1e3)


def fmt_ratio(x):
    return "n/a" if x != x else "%.2f" % x


def shown(value, limit, met):
    """A measured ratio as the tables show it: more digits when it misses
    its limit by less than the rounding."""
    text = fmt_ratio(value)
    if not met and text == "%.2f" % limit:
        text = "%.3f" % value
    return text


def build_report(record):
    """Table rows, target rows and the targets as records (key, label,
    value, limit, met) of one run's record (what run.py writes as JSON)."""
    res = restore(record["results"])
    limit_of = limits(record)
    calls = res["calls"]
    rows = []   # scenario, module, reference, floor, mod/ref, mod/floor, overhead
    targets = []  # description, value, limit, met
    records = []

    def add_row(label, m, r, f, fmt=fmt_time, overhead=False):
        rows.append((label, fmt(m), fmt(r), fmt(f), fmt_ratio(ratio(m, r)),
                     fmt_ratio(ratio(m, f)),
                     fmt_ratio(overhead_ratio(m, r, f)) if overhead else ""))

    def add_target(key, desc, value, met=None):
        limit = limit_of[key]
        if met is None:
            met = value == value and value <= limit
        targets.append((desc, shown(value, limit, met), "≤ %.2f" % limit,
                        "met" if met else "MISSED"))
        records.append({"key": key, "label": desc, "value": value,
                        "limit": limit, "met": bool(met)})

    def add_overhead_target(key, desc, m, r, f):
        # (m - f) <= limit * (r - f), which stays meaningful when the
        # reference's overhead is within noise of zero (no ratio then).
        add_target(key, desc, overhead_ratio(m, r, f),
                   met=(m - f) <= limit_of[key] * (r - f))

    labels = {"lost": "1. create_signal, nobody waiting",
              "lost_global": "1g. create_signal, nobody waiting, hub in a global",
              "wait0": "2. wait_for_signal(id, 0), fresh id",
              "reset_live": "3a. reset_timeout, live slot",
              "reset_missing": "3b. reset_timeout, missing id"}
    for key in ("lost", "lost_global", "wait0", "reset_live", "reset_missing"):
        if key not in calls:  # a record from before the scenario existed
            continue
        v = calls[key]
        add_row(labels[key], v["module"], v["reference"], v["floor"],
                overhead=(key == "wait0"))
    pp = res["pingpong"]
    add_row("4. ping-pong, per round trip", pp["module"], pp["reference"],
            pp["floor"], overhead=True)
    rows.append(("4. ping-pong, round trips/s",
                 "%.0f" % (1 / pp["module"]), "%.0f" % (1 / pp["reference"]),
                 "%.0f" % (1 / pp["floor"]), "", "", ""))
    fan_samples = res["fanout"]
    fan = fanout_medians(fan_samples)
    for n in sorted(fan):
        v = fan[n]
        s = fan_samples[n]
        rows.append(("5. fan-out, N = %d" % n, fmt_time(v["module"]),
                     fmt_time(v["reference"]), fmt_time(v["floor"]),
                     fmt_ratio(paired_ratio(s, "module", "reference")),
                     fmt_ratio(paired_ratio(s, "module", "floor")), ""))
    if 100 in fan and 1000 in fan:
        per = dict((k, ratio(fan[1000][k] / 1000, fan[100][k] / 100))
                   for k in ("module", "reference", "floor"))
        rows.append(("5. fan-out, per waiter N=1000 / N=100",)
                    + tuple(fmt_ratio(per[k]) for k in ("module", "reference", "floor"))
                    + ("", "", ""))
    sb = res["slot_bytes"]
    add_row("6a. bytes per live slot (one waiter)", sb["module"],
            sb["reference"], sb["floor"], fmt=lambda b: "%.0f B" % b)
    mixed = res["mixed"]
    growth = dict((k, float(v[1] - v[0])) for k, v in mixed.items())
    rows.append(("6b. RSS growth, op %d → op %d" % (record["mixed_mark"],
                                                    record["mixed_ops"]),)
                + tuple("%+.0f KiB" % (growth[k] / 1024)
                        for k in ("module", "reference", "floor"))
                + ("", "", ""))

    band = BANDS[band_of(record)]
    for key in ("lost", "lost_global", "reset_live", "reset_missing"):
        if key not in calls:
            continue
        v = calls[key]
        add_target(key + "/reference",
                   "%s: module/reference (%s)" % (labels[key], band),
                   ratio(v["module"], v["reference"]))
    for key in ("lost", "reset_missing", "reset_live"):
        v = calls[key]
        add_target(key + "/floor", "%s: module/floor" % labels[key],
                   ratio(v["module"], v["floor"]))
    v = calls["wait0"]
    if limit_of["wait0/reference"] is not None:
        add_target("wait0/reference", "%s: module/reference (%s)" % (labels["wait0"], band),
                   ratio(v["module"], v["reference"]))
    add_overhead_target(
        "wait0/overhead",
        "%s: overhead over floor, module/reference" % labels["wait0"],
        v["module"], v["reference"], v["floor"])
    add_overhead_target(
        "pingpong/overhead",
        "4. ping-pong: overhead over floor, module/reference",
        pp["module"], pp["reference"], pp["floor"])
    if 100 in fan and 1000 in fan:
        add_target("fanout/linear",
                   "5. fan-out: per-waiter time N=1000 / N=100 (module)",
                   per["module"])
    top = max(fan)
    add_target("fanout/floor", "5. fan-out N = %d: module/floor%s"
               % (top, "" if top == 1000 else " (the full run checks 1000)"),
               paired_ratio(fan_samples[top], "module", "floor"))
    add_target("slot_bytes/reference",
               "6a. bytes per live slot: module/reference",
               ratio(sb["module"], sb["reference"]))
    at_end = mixed["module"][1]
    allowed = max(0.01 * at_end, 64 * 1024)
    add_target("rss/allowance",
               "6b. module RSS growth / allowance (max(1 %%, 64 KiB) = %.0f KiB)"
               % (allowed / 1024), growth["module"] / allowed)
    return rows, targets, records


ROW_HEAD = ("scenario", "module", "reference", "floor", "module/reference",
            "module/floor", "overhead vs reference")
TARGET_HEAD = ("target", "measured", "limit", "result")


def text_table(head, rows):
    widths = [max(len(str(r[i])) for r in [head] + rows) for i in range(len(head))]

    def line(r):
        return "  ".join(str(r[i]).ljust(widths[i]) for i in range(len(head)))

    out = [line(head), "  ".join("-" * w for w in widths)]
    out += [line(r) for r in rows]
    return "\n".join(out)


def markdown_table(head, rows):
    out = ["| " + " | ".join(head) + " |",
           "|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|"]
    out += ["| " + " | ".join(str(x) for x in r) + " |" for r in rows]
    return "\n".join(out)


# What the section's table shows, under its heading.
TABLE_NOTE = (
    "Times are medians over repeats; the contenders run in alternation "
    "in one process. *floor* is the same work done with a bare "
    "`threading.Condition` and a dict (for scenarios 1 and 3 a single "
    "`d.get(id)`); *overhead vs reference* is "
    "(module − floor) / (reference − floor); the fan-out ratios are "
    "medians of the ratios within one round.")


def write_plot(fan, path, interpreter):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ns = sorted(fan)
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for name, style in (("module", "o-"), ("reference", "s--"), ("floor", "^:")):
        ax.plot(ns, [fan[n][name] * 1e3 for n in ns], style, label=name)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("waiters N")
    ax.set_ylabel("time until every waiter returned (ms)")
    ax.set_title("Fan-out: one create_signal to N waiters, %s" % interpreter)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print("wrote %s" % os.path.relpath(path, ROOT))


# --------------------------------------------------------------------------
# The section


def minor(data):
    return "%d.%d" % tuple(data["version"][:2])


def modern(data):
    return tuple(data["version"][:2]) >= (3, 11)


# The minor versions whose default build reads the hub's attributes from an
# instance's values array itself (native/layout.h mirrors their layouts; a build
# whose headers disagree falls back to the object protocol, as every build does
# on the others from 3.11 on).
DIRECT_READ_VERSIONS = ((3, 11), (3, 12), (3, 13), (3, 14), (3, 15))


def direct_read(data):
    return tuple(data["version"][:2]) in DIRECT_READ_VERSIONS


# The interpreter bands the targets differ by.  3.6 and 3.7 keep the ratios
# they had reached; from 3.11 on the interpreter runs Python code faster.
BANDS = ("3.6–3.7", "3.8–3.10", "3.11+")


def band_of(record):
    version = tuple(record["version"][:2])
    return 2 if version >= (3, 11) else (1 if version >= (3, 8) else 0)


# Each target: its key, its row in the matrix, and its limit per band (None:
# no target there).
TARGETS = [
    ("lost/reference", "1. lost signal: module/reference", (0.85, 0.60, 0.90)),
    ("lost_global/reference", "1g. lost signal, hub in a global: module/reference",
     (0.85, 0.60, 0.90)),
    ("reset_live/reference", "3a. reset, live slot: module/reference", (0.60, 0.50, 0.50)),
    ("reset_missing/reference", "3b. reset, missing id: module/reference",
     (0.60, 0.50, 0.50)),
    ("lost/floor", "1. lost signal: module/floor", (2.0, 2.0, 2.5)),
    ("reset_missing/floor", "3b. reset, missing id: module/floor", (2.0, 2.0, 2.5)),
    ("reset_live/floor", "3a. reset, live slot: module/floor", (4.0, 4.0, 4.0)),
    ("wait0/reference", "2. wait(id, 0): module/reference", (None, None, 0.95)),
    ("wait0/overhead", "2. wait(id, 0): overhead, module/reference", (1.0, 0.5, 1.0)),
    ("pingpong/overhead", "4. ping-pong: overhead, module/reference", (0.5, 0.5, 1.0)),
    ("fanout/linear", "5. fan-out: per waiter, N=1000 / N=100", (1.5, 1.5, 1.5)),
    ("fanout/floor", "5. fan-out N=1000: module/floor", (1.1, 1.1, 1.1)),
    ("slot_bytes/reference", "6a. bytes per live slot: module/reference", (1.0, 1.0, 1.0)),
    ("rss/allowance", "6b. RSS growth / allowance", (1.0, 1.0, 1.0)),
]


def limits(record):
    """{target key: its limit on the interpreter of record}, None for none."""
    band = band_of(record)
    return dict((key, per_band[band]) for key, _, per_band in TARGETS)


def limit_text(per_band):
    if len(set(per_band)) == 1:
        return "≤ %.2f" % per_band[0]
    return " / ".join("—" if x is None else "≤ %.2f" % x for x in per_band)


def cell(target):
    if target is None:
        return ""
    return "%s %s" % (shown(target["value"], target["limit"], target["met"]),
                      "✓" if target["met"] else "✗")


def matrix_table(runs):
    head = ["target", "limit " + " / ".join(BANDS)] + [minor(d) for d in runs]
    rows = []
    by_run = [dict((t["key"], t) for t in d["targets"]) for d in runs]
    for key, label, per_band in TARGETS:
        rows.append([label, limit_text(per_band)] + [cell(t.get(key)) for t in by_run])
    return markdown_table(head, rows)


def missed_anywhere(runs, keys):
    return any(not t["met"] for d in runs for t in d["targets"] if t["key"] in keys)


def ns(x):
    return "%.0f" % (x * 1e9)


def us(x):
    return "%.2f" % (x * 1e6)


def component_table(runs, rows, unit):
    head = [unit] + [minor(d) for d in runs]
    body = []
    for label, fn in rows:
        body.append([label] + [fn(d) for d in runs])
    return markdown_table(head, body)


def parts(d):
    return breakdown.derive(d["results"]["breakdown"])


def versions(runs):
    names = [minor(d) for d in runs]
    return names[0] if len(names) == 1 else "%s–%s" % (names[0], names[-1])


def span(values, fmt):
    lo, hi = min(values), max(values)
    return fmt(lo) if fmt(lo) == fmt(hi) else "%s–%s" % (fmt(lo), fmt(hi))


def lost_signal_section(runs):
    old = [d for d in runs if not modern(d)]
    new = [d for d in runs if modern(d)]
    p = dict((minor(d), parts(d)) for d in runs)
    f = lambda key, fmt=ns: (lambda d: fmt(p[minor(d)][key]))  # noqa: E731
    rows = [
        ("floor: `d.get(id)`", f("floor_get")),
        ("module: the hub method called, nothing to do", f("mod_empty")),
        ("module: read of `_slot_map`", f("mod_read")),
        ("either: dict lookup of a missing id", f("lookup")),
        ("**module: lost signal** (measured)", f("mod_lost")),
        ("reference: the Python method called, `pass`", f("py_empty")),
        ("reference: `self._slot_map` in Python", f("py_read")),
        ("**reference: lost signal** (measured)", f("ref_lost")),
        ("module: write of `_timeout`", f("mod_write")),
        ("reference: `s._timeout = t` in Python", f("py_write")),
    ]
    text = [
        "#### 1 and 3: the lost signal and `reset_timeout`",
        "",
        "A lost signal does three things on every hub: the method call, the "
        "read of the hub's `_slot_map` attribute and one dict lookup. The "
        "module's call is measured as `reset_timeout` with a timeout it "
        "ignores (three type checks); its attribute read is what remains of "
        "the lost signal after the call and the lookup.",
        "",
        component_table(runs, rows, "per call, ns"),
        "",
    ]
    # How the module reads `_slot_map` there.
    how = [
        ([d for d in new if direct_read(d)],
         "straight from the instance's values array while the hub's class "
         "defines no such attribute"),
        ([d for d in new if not direct_read(d)],
         "through the object protocol (`PyObject_GetAttr`: the interpreter's "
         "generic lookup in the type, then in the instance's dict)"),
    ]
    for group, read_how in how:
        if not group:
            continue
        call = [p[minor(d)]["mod_empty"] / p[minor(d)]["floor_get"] for d in group]
        read = [p[minor(d)]["mod_read"] for d in group]
        pyread = [p[minor(d)]["py_read"] for d in group]
        gap = [p[minor(d)]["mod_lost"] - p[minor(d)]["ref_lost"] for d in group]
        diff = [p[minor(d)]["mod_read"] - p[minor(d)]["py_read"] for d in group]
        text += [
            "On %s the call of the module's method alone costs %s times "
            "`d.get(id)` (the interpreter's generic call for a third-party "
            "callable against a specialised call of a dict method), and the "
            "read of `_slot_map`, %s, costs %s ns, "
            "where the interpreter reads it from Python code in %s ns with a "
            "specialised instruction. Module minus reference: %s ns for the "
            "lost signal, %s ns for the reads alone."
            % (versions(group), span(call, lambda x: "%.2f" % x), read_how,
               span(read, ns), span(pyread, ns), span(gap, ns), span(diff, ns)),
            "",
        ]
    if old:
        q = [p[minor(d)] for d in old]
        body_m = [x["mod_lost"] - x["mod_empty"] for x in q]
        body_r = [x["ref_lost"] - x["py_empty"] for x in q]
        text += [
            "On %s the module's work after the call (%s ns) is %s of the "
            "reference's (%s ns); what decides the ratios is the call. The "
            "module's call alone, with nothing to do, takes %s of the "
            "reference's whole lost signal and %s times `d.get(id)`. Before "
            "3.8 a method that is not a Python function is fetched as a bound "
            "method and called with an argument tuple, both allocated on every "
            "call; from 3.8 on the call is a vectorcall of a method descriptor."
            % (versions(old), span(body_m, ns),
               span([m / r for m, r in zip(body_m, body_r)], lambda x: "%.2f" % x),
               span(body_r, ns),
               span([x["mod_empty"] / x["ref_lost"] for x in q], lambda x: "%.2f" % x),
               span([x["mod_empty"] / x["floor_get"] for x in q], lambda x: "%.2f" % x)),
            "",
        ]
    return text


def wait_section(runs):
    p = dict((minor(d), parts(d)) for d in runs)
    f = lambda key: (lambda d: us(p[minor(d)][key]))  # noqa: E731

    def pp_gap(d):
        v = d["results"]["pingpong"]
        return us(v["module"] - v["reference"])

    def wait_gap2(d):
        q = p[minor(d)]
        return us(2 * (q["mod_wait0"] - q["ref_wait0"]))

    def own_ratio(d):
        q = p[minor(d)]
        return "%.2f" % (q["mod_wait_rest"] / q["ref_wait_rest"]) if q["ref_wait_rest"] > 0 else "n/a"

    rows = [
        ("floor (measured)", f("floor_wait")),
        ("**module** (measured)", f("mod_wait0")),
        ("**reference** (measured)", f("ref_wait0")),
        ("`Condition()`", f("cond_new")),
        ("either: `wait(timeout=0)` over `wait(0)`", f("keyword")),
        ("module: a `Slots` instance over a bare condition", f("mod_slot")),
        ("reference: the same, Python class", f("ref_slot")),
        ("module: the hub method called", f("mod_empty")),
        ("reference: the Python method called", f("py_empty")),
        ("module: the hub's own work (the rest)", f("mod_wait_rest")),
        ("reference: the hub's own work (the rest)", f("ref_wait_rest")),
        ("own work, module/reference", own_ratio),
        ("ping-pong: module − reference per round trip", pp_gap),
        ("2 × (module − reference) of one wait", wait_gap2),
    ]
    return [
        "#### 2 and 4: `wait_for_signal(id, 0)` and the ping-pong",
        "",
        "Both hubs do more than the floor because the behaviour asks for it: "
        "the wait is the call `cond.wait(timeout=...)`, a keyword call that "
        "the floor's positional `c.wait(0)` avoids, and every wait on a fresh "
        "id makes a `Slots` instance (its instance dict, the class's "
        "`__init__`, five attributes) where the floor stores the bare "
        "condition. These parts are measured on their own below; what is "
        "left of each hub's time is its own work: validation, the map "
        "lookups, the waiter count in and out, the check that the slot is "
        "still the map's entry, retiring the slot.",
        "",
        component_table(runs, rows, "per call, µs"),
        "",
        "The module's own work is compared with the reference's in the row "
        "*own work, module/reference*; the keyword call and the `Slots` "
        "instance are costs of the behaviour that no hub can leave out. The "
        "keyword call weighs the same in both overheads. Both hubs call the "
        "same Python code on this path: `Condition()` with its `__init__`, and "
        "the condition's `__enter__`, `wait` and `__exit__`. From 3.11 on the "
        "reference's calls push a frame inside the interpreter's loop, and "
        "from 3.13 on its `Slots(id)` and `threading.Condition()` are calls of "
        "a Python class with a Python `__init__` that the interpreter "
        "specialises; the module makes the same calls from C, through the "
        "types' generic call, and enters the loop anew for each. Where the "
        "module's overhead exceeds the reference's, the row of the `Slots` "
        "instance (which includes its `Condition()` made from C) shows it, "
        "while the rows of the hubs' own work stay close. A round trip of the ping-pong is two "
        "waits and two signals: its difference between the hubs follows that "
        "of the wait, within the noise of two thread switches (tens of µs).",
        "",
    ]


def memory_section(runs):
    def per(d, who, half=False):
        return d["results"]["slot_bytes_half" if half else "slot_bytes"][who]

    def marginal(d, who):
        return 2 * per(d, who) - per(d, who, True)

    def shared(d, who):
        return d["slots"] * (per(d, who) - marginal(d, who))

    rows = [
        ("module, %s slots" % runs[0]["slots"], lambda d: "%.0f" % per(d, "module")),
        ("reference, %s slots" % runs[0]["slots"], lambda d: "%.0f" % per(d, "reference")),
        ("module, each further slot", lambda d: "%.0f" % marginal(d, "module")),
        ("reference, each further slot", lambda d: "%.0f" % marginal(d, "reference")),
        ("module − reference, shared by all slots",
         lambda d: "%.0f" % (shared(d, "module") - shared(d, "reference"))),
    ]
    return [
        "#### 6a: bytes per live slot",
        "",
        "Measured with %d and %d live slots: the cost of each further slot, "
        "and what the slots share (the map's growth, first-use caches), "
        "which the per-slot figure spreads over all of them."
        % (runs[0]["slots"], runs[0]["slots"] // 2),
        "",
        component_table(runs, rows, "bytes"),
        "",
    ]


def section(runs, default, reproduce, doc_dir):
    """The documentation's benchmark section: the full table of ``default``,
    the targets on every run's interpreter and, for targets missed anywhere,
    the breakdowns (where the runs measured them).  ``doc_dir`` is the
    folder of the file that holds the section, for the plot's link."""
    d = default
    rows, _, _ = build_report(d)
    if len(runs) == 1:
        intro = "Measured %s on %s, %s." % (d["date"], d["machine"], d["interpreter"])
    else:
        intro = ("Measured %s on %s; every CPython found here (%s) ran the whole "
                 "benchmark in a process of its own. The full table is that of the "
                 "default interpreter, %s."
                 % (d["date"], d["machine"], ", ".join(minor(r) for r in runs),
                    d["interpreter"]))
    plot = os.path.relpath(PLOT, doc_dir).replace(os.sep, "/")
    out = [
        intro,
        TABLE_NOTE,
        "",
        markdown_table(ROW_HEAD, rows),
        "",
        "![Fan-out latency against the number of waiters](%s)" % plot,
        "",
        "#### Targets on every interpreter" if len(runs) > 1 else "#### Targets",
        "",
        "Measured ratio, ✓ met, ✗ missed. An overhead target is met when "
        "(module − floor) ≤ limit × (reference − floor), which holds its "
        "meaning when the reference's overhead is within noise of zero "
        "(*n/a* then).",
        "",
        matrix_table(runs),
        "",
    ]
    if all("breakdown" in r["results"] for r in runs):
        if missed_anywhere(runs, ("lost/reference", "lost/floor", "reset_missing/reference",
                                  "reset_missing/floor", "reset_live/reference",
                                  "reset_live/floor")):
            out += lost_signal_section(runs)
        if missed_anywhere(runs, ("wait0/overhead", "pingpong/overhead")):
            out += wait_section(runs)
        if missed_anywhere(runs, ("slot_bytes/reference",)):
            out += memory_section(runs)
    out += reproduce + [""]
    return "\n".join(out[:-1])


# --------------------------------------------------------------------------
# The README's headline

# How the headline names each target: what is measured, and against what.
HEADLINE_TERMS = {
    "lost/reference": ("a lost signal", "of the Python hub's time"),
    "lost_global/reference": ("a lost signal with the hub in a global",
                              "of the Python hub's time"),
    "reset_live/reference": ("a reset of a live slot", "of the Python hub's time"),
    "reset_missing/reference": ("a reset of a missing id", "of the Python hub's time"),
    "lost/floor": ("a lost signal", "times a bare dict lookup"),
    "reset_missing/floor": ("a reset of a missing id", "times a bare dict lookup"),
    "reset_live/floor": ("a reset of a live slot", "times a bare dict lookup"),
    "wait0/reference": ("`wait_for_signal(id, 0)`", "of the Python hub's time"),
    "wait0/overhead": ("the overhead of `wait_for_signal(id, 0)`", "of the Python hub's"),
    "pingpong/overhead": ("the overhead of a ping-pong round trip", "of the Python hub's"),
    "fanout/linear": ("the time per waiter of 1000 waiters", "times that of 100"),
    "fanout/floor": ("one signal to 1000 waiters", "times a bare `threading.Condition`"),
    "slot_bytes/reference": ("a live slot", "of the Python hub's bytes"),
    "rss/allowance": ("the growth of resident memory", "of its allowance"),
}
NUMBER_WORDS = ("no", "one", "two", "three", "four", "five", "six", "seven", "eight",
                "nine", "ten")
HEADLINE_WIDTH = 90


def target_values(runs, key):
    """[(run, target)] of every run that has the target ``key``."""
    found = []
    for d in runs:
        for t in d["targets"]:
            if t["key"] == key and t["value"] == t["value"]:
                found.append((d, t))
    return found


def ratio_span(runs, *keys):
    values = [t["value"] for key in keys for _, t in target_values(runs, key)]
    return span(values, lambda x: "%.2f" % x) if values else None


def misses_text(runs):
    """The headline's last line: every missed target, with the interpreters it
    missed on."""
    missed = {}     # key: [(minor, target)], in the order of the tables
    order = []
    for d in runs:
        for t in d["targets"]:
            if t["met"]:
                continue
            if t["key"] not in missed:
                missed[t["key"]] = []
                order.append(t["key"])
            missed[t["key"]].append((minor(d), t))
    if not missed:
        return "every target is met on every interpreter."
    clauses = []
    for key in sorted(order, key=lambda k: [name for name, _, _ in TARGETS].index(k)
                      if k in [name for name, _, _ in TARGETS] else len(TARGETS)):
        what, against = HEADLINE_TERMS[key]
        found = missed[key]
        values = [t["value"] for _, t in found if t["value"] == t["value"]]
        shown_values = span(values, lambda x: "%.2f" % x) if values else "n/a"
        limits = sorted(set("%.2f" % t["limit"] for _, t in found))
        clauses.append("%s on %s (%s %s, limit %s)" % (
            what, ", ".join(name for name, _ in found), shown_values, against,
            " / ".join(limits)))
    count = len(clauses)
    word = NUMBER_WORDS[count] if count < len(NUMBER_WORDS) else str(count)
    return "%s target%s missed somewhere: %s." % (
        word[0].upper() + word[1:], "" if count == 1 else "s", "; ".join(clauses))


def headline(runs, default, doc):
    """The README's headline figures, as lines of Markdown: the ranges of the
    main ratios over ``runs`` and every target missed; ``doc`` is the file of
    the full section (a path relative to the README, or None for the README)."""
    where = "below" if doc is None else "in [%s](%s)" % (doc, doc)
    intro = ("Measured on CPython %s against a straightforward pure-Python hub (%s, all "
             "figures %s):" % (versions(runs).replace("–", " to "), default["date"], where))
    calls = "a signal nobody waits for takes %s of the Python hub's time" % ratio_span(
        runs, "lost/reference")
    resets = ratio_span(runs, "reset_live/reference", "reset_missing/reference")
    waits = target_values(runs, "wait0/reference")
    if waits:
        since = minor(waits[0][0])
        newer = [d for d in runs if d["version"] >= waits[0][0]["version"]]
        calls += ", `reset_timeout` %s, and `wait_for_signal(id, 0)` %s on %s%s;" % (
            resets, ratio_span(runs, "wait0/reference"), since,
            " and newer" if len(newer) > 1 and len(newer) == len(waits) else "")
    else:
        calls += " and `reset_timeout` %s;" % resets
    sizes = [max(int(n) for n in d["results"]["fanout"]) for d in runs]
    fanout = "one signal to %s waiters costs %s times a bare `threading.Condition`;" % (
        "/".join(sorted(set(map(str, sizes)), key=int)), ratio_span(runs, "fanout/floor"))
    lines = textwrap.wrap(intro, HEADLINE_WIDTH) + [""]
    for item in (calls, fanout, misses_text(runs)):
        lines += textwrap.wrap(item, HEADLINE_WIDTH, initial_indent="- ",
                               subsequent_indent="  ", break_on_hyphens=False)
    return lines


def replace_between(path, start_mark, end_mark, lines):
    """Puts ``lines`` between the two marker lines of ``path``; False if it has none."""
    with open(path, encoding="utf-8") as f:
        text = f.read().split("\n")
    if start_mark not in text or end_mark not in text[text.index(start_mark) + 1:]:
        return False
    start = text.index(start_mark)
    end = text.index(end_mark, start + 1)
    text[start + 1:end] = lines
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(text))
    return True


def marked_file():
    """The file among README.md and docs/*.md that holds the section's markers, or None."""
    for path in [os.path.join(ROOT, "README.md")] + sorted(
            glob.glob(os.path.join(ROOT, "docs", "*.md"))):
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
        except (OSError, IOError):
            continue
        if MARK_START in lines and MARK_END in lines[lines.index(MARK_START) + 1:]:
            return path
    return None


def write(runs, default, reproduce):
    """Writes the plot of ``default``'s fan-out, the section and the README's
    headline; returns the file that took the section, or None (the section is
    printed then)."""
    path = marked_file()
    text = section(runs, default, reproduce, os.path.dirname(path) if path else ROOT)
    write_plot(fanout_medians(restore(default["results"])["fanout"]), PLOT,
               default["interpreter"])
    if path is None:
        print("\nno file among README.md and docs/*.md has the %s / %s markers; "
              "the section is below, nothing else changed.\n" % (MARK_START, MARK_END))
        print(text)
        return None
    replace_between(path, MARK_START, MARK_END, text.split("\n"))
    print("rewrote the benchmark section of %s" % os.path.relpath(path, ROOT))
    doc = None if path == README else os.path.relpath(path, ROOT).replace(os.sep, "/")
    if replace_between(README, HEADLINE_START, HEADLINE_END, headline(runs, default, doc)):
        print("rewrote the headline figures of README.md")
    return path
