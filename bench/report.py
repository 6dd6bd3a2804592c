#!/usr/bin/env python3
"""Tables, plots and pages from the JSON in bench/results/.

``X.Y.json`` is pyperf's file of one interpreter's run of bench/suite.py;
``X.Y-memory.json`` is bench/memory.py's.  Every time shown is the median of
pyperf's values of one benchmark (what ``python -m pyperf show`` reports),
read from the JSON directly so that the tests can check the pages without
pyperf installed.

    python3 bench/report.py             # rewrite README.md's Speed section and docs/benchmarks.md
    python3 bench/report.py --no-write  # print them instead

Writing needs matplotlib, for bench/ratios.png and bench/fanout.png.
"""
import glob
import json
import os
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "results")
README = os.path.join(ROOT, "README.md")
PAGE = os.path.join(ROOT, "docs", "benchmarks.md")
RATIOS_PLOT = os.path.join(HERE, "ratios.png")
FANOUT_PLOT = os.path.join(HERE, "fanout.png")
MISSES = os.path.join(HERE, "misses.md")
START = "<!-- bench-headline:start -->"
END = "<!-- bench-headline:end -->"
REPRODUCE = "taskset -c 8,9 python3 bench/matrix.py"

HUBS = ("module", "generic", "python", "mypyc", "floor")
EVERYDAY = [("lost", "a signal nobody waits for"),
            ("reset_live", "`reset_timeout`"),
            ("wait0", "`wait_for_signal(id, 0)`, fresh id")]
CALLS = [("lost", "`create_signal`, nobody waiting"),
         ("lost_global", "the same, hub in a global"),
         ("reset_live", "`reset_timeout`, live slot"),
         ("reset_missing", "`reset_timeout`, missing id"),
         ("wait0", "`wait_for_signal(id, 0)`, fresh id")]
FAN_OUT = (10, 100, 1000)

# The interpreter bands the targets differ by.
BANDS = ("3.6–3.7", "3.8–3.10", "3.11+")


class Run(object):
    """One interpreter's results: medians by benchmark name, the run's
    metadata, and the memory figures."""

    def __init__(self, suite, memory):
        self.metadata = suite["metadata"]
        self.version = tuple(int(x) for x in re.match(r"(\d+)\.(\d+)\.(\d+)", self.metadata["python_version"]).groups())
        self.minor = "%d.%d" % self.version[:2]
        self.band = 2 if self.version >= (3, 11) else (1 if self.version >= (3, 8) else 0)
        self.medians = {}
        self.dates = []
        self.loads = []
        for bench in suite["benchmarks"]:
            values = [v for run in bench["runs"] for v in run.get("values", [])]
            self.medians[bench["metadata"]["name"]] = statistics.median(values)
            if "load_avg_1min" in bench["metadata"]:
                self.loads.append(bench["metadata"]["load_avg_1min"])
            self.dates += [run["metadata"]["date"][:10] for run in bench["runs"]
                           if "date" in run.get("metadata", {})]
        self.memory = memory

    def time(self, scenario, hub):
        return self.medians.get("%s[%s]" % (scenario, hub))

    def ratio(self, scenario, hub, against):
        a, b = self.time(scenario, hub), self.time(scenario, against)
        return a / b if a is not None and b else None


def load(folder=RESULTS):
    runs = []
    for path in glob.glob(os.path.join(folder, "*.json")):
        if path.endswith("-memory.json"):
            continue
        with open(path, encoding="utf-8") as f:
            suite = json.load(f)
        with open(path[:-len(".json")] + "-memory.json", encoding="utf-8") as f:
            memory = json.load(f)
        runs.append(Run(suite, memory))
    return sorted(runs, key=lambda r: r.version)


# --------------------------------------------------------------------------
# Formatting


def ns(seconds):
    if seconds is None:
        return "—"
    return "{:,.0f}".format(seconds * 1e9)


def us(seconds):
    return "—" if seconds is None else "%.1f" % (seconds * 1e6)


def fmt_ratio(x):
    return "—" if x is None else "%.2f" % x


def table(head, rows, align_first="---"):
    out = ["| " + " | ".join(head) + " |",
           "|" + "|".join([align_first] + ["---:"] * (len(head) - 1)) + "|"]
    out += ["| " + " | ".join(str(x) for x in row) + " |" for row in rows]
    return "\n".join(out)


def span(runs):
    return "%s to %s" % (runs[0].minor, runs[-1].minor) if len(runs) > 1 else runs[0].minor


def cpu(runs):
    return runs[0].metadata.get("cpu_model_name", "unknown CPU")


def measured_on(runs):
    dates = sorted(d for r in runs for d in r.dates if d)
    when = dates[0] if dates[0] == dates[-1] else "%s to %s" % (dates[0], dates[-1])
    return when


# --------------------------------------------------------------------------
# Targets: key, what it is, limit per band (None: none there), measure


def _overhead(limit):
    """(module - floor) / (Python hub - floor), judged as (module - floor) <=
    limit * (Python hub - floor), which keeps its meaning where the Python
    hub's overhead is within noise of zero (no ratio then)."""
    def measure(run, scenario):
        m, p, f = (run.time(scenario, h) for h in ("module", "python", "floor"))
        if None in (m, p, f):
            return None
        return ((m - f) / (p - f) if p - f > 0 else None,
                (m - f) <= limit[run.band] * (p - f))
    return measure


WAIT0_OVERHEAD = (1.0, 0.5, 1.0)
PINGPONG_OVERHEAD = (0.5, 0.5, 1.0)


def _fan_linear(run):
    small, big = run.time("fan-out 100", "module"), run.time("fan-out 1000", "module")
    return (big / 1000) / (small / 100) if small and big else None


def _slowest_path(run):
    ratios = [run.ratio(label, "module", "python") for label in ordered_paths([run])]
    ratios = [r for r in ratios if r is not None]
    return max(ratios) if ratios else None


def _slot_bytes(run):
    b = run.memory["bytes_per_slot"]
    return b["module"] / b["python"]


def _rss(run):
    at_mark, at_end = run.memory["rss"]["module"]
    return (at_end - at_mark) / max(0.01 * at_end, 64 * 1024)


TARGETS = [
    ("lost signal: module / Python hub", (0.85, 0.60, 0.75),
     lambda r: r.ratio("lost", "module", "python")),
    ("lost signal, hub in a global: module / Python hub", (0.85, 0.60, 0.75),
     lambda r: r.ratio("lost_global", "module", "python")),
    ("lost signal: module / mypyc hub", (1.0, 1.0, 1.0),
     lambda r: r.ratio("lost", "module", "mypyc")),
    ("lost signal, hub in a global: module / mypyc hub", (1.0, 1.0, 1.0),
     lambda r: r.ratio("lost_global", "module", "mypyc")),
    ("reset, live slot: module / Python hub", (0.60, 0.50, 0.50),
     lambda r: r.ratio("reset_live", "module", "python")),
    ("reset, missing id: module / Python hub", (0.60, 0.50, 0.50),
     lambda r: r.ratio("reset_missing", "module", "python")),
    ("reset, missing id: module / mypyc hub", (1.0, 1.0, 1.0),
     lambda r: r.ratio("reset_missing", "module", "mypyc")),
    ("lost signal: module / floor", (2.0, 2.0, 2.5),
     lambda r: r.ratio("lost", "module", "floor")),
    ("reset, missing id: module / floor", (2.0, 2.0, 2.5),
     lambda r: r.ratio("reset_missing", "module", "floor")),
    ("reset, live slot: module / floor", (4.0, 4.0, 4.0),
     lambda r: r.ratio("reset_live", "module", "floor")),
    ("wait(id, 0): module / Python hub", (1.0, 1.0, 0.95),
     lambda r: r.ratio("wait0", "module", "python")),
    ("wait(id, 0): overhead over the floor, module / Python hub", WAIT0_OVERHEAD,
     lambda r: _overhead(WAIT0_OVERHEAD)(r, "wait0")),
    ("ping-pong: overhead over the floor, module / Python hub", PINGPONG_OVERHEAD,
     lambda r: _overhead(PINGPONG_OVERHEAD)(r, "ping-pong")),
    ("fan-out: time per waiter, N=1000 / N=100", (1.5, 1.5, 1.5), _fan_linear),
    ("fan-out N=1000: module / floor", (1.1, 1.1, 1.1),
     lambda r: r.ratio("fan-out 1000", "module", "floor")),
    ("slowest path of the table above: module / Python hub", (1.0, 1.0, 1.0), _slowest_path),
    ("bytes per live slot: module / Python hub", (1.0, 1.0, 1.0), _slot_bytes),
    ("RSS growth over the mixed operations / max(1 %, 64 KiB)", (1.0, 1.0, 1.0), _rss),
]


def judge(run):
    """[(label, value or None, limit, met or None)]: None where nothing was measured."""
    out = []
    for label, limits, measure in TARGETS:
        limit = limits[run.band]
        value = measure(run)
        if isinstance(value, tuple):
            value, met = value
        else:
            met = None if value is None else value <= limit
        out.append((label, value, limit, met))
    return out


def limit_text(limits):
    if len(set(limits)) == 1:
        return "≤ %.2f" % limits[0]
    return " / ".join("≤ %.2f" % x for x in limits)


def cell(value, limit, met):
    if met is None:
        return "—"
    if value is None:
        return "n/a" + (" ✓" if met else " ✗")
    text = "%.2f" % value
    if not met and text == "%.2f" % limit:
        text = "%.3f" % value
    return text + (" ✓" if met else " ✗")


# --------------------------------------------------------------------------
# The README's section


def readme_section(runs):
    rows = []
    for r in runs:
        row = [r.minor]
        for key, _ in EVERYDAY:
            m, p, c = (r.time(key, h) for h in ("module", "python", "mypyc"))
            text = "%s / %s / %s" % (ns(m), ns(p), ns(c))
            text += " (%s, %s)" % (fmt_ratio(r.ratio(key, "module", "python")),
                                   fmt_ratio(r.ratio(key, "module", "mypyc")))
            row.append(text)
        rows.append(row)
    lines = [
        "Nanoseconds per call: the module / the same hub in plain Python / that Python "
        "compiled with mypyc; in brackets the module's time as a fraction of each "
        "(below 1: the module is faster). Measured %s on %s, pyperf's median." % (
            measured_on(runs), cpu(runs)),
        "",
        table(["CPython"] + [label for _, label in EVERYDAY], rows),
        "",
        "![The module's time as a fraction of the Python hub's, per interpreter]"
        "(bench/ratios.png)",
        "",
        "Every figure, the targets and how to reproduce them: "
        "[docs/benchmarks.md](docs/benchmarks.md).",
    ]
    return "\n".join(lines)


# --------------------------------------------------------------------------
# docs/benchmarks.md


def hub_table(runs, scenario, fmt=ns):
    head = ["CPython", "module", "generic build", "Python hub", "mypyc hub", "floor",
            "module / Python hub", "module / mypyc hub"]
    rows = [[r.minor] + [fmt(r.time(scenario, h)) for h in HUBS]
            + [fmt_ratio(r.ratio(scenario, "module", "python")),
               fmt_ratio(r.ratio(scenario, "module", "mypyc"))] for r in runs]
    return table(head, rows)


def ordered_paths(runs):
    seen = []
    for r in runs:
        for name in r.medians:
            label = name.rsplit("[", 1)[0]
            if name.endswith("[module]") and "id" in label and "), " in label \
                    and label not in seen:
                seen.append(label)
    return seen


def page(runs):
    meta = runs[0].metadata
    minutes = sum(int(r.metadata.get("seconds_building", 0))
                  + int(r.metadata.get("seconds_measuring", 0)) for r in runs) / 60.0
    out = [
        "# Benchmarks",
        "",
        "<!-- Written by bench/report.py from bench/results/*.json: edit those, not this. -->",
        "",
        "Measured %s on %s (the CPU's name in /proc/cpuinfo; %s logical CPUs, %s), %s; "
        "CPython %s, "
        "each interpreter in one run of its own, all its contenders in that run. "
        "Every time is the median of pyperf's values for one benchmark: two worker "
        "processes of three values each, after a warm-up. The machine is shared, so "
        "absolute times move from run to run; the ratios within one interpreter's run "
        "are what the targets judge. The machine's load average (1 min) went from "
        "%.1f to %.1f during the run." % (
            measured_on(runs), cpu(runs), meta.get("cpu_count", "?"), pinning(runs),
            meta.get("platform", "").split("-with-")[0], span(runs),
            min(x for r in runs for x in r.loads), max(x for r in runs for x in r.loads)),
        "",
        "What is compared:",
        "",
        "- **module**: this package's `Event`, default build;",
        "- **generic build**: the same sources built with `TAVRIK_EVENT_GENERIC_ATTRIBUTES=1`, "
        "every attribute read and write through the object protocol;",
        "- **Python hub**: `tests/support/reference_hub.py`, the hub as a Python programmer writes it "
        "with `threading.Condition` and a dict;",
        "- **mypyc hub**: that file compiled with mypyc, in the benchmark's venv, with the "
        "newest mypy that installs on the interpreter (%s);" % mypyc_notes(runs),
        "- **floor**: the same work with a bare `threading.Condition` and a dict and none of "
        "the bookkeeping; for the lost signal and `reset_timeout` a single `d.get(id)`.",
        "",
        "## Reproduce",
        "",
        "```",
        REPRODUCE,
        "```",
        "",
        "For every interpreter found (3.14 and 3.15 through `.ci/in-newest-root`) it builds "
        "both builds of the module and the mypyc hub under `build/bench/`, runs "
        "`bench/suite.py` (pyperf) and `bench/memory.py`, keeps their JSON in "
        "`bench/results/`, and then **rewrites README.md's Speed section and this page** "
        "from that JSON, unless given `--no-write`, which prints them instead. Writing "
        "needs matplotlib in the interpreter that runs it (`pip install matplotlib`; "
        "`nox -s bench` brings it). This run took %.0f minutes. "
        "`--only 3.11 3.13` reruns those interpreters and keeps the others' JSON; "
        "`python3 bench/report.py` rewrites both pages from the JSON alone; "
        "`nox -s bench_quick` runs every benchmark once per interpreter and judges nothing."
        % minutes,
        "",
        "## Single calls",
        "",
        "Nanoseconds per call.",
        "",
    ]
    for key, label in CALLS:
        out += ["### %s" % label, "", hub_table(runs, key), ""]
    out += [
        "## Threads",
        "",
        "Ping-pong: one round trip, a signal to a responder thread and its answer. "
        "Fan-out: one `create_signal` to N waiters, until the last has returned. "
        "Microseconds.",
        "",
    ]
    head = ["CPython"] + ["%s, %s" % (s, h) for s in ["ping-pong"] + [
        "N = %d" % n for n in FAN_OUT] for h in ("module", "Python", "mypyc", "floor")]
    rows = []
    for r in runs:
        row = [r.minor]
        for s in ["ping-pong"] + ["fan-out %d" % n for n in FAN_OUT]:
            row += [us(r.time(s, h)) for h in ("module", "python", "mypyc", "floor")]
        rows.append(row)
    out += [table(head, rows), "",
            "![Fan-out time against the number of waiters](../bench/fanout.png)", ""]
    out += [
        "## Memory",
        "",
        "Bytes per live slot with one waiter on each (tracemalloc, %d slots), and the "
        "growth of the resident set from operation %d to operation %d of a mix of lost "
        "signals, resets, zero-timeout waits and round trips." % (
            runs[0].memory["slots"], runs[0].memory["mark"], runs[0].memory["ops"]),
        "",
        table(["CPython", "bytes, module", "bytes, Python hub", "bytes, floor",
               "RSS growth, module", "RSS growth, Python hub"],
              [[r.minor] + ["%.0f" % r.memory["bytes_per_slot"][h]
                            for h in ("module", "python", "floor")]
               + ["%+.0f KiB" % ((r.memory["rss"][h][1] - r.memory["rss"][h][0]) / 1024.0)
                  for h in ("module", "python")] for r in runs]),
        "",
        "## What each mechanism buys",
        "",
        "The default build against the generic build: the generic build's time as a "
        "multiple of the default's (above 1: the direct attribute access pays). "
        "*Attribute access* is what the layout probe (`layout_probe.py`) gave the "
        "default build: *compiled* where it reads the values array itself, *public path* "
        "where it uses the object protocol as the generic build does.",
        "",
        table(["CPython", "attribute access"] + [label for _, label in CALLS],
              [[r.minor, r.metadata.get("layout", "?").split(": ")[-1]]
               + ["%s → %s (%s)" % (ns(r.time(k, "module")), ns(r.time(k, "generic")),
                                    fmt_ratio(r.ratio(k, "generic", "module")))
                  for k, _ in CALLS] for r in runs]),
        "",
        "## No path slower than the Python hub",
        "",
        "The module's time as a fraction of the Python hub's, for each call form, id kind "
        "and timeout kind (a missing id for `create_signal` and `reset_timeout`, a fresh "
        "one for `wait_for_signal`; a `None` timeout would block there). ✗: slower than "
        "the Python hub.",
        "",
    ]
    labels = ordered_paths(runs)
    rows = []
    for label in labels:
        call, kind = label.split("), ", 1)
        row = ["`%s)`, %s" % (call, kind)]
        for r in runs:
            x = r.ratio(label, "module", "python")
            row.append("—" if x is None else "%.2f%s" % (x, " ✗" if x > 1.0 else ""))
        rows.append(row)
    out += [table(["path"] + [r.minor for r in runs], rows), ""]
    judged = [judge(r) for r in runs]
    out += [
        "## Targets",
        "",
        "Limits per band %s; ✓ met, ✗ missed, — not measured (no mypyc build). The "
        "overhead targets are (module − floor) / (Python hub − floor), met when "
        "module − floor ≤ limit × (Python hub − floor); *n/a* where the Python hub is "
        "no slower than the floor, so that no ratio means anything." % " / ".join(BANDS),
        "",
        table(["target", "limit"] + [r.minor for r in runs],
              [[label, limit_text(limits)] + [cell(*j[i][1:]) for j in judged]
               for i, (label, limits, _) in enumerate(TARGETS)]),
        "",
    ]
    missed = []
    for i, (label, _, _) in enumerate(TARGETS):
        where = [r.minor for r, j in zip(runs, judged) if j[i][3] is False]
        if where:
            missed.append("- %s: missed on %s." % (label, ", ".join(where)))
    out += ["Missed in this run:" if missed else "Every target was met in this run.", ""]
    out += missed + ([""] if missed else [])
    # The reading of the misses is written by hand, from measurements of its own.
    if os.path.exists(MISSES):
        with open(MISSES) as f:
            out += [f.read().rstrip("\n"), ""]
    return "\n".join(out)


def pinning(runs):
    cpus = sorted(set(r.metadata.get("cpu_affinity", "") for r in runs))
    if cpus == [""]:
        return "the run not pinned"
    return "the run pinned to CPU%s %s" % ("s" if len(cpus) > 1 or "-" in cpus[0] or
                                           "," in cpus[0] else "", " and ".join(cpus))


def mypyc_notes(runs):
    groups = []
    for r in runs:
        note = r.metadata.get("mypyc", "not tried")
        if groups and groups[-1][1] == note:
            groups[-1][0].append(r.minor)
        else:
            groups.append(([r.minor], note))
    return "; ".join("%s on %s" % (note, ", ".join(minors)) for minors, note in groups)


# --------------------------------------------------------------------------
# Plots and writing


def write_plots(runs):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    x = list(range(len(runs)))
    fig, axes = plt.subplots(1, len(EVERYDAY), figsize=(9, 3.2), sharey=True)
    for ax, (key, label) in zip(axes, EVERYDAY):
        for hub, style in (("module", "o-"), ("mypyc", "^:")):
            ys = [r.ratio(key, hub, "python") for r in runs]
            ax.plot([i for i, y in zip(x, ys) if y is not None],
                    [y for y in ys if y is not None], style,
                    label="module" if hub == "module" else "mypyc hub")
        ax.axhline(1.0, color="grey", linewidth=0.8)
        ax.set_title(label.replace("`", ""), fontsize=9)
        ax.set_xticks(x)
        ax.set_xticklabels([r.minor for r in runs], rotation=60, fontsize=7)
        ax.grid(True, alpha=0.3)
    highest = max(r.ratio(key, hub, "python") or 0 for r in runs for key, _ in EVERYDAY
                  for hub in ("module", "mypyc"))
    axes[0].set_ylim(0, max(1.1, highest * 1.08))
    axes[0].set_ylabel("time / Python hub's time")
    axes[0].legend(fontsize=8, loc="lower left")
    fig.tight_layout()
    fig.savefig(RATIOS_PLOT, dpi=100)
    plt.close(fig)

    newest = runs[-1]
    fig, ax = plt.subplots(figsize=(6.5, 4))
    for hub, style in (("module", "o-"), ("python", "s--"), ("mypyc", "^-."), ("floor", "v:")):
        ys = [newest.time("fan-out %d" % n, hub) for n in FAN_OUT]
        if None not in ys:
            ax.plot(FAN_OUT, [y * 1e3 for y in ys], style, label=hub)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("waiters N")
    ax.set_ylabel("ms until every waiter returned")
    ax.set_title("Fan-out: one create_signal to N waiters, CPython %s" % newest.minor)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(FANOUT_PLOT, dpi=100)
    plt.close(fig)


def replace_between(text, start, end, body):
    head, rest = text.split(start, 1)
    return head + start + "\n" + body + "\n" + end + rest.split(end, 1)[1]


def write(runs=None):
    runs = runs if runs is not None else load()
    write_plots(runs)
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    with open(README, "w", encoding="utf-8") as f:
        f.write(replace_between(readme, START, END, readme_section(runs)))
    with open(PAGE, "w", encoding="utf-8") as f:
        f.write(page(runs))
    print("wrote README.md's Speed section, docs/benchmarks.md, bench/ratios.png, "
          "bench/fanout.png")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    runs = load()
    if not runs:
        print("no results in bench/results/")
        return 1
    if "--no-write" in argv:
        print(readme_section(runs))
        print()
        print(page(runs))
    else:
        write(runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
