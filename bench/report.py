#!/usr/bin/env python3
"""Tables, plots and pages from the JSON in bench/results/.

``X.Y.json`` holds one interpreter's rounds (bench/alternate.py) with the
run's metadata (bench/matrix.py), ``X.Y-memory.json`` bench/memory.py's
figures, ``X.Y-instructions.json`` bench/instructions.py's counts where
valgrind ran.

Every ratio is the median of the per-round ratios of the two contenders,
pooled over the processes that measured both, with the interquartile range
of those ratios beside it.  A time in nanoseconds is the median of one
contender's per-round times: it holds for this run only.

    python3 bench/report.py             # rewrite README.md's Speed section and docs/benchmarks.md
    python3 bench/report.py --no-write  # print them instead
    python3 bench/report.py --compare DIR_A DIR_B   # how far two runs' ratios lie apart

bench/results/baseline/ holds the run that later runs are compared with
(``matrix.py --baseline`` writes it).  Writing needs matplotlib, for
bench/ratios.png and bench/fanout.png.  Runs on 3.6 and newer (the tests
check the pages with it).
"""
import glob
import json
import os
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import scenarios  # noqa: E402

RESULTS = os.path.join(HERE, "results")
BASELINE = os.path.join(RESULTS, "baseline")
README = os.path.join(ROOT, "README.md")
PAGE = os.path.join(ROOT, "docs", "benchmarks.md")
RATIOS_PLOT = os.path.join(HERE, "ratios.png")
FANOUT_PLOT = os.path.join(HERE, "fanout.png")
START = "<!-- bench-headline:start -->"
END = "<!-- bench-headline:end -->"
REPRODUCE = "taskset -c 4 python3 bench/matrix.py"

HUBS = ("module", "python", "mypyc", "mypyc_plain", "floor")
HUB_NAMES = {"module": "module", "generic": "generic build", "python": "Python hub",
             "mypyc": "mypyc hub", "mypyc_plain": "mypyc hub, plain classes",
             "floor": "floor"}
CALLS = [(key, label) for key, label, _, _, _, _, _ in scenarios.CALLS]
EVERYDAY = ("lost", "reset_live", "reset_live_int", "wait0")
THREADED = ["ping-pong"] + ["fan-out %d" % n for n in (10, 100, 1000)]
INSTRUCTION_PARTS = ("own code", "interpreter", "C library", "other")

# The interpreter bands the targets differ by.
BANDS = ("3.6–3.7", "3.8–3.10", "3.11+")


def quartiles(xs):
    """The three quartiles of `xs`, by the method of statistics.quantiles
    (``method="exclusive"``), which 3.6 and 3.7 lack."""
    data = sorted(xs)
    n = len(data)
    if n < 2:
        return data * 3
    out = []
    for i in (1, 2, 3):
        j = min(max(i * (n + 1) // 4, 1), n - 1)
        delta = i * (n + 1) - j * 4
        out.append((data[j - 1] * (4 - delta) + data[j] * delta) / 4)
    return out


class Stat(object):
    """The median of per-round values and their interquartile range."""

    def __init__(self, values):
        self.values = values
        self.median = statistics.median(values)
        self.low, _, self.high = quartiles(values)

    def text(self, digits=2):
        f = "%%.%df" % digits
        return (f + " (" + f + "–" + f + ")") % (self.median, self.low, self.high)


class Run(object):
    """One interpreter's results."""

    def __init__(self, rounds, memory, instructions):
        self.metadata = rounds["metadata"]
        self.version = tuple(int(x) for x in rounds["python_version"].split(".")[:3])
        self.minor = "%d.%d" % self.version[:2]
        self.band = 2 if self.version >= (3, 11) else (1 if self.version >= (3, 8) else 0)
        self.processes = rounds["processes"]
        self.rounds = rounds["rounds"]
        self.turn = rounds["turn_seconds"]
        self.memory = memory
        self.instructions = instructions

    def per_round(self, scenario, hubs, combine):
        """`combine` of the hubs' times, round by round, pooled over every
        process that measured them all in `scenario`; a Stat or None."""
        values = []
        for process in self.processes:
            times = process["scenarios"].get(scenario, {})
            if all(h in times for h in hubs):
                values += [combine(*t) for t in zip(*[times[h] for h in hubs])]
        return Stat(values) if values else None

    def ratio(self, scenario, hub, against):
        return self.per_round(scenario, (hub, against), lambda a, b: a / b)

    def time(self, scenario, hub):
        """Seconds per call, the median of the hub's rounds."""
        return self.per_round(scenario, (hub,), lambda t: t)

    def has(self, hub):
        return any(hub in times for p in self.processes for times in p["scenarios"].values())

    def count(self, kind):
        return sum(1 for p in self.processes if p["kind"] == kind)


def load(folder=RESULTS):
    runs = []
    for path in glob.glob(os.path.join(folder, "*.json")):
        if path.endswith("-memory.json") or path.endswith("-instructions.json"):
            continue
        stem = path[:-len(".json")]
        parts = []
        for suffix in (".json", "-memory.json", "-instructions.json"):
            if os.path.exists(stem + suffix):
                with open(stem + suffix, encoding="utf-8") as f:
                    parts.append(json.load(f))
            else:
                parts.append(None)
        runs.append(Run(*parts))
    return sorted(runs, key=lambda r: r.version)


# --------------------------------------------------------------------------
# Formatting


def ns(stat, scale=1e9, fmt="{:,.0f}"):
    return "—" if stat is None else fmt.format(stat.median * scale)


def us(stat):
    return ns(stat, 1e6, "{:,.1f}")


def cell(stat, mark_above=None):
    if stat is None:
        return "—"
    text = stat.text()
    if mark_above is not None and stat.median > mark_above:
        text += " ✗"
    return text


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
    dates = sorted(r.metadata.get("date", "") for r in runs)
    return dates[0] if dates[0] == dates[-1] else "%s to %s" % (dates[0], dates[-1])


def commits(runs):
    found = sorted(set(r.metadata.get("source_commit", "?") for r in runs))
    return ", ".join(found)


def pinning(runs):
    cpus = sorted(set(r.metadata.get("cpu_affinity", "") for r in runs))
    if cpus == [""]:
        return "the run not pinned"
    plural = len(cpus) > 1 or "," in cpus[0]
    return "the run pinned to CPU%s %s" % ("s" if plural else "", " and ".join(cpus))


def minutes(runs):
    return sum(r.metadata.get("seconds_building", 0) + r.metadata.get("seconds_measuring", 0)
               for r in runs) / 60.0


def notes(runs, key):
    groups = []
    for r in runs:
        note = r.metadata.get(key, "not tried")
        if groups and groups[-1][1] == note:
            groups[-1][0].append(r.minor)
        else:
            groups.append(([r.minor], note))
    return "; ".join("%s on %s" % (note, ", ".join(minors)) for minors, note in groups)


# --------------------------------------------------------------------------
# Targets: what it is, limit per band, the Stat it is judged on (its median)


def _slowest_path(run):
    stats = [run.ratio(label, "module", "python") for label in ordered_paths([run])]
    stats = [s for s in stats if s is not None]
    return max(stats, key=lambda s: s.median) if stats else None


class Plain(object):
    """A figure without rounds (memory), shown as a Stat without its range."""

    def __init__(self, value):
        self.median = value

    def text(self):
        return "%.2f" % self.median


def _slot_bytes(run):
    b = run.memory["bytes_per_slot"]
    return Plain(b["module"] / b["python"])


def _rss(run):
    at_mark, at_end = run.memory["rss"]["module"]
    return Plain((at_end - at_mark) / max(0.01 * at_end, 64 * 1024))


def _ratio(scenario, against):
    return lambda r: r.ratio(scenario, "module", against)


TARGETS = [
    ("lost signal: module / Python hub", (0.85, 0.60, 0.75), _ratio("lost", "python")),
    ("lost signal, hub in a global: module / Python hub", (0.85, 0.60, 0.75),
     _ratio("lost_global", "python")),
    ("lost signal: module / mypyc hub", (1.0, 1.0, 1.0), _ratio("lost", "mypyc")),
    ("lost signal, hub in a global: module / mypyc hub", (1.0, 1.0, 1.0),
     _ratio("lost_global", "mypyc")),
    ("reset (30.0), live slot: module / Python hub", (0.60, 0.50, 0.50),
     _ratio("reset_live", "python")),
    ("reset (30.0), missing id: module / Python hub", (0.60, 0.50, 0.50),
     _ratio("reset_missing", "python")),
    ("reset (30.0), missing id: module / mypyc hub", (1.0, 1.0, 1.0),
     _ratio("reset_missing", "mypyc")),
    ("lost signal: module / floor", (2.0, 2.0, 2.5), _ratio("lost", "floor")),
    ("reset (30.0), missing id: module / floor", (2.0, 2.0, 2.5),
     _ratio("reset_missing", "floor")),
    ("reset (30.0), live slot: module / floor", (4.0, 4.0, 4.0), _ratio("reset_live", "floor")),
    ("wait(id, 0): module / Python hub", (1.0, 1.0, 0.95), _ratio("wait0", "python")),
    ("slowest path of the table above: module / Python hub", (1.0, 1.0, 1.0), _slowest_path),
    ("bytes per live slot: module / Python hub", (1.0, 1.0, 1.0), _slot_bytes),
    ("RSS growth over the mixed operations / max(1 %, 64 KiB)", (1.0, 1.0, 1.0), _rss),
]


def judge(run):
    """[(label, Stat or None, limit, met or None)]."""
    out = []
    for label, limits, measure in TARGETS:
        stat = measure(run)
        limit = limits[run.band]
        out.append((label, stat, limit, None if stat is None else stat.median <= limit))
    return out


def limit_text(limits):
    if len(set(limits)) == 1:
        return "≤ %.2f" % limits[0]
    return " / ".join("≤ %.2f" % x for x in limits)


def target_cell(stat, limit, met):
    if stat is None:
        return "—"
    return stat.text() + (" ✓" if met else " ✗")


# --------------------------------------------------------------------------
# The ratios every page shows, for comparing runs


def published(run):
    """{name: Stat} of every published ratio but ping-pong's and fan-out's."""
    out = {}
    for key, _ in CALLS:
        for against in ("python", "mypyc", "mypyc_plain", "floor"):
            out["%s: module / %s" % (key, against)] = run.ratio(key, "module", against)
        out["%s: generic / python" % key] = run.ratio(key, "generic", "python")
    for label in ordered_paths([run]):
        out["%s: module / python" % label] = run.ratio(label, "module", "python")
    return dict((k, v) for k, v in out.items() if v is not None)


def compare(a_runs, b_runs):
    """Lines saying how far the ratios of run B lie from those of run A."""
    lines = []
    worst = []
    for a in a_runs:
        b = next((r for r in b_runs if r.minor == a.minor), None)
        if b is None:
            continue
        pa, pb = published(a), published(b)
        diffs = sorted(((pb[k].median / pa[k].median - 1, k) for k in pa if k in pb),
                       key=lambda d: -abs(d[0]))
        if not diffs:
            continue
        worst.append(abs(diffs[0][0]))
        inside = sum(1 for d, _ in diffs if abs(d) <= 0.03)
        lines.append("%s: %d of %d ratios within ±3 %%; median |difference| %.1f %%; "
                     "largest %+.1f %% (%s)" % (
                         a.minor, inside, len(diffs),
                         100 * statistics.median(abs(d) for d, _ in diffs),
                         100 * diffs[0][0], diffs[0][1]))
        lines += ["    %+.1f %%  %s" % (100 * d, k) for d, k in diffs if abs(d) > 0.03]
    return lines


# --------------------------------------------------------------------------
# The README's section


def readme_section(runs):
    rows = []
    for r in runs:
        row = [r.minor]
        for key in EVERYDAY:
            row.append("%s · %s" % (cell(r.ratio(key, "module", "python")),
                                    cell(r.ratio(key, "module", "mypyc"))))
        rows.append(row)
    labels = dict(CALLS)
    lines = [
        "The module's time as a fraction of the same hub's in plain Python · of that "
        "hub compiled with mypyc (below 1: the module is faster): the median of "
        "per-round ratios, the two measured in alternation in one process, "
        "%d processes × %d rounds per interpreter; the interquartile range in "
        "brackets. Measured %s on %s, %s, the module built from commit %s." % (
            runs[0].count("main"), runs[0].rounds, measured_on(runs), cpu(runs),
            pinning(runs), commits(runs)) + (" These are the baseline figures that later "
                                            "runs are compared with." if is_baseline(runs)
                                            else ""),
        "",
        table(["CPython"] + [labels[key] for key in EVERYDAY], rows),
        "",
        "![The module's time as a fraction of the Python hub's, per interpreter]"
        "(bench/ratios.png)",
        "",
        "Every figure, how it is measured and how to reproduce it: "
        "[docs/benchmarks.md](docs/benchmarks.md).",
    ]
    return "\n".join(lines)


# --------------------------------------------------------------------------
# docs/benchmarks.md


def hub_table(runs, scenario):
    head = (["CPython"] + ["%s, ns" % HUB_NAMES[h] for h in HUBS]
            + ["module / %s" % HUB_NAMES[h] for h in HUBS[1:]])
    rows = [[r.minor] + [ns(r.time(scenario, h)) for h in HUBS]
            + [cell(r.ratio(scenario, "module", h)) for h in HUBS[1:]] for r in runs]
    return table(head, rows)


def ordered_paths(runs):
    seen = []
    for r in runs:
        for p in r.processes:
            for label in p["scenarios"]:
                if "id" in label and "), " in label and label not in seen:
                    seen.append(label)
    return seen


def by_function(functions):
    """[(name, cost)] with C++ names shortened to the function's own (no
    parameters, no anonymous namespace, no compiler clone) and merged."""
    merged = {}
    for name, cost in functions:
        short = re.sub(r"\(.*", "", name.replace("(anonymous namespace)::", ""))
        merged[short] = merged.get(short, 0) + cost
    return sorted(merged.items(), key=lambda item: (-item[1], item[0]))


def instruction_tables(runs):
    counted = [r for r in runs if r.instructions]
    if not counted:
        return ["No instruction counts in these results (valgrind was not found).", ""]
    labels = dict(CALLS)
    out = []
    for scenario in counted[-1].instructions["scenarios"]:
        rows = []
        for r in counted:
            row = [r.minor]
            for hub in ("module", "mypyc", "python"):
                c = r.instructions["scenarios"].get(scenario, {}).get(hub)
                if c is None:
                    row.append("—")
                    continue
                parts = c["parts"]
                row.append("{:,.0f} ({})".format(c["total"], " / ".join(
                    "{:,.0f}".format(parts.get(p, 0)) for p in INSTRUCTION_PARTS[:3])))
            rows.append(row)
        out += ["### %s" % labels[scenario], "",
                table(["CPython", "module", "mypyc hub", "Python hub"], rows), ""]
    # The module's own code by function on every interpreter; the mypyc hub's on the newest.
    columns = [(r.minor, dict(by_function(r.instructions["scenarios"]["wait0"]["module"]
                                          ["functions"])),
                r.instructions["scenarios"]["wait0"]["module"]["parts"]["own code"])
               for r in counted if "module" in r.instructions["scenarios"].get("wait0", {})]
    if columns:
        names = sorted(set(n for _, costs, _ in columns for n in costs),
                       key=lambda n: (-columns[-1][1].get(n, 0), n))
        out += ["### Where the module's own code goes: `wait_for_signal(id, 0)`", "",
                "Instructions per call in each function of the module's own code (—: none "
                "counted there).", "",
                table(["function"] + [minor for minor, _, _ in columns],
                      [["`%s`" % n] + [("{:,.0f}".format(costs[n]) if n in costs else "—")
                                       for _, costs, _ in columns] for n in names]
                      + [["all its own code"] + ["{:,.0f}".format(total)
                                                 for _, _, total in columns]]),
                ""]
    newest = counted[-1]
    c = newest.instructions["scenarios"].get("wait0", {}).get("mypyc")
    if c:
        out += ["### Where the own code of the mypyc hub goes: `wait_for_signal(id, 0)`, "
                "CPython %s" % newest.minor, "",
                table(["function", "instructions per call"],
                      [["`%s`" % name, "{:,.0f}".format(cost)]
                       for name, cost in by_function(c["functions"])]
                      + [["all its own code", "{:,.0f}".format(c["parts"]["own code"])]]),
                ""]
    return out


def baseline_runs():
    return dict((r.minor, r) for r in load(BASELINE)) if os.path.isdir(BASELINE) else {}


def is_baseline(runs):
    """Whether `runs` are of the baseline's sources on every interpreter."""
    base = baseline_runs()
    return bool(base) and all(r.minor in base and base[r.minor].metadata.get("source_commit")
                              == r.metadata.get("source_commit") for r in runs)


def baseline_section(runs):
    """The ratios of this run that are worse than the baseline's beyond its
    spread, when the baseline is of other sources."""
    base = baseline_runs()
    if not base:
        return []
    if is_baseline(runs):
        return ["## Against the baseline", "",
                "These results are the baseline (bench/results/baseline/), commit %s: later "
                "runs are compared with them here." % commits(runs), ""]
    rows = []
    for r in runs:
        b = base.get(r.minor)
        if b is None:
            continue
        now, then = published(r), published(b)
        for key in sorted(now):
            if key in then and now[key].low > then[key].high:
                rows.append([r.minor, key, then[key].text(), now[key].text()])
    out = ["## Against the baseline", "",
           "The baseline is the run of commit %s (bench/results/baseline/). A ratio "
           "counts as worse when this run's lower quartile lies above the baseline's "
           "upper quartile." % commits(list(base.values())), ""]
    if rows:
        out += [table(["CPython", "ratio", "baseline", "this run"], rows), ""]
    else:
        out += ["No ratio is worse than the baseline's.", ""]
    return out


def page(runs):
    meta = runs[0].metadata
    main_n, generic_n = runs[0].count("main"), runs[0].count("generic")
    out = [
        "# Benchmarks",
        "",
        "<!-- Written by bench/report.py from bench/results/*.json: edit those, not this. -->",
        "",
        "Measured %s on %s (the CPU's name in /proc/cpuinfo; %s logical CPUs, %s), %s; "
        "CPython %s, the module built from commit %s. The machine's load average (1 min) "
        "was %.1f to %.1f at the ends of the interpreters' runs." % (
            measured_on(runs), cpu(runs), meta.get("cpu_count", "?"), pinning(runs),
            meta.get("platform", ""), span(runs), commits(runs),
            min(r.metadata.get("load_avg_1min", 0) for r in runs),
            max(r.metadata.get("load_avg_1min", 0) for r in runs)),
        "",
        "## How",
        "",
        "The machine has slow phases of seconds, in which everything runs slower; a "
        "contender measured in a stretch of its own carries that stretch's speed into "
        "its ratio. So every ratio here comes from contenders measured **in alternation "
        "in one process** (`bench/alternate.py`): each scenario runs in %d rounds; in "
        "each round every contender of the process runs once for at least %.0f ms, in an "
        "order that moves on by one each round, and a round passes over every scenario, "
        "so that a scenario's rounds spread over the whole process. A ratio is taken "
        "within each round; "
        "the figure is the median of those per-round ratios, pooled over %d processes per "
        "interpreter (process i with the hash seed i + 1, the same in every run: where "
        "strings land in a dict moves a ratio by a few per cent), and the interquartile "
        "range of them is in brackets. One process's figures can differ from another's by "
        "more than its rounds do (by up to a tenth on a reset of a live slot), which is "
        "why there are that many processes. The machine also has phases of minutes in "
        "which some code runs slower than other code (the module's C code against the "
        "interpreter's loop: by up to a fifth between two whole runs, and on 3.9 from "
        "0.44 to 0.82 of the Python hub's lost signal between the processes of one "
        "run), the same for every process of that stretch: so the interpreters take "
        "turns, one process each, and each interpreter's processes spread over the "
        "whole run. Those phases came with other work on the machine: two runs made at "
        "the same time on CPUs 4 and 6, with builds and tests running beside them, agreed "
        "within 3 %% on 509 of 549 ratios, 3.9 on 22 of its 57; two made beside nothing "
        "but a third benchmark run agreed on 540, 3.9 on all of its. Nanoseconds "
        "are the median of one contender's per-round times, absolute times of this run "
        "only." % (runs[0].rounds, 1000 * runs[0].turn, main_n),
        "",
        "The default build and the generic build of the module share one import name, "
        "and the module takes one module object per process, so the two never meet in "
        "one process. The generic build runs in %d processes of its own, in alternation "
        "with the Python hub; the two builds are compared only through their ratios to "
        "the Python hub (*What each mechanism buys*)." % generic_n,
        "",
        "What is compared:",
        "",
        "- **module**: this package's `Event`, default build;",
        "- **generic build**: the same sources built with `TAVRIK_EVENT_GENERIC_ATTRIBUTES=1`, "
        "every attribute read and write through the object protocol;",
        "- **Python hub**: `tests/support/reference_hub.py`, the hub as a Python programmer "
        "writes it with `threading.Condition` and a dict;",
        "- **mypyc hub**: that file compiled with mypyc's default settings, as "
        "`reference_hub_mypyc` (%s). It is a different program from the Python hub: it binds "
        "`Slots` and `threading` when it is imported, so replacing them later changes "
        "nothing; its instances take no new attributes; a Python subclass of its `Event` "
        "is refused; like the Python hub, it raises KeyError under churn;" % notes(runs, "mypyc"),
        "- **mypyc hub, plain classes**: the same file with `@mypyc_attr(native_class=False)` "
        "on both classes, as `reference_hub_mypyc_plain`: ordinary classes, whose instances "
        "take new attributes and which Python code may subclass; it still binds `Slots` "
        "when it is imported (%s);" % notes(runs, "mypyc_plain"),
        "- **floor**: the same work with a bare `threading.Condition` and a dict and none of "
        "the bookkeeping; for the lost signal and `reset_timeout` a single `d.get(id)`.",
        "",
        "## Reproduce",
        "",
        "```",
        REPRODUCE,
        "```",
        "",
        "For every interpreter found (3.14 and newer through `.ci/in-newest-root`) it "
        "builds both builds of the module and both mypyc hubs under `build/bench/`, runs "
        "`bench/alternate.py`, `bench/memory.py` and `bench/instructions.py` (callgrind), "
        "keeps their JSON in `bench/results/`, and then **rewrites README.md's Speed "
        "section, this page and the plots** from that JSON, unless given `--no-write`, "
        "which prints the README's section instead. Writing needs matplotlib in the "
        "interpreter that runs it (`nox -s bench` brings it). This run took %.0f minutes. "
        "`--only 3.11 3.13` reruns those interpreters and keeps the others' JSON; "
        "`python3 bench/report.py` rewrites the pages from the JSON alone; "
        "`python3 bench/report.py --compare A B` says how far two runs' ratios lie apart; "
        "`nox -s bench_quick` runs every scenario twice, briefly, per interpreter and "
        "judges nothing." % minutes(runs),
        "",
        "## Single calls",
        "",
        "Each heading names the call as it is timed, with its arguments. The lost signal "
        "uses the str id `\"sensor.heartbeat\"`; the live slot has one thread waiting on it.",
        "",
    ]
    for key, label in CALLS:
        out += ["### %s" % label, "", hub_table(runs, key), ""]
    out += [
        "## Threads",
        "",
        "Ping-pong: one round trip, a signal to a responder thread and its answer. "
        "Fan-out: one `create_signal` to N waiters, until the last has returned. Both are "
        "bound by the threads handing the interpreter over to each other: a bare "
        "`Condition` (the floor) costs about what every hub does, and no target is set on "
        "them. Microseconds, and the module's time as a fraction of the Python hub's.",
        "",
    ]
    head = ["CPython"]
    for s in THREADED:
        head += ["%s, %s" % (s, HUB_NAMES[h]) for h in ("module", "python", "floor")]
        head.append("%s, module / Python hub" % s)
    rows = []
    for r in runs:
        row = [r.minor]
        for s in THREADED:
            row += [us(r.time(s, h)) for h in ("module", "python", "floor")]
            row.append(cell(r.ratio(s, "module", "python")))
        rows.append(row)
    out += [table(head, rows), "",
            "![Fan-out time against the number of waiters](../bench/fanout.png)", ""]
    if all(r.memory for r in runs):
        out += [
            "## Memory",
            "",
            "Bytes per live slot with one waiter on each (tracemalloc, %d slots), and the "
            "growth of the resident set from operation %d to operation %d of a mix of lost "
            "signals, resets, zero-timeout waits and round trips (`bench/memory.py`)." % (
                runs[0].memory["slots"], runs[0].memory["mark"], runs[0].memory["ops"]),
            "",
            table(["CPython", "bytes, module", "bytes, Python hub", "bytes, floor",
                   "RSS growth, module", "RSS growth, Python hub"],
                  [[r.minor] + ["%.0f" % r.memory["bytes_per_slot"][h]
                                for h in ("module", "python", "floor")]
                   + ["%+.0f KiB" % ((r.memory["rss"][h][1] - r.memory["rss"][h][0]) / 1024.0)
                      for h in ("module", "python")] for r in runs]),
            "",
        ]
    out += [
        "## What each mechanism buys",
        "",
        "The default build and the generic build, each as a fraction of the Python hub "
        "measured in alternation with it: *module / Python hub → generic / Python hub*; "
        "in brackets the quotient of the two medians, the generic build's time as a "
        "multiple of the default's (above 1: the direct attribute access pays), a "
        "quotient of figures from different processes, without a range of its own. "
        "*Attribute access* is what the layout probe (`layout_probe.py`) gave the default "
        "build: *compiled* where it reads the values array itself, *public path* where it "
        "uses the object protocol as the generic build does.",
        "",
    ]
    rows = []
    for r in runs:
        row = [r.minor, r.metadata.get("layout", "?").split(": ")[-1]]
        for key, _ in CALLS:
            m, g = r.ratio(key, "module", "python"), r.ratio(key, "generic", "python")
            row.append("—" if None in (m, g) else "%s → %s (%.2f)" % (
                m.text(), g.text(), g.median / m.median))
        rows.append(row)
    out += [table(["CPython", "attribute access"] + [label for _, label in CALLS], rows), ""]
    out += [
        "## No path slower than the Python hub",
        "",
        "The module's time as a fraction of the Python hub's, for each call form, id kind "
        "and timeout kind (a missing id for `create_signal` and `reset_timeout`, a fresh "
        "one for `wait_for_signal`; a `None` timeout would block there): ids 12345, "
        "`\"sensor.heartbeat\"`, `(\"sensor\", 7)` and an object whose `__hash__` and "
        "`__eq__` are Python code; data 1; timeouts 30, 30.0, True and None for "
        "`reset_timeout`, 0, 0.0 and False for `wait_for_signal`. Measured as above, "
        "the two in alternation. ✗: slower than the Python hub.",
        "",
    ]
    rows = []
    for label in ordered_paths(runs):
        call, kind = label.split("), ", 1)
        rows.append(["`%s)`, %s" % (call, kind)]
                    + [cell(r.ratio(label, "module", "python"), 1.0) for r in runs])
    out += [table(["path"] + [r.minor for r in runs], rows), ""]
    out += [
        "## Instructions per call",
        "",
        "Counted by callgrind (`bench/instructions.py`): each scenario run twice under "
        "`valgrind --tool=callgrind`, the second time with %s calls more, and the "
        "difference divided by them, so that start-up and warm-up fall out; the loop that "
        "makes the calls is included. Each cell: the "
        "total (own code / interpreter / C library), where *own code* is the contender's "
        "own shared objects, *interpreter* the python executable and libpython, *C library* "
        "libc, the dynamic loader and the C++ runtime. Instruction counts do not move with "
        "the machine's load." % "{:,}".format(max(
            [r.instructions["calls"] for r in runs if r.instructions] or [0])),
        "",
    ]
    out += instruction_tables(runs)
    judged = [judge(r) for r in runs]
    out += [
        "## Targets",
        "",
        "Limits per band %s, judged on the median; ✓ met, ✗ missed, — not measured." % (
            " / ".join(BANDS)),
        "",
        table(["target", "limit"] + [r.minor for r in runs],
              [[label, limit_text(limits)] + [target_cell(*j[i][1:]) for j in judged]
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
    out += baseline_section(runs)
    return "\n".join(out).rstrip("\n") + "\n"


# --------------------------------------------------------------------------
# Plots and writing


def write_plots(runs):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = dict(CALLS)
    x = list(range(len(runs)))
    fig, axes = plt.subplots(1, len(EVERYDAY), figsize=(11, 3.4), sharey=True)
    highest = 1.0
    for ax, key in zip(axes, EVERYDAY):
        for hub, style, name in (("module", "o-", "module"), ("mypyc", "^:", "mypyc hub"),
                                 ("mypyc_plain", "s--", "mypyc hub, plain classes")):
            pts = [(i, r.ratio(key, hub, "python")) for i, r in zip(x, runs)]
            pts = [(i, s) for i, s in pts if s is not None]
            if not pts:
                continue
            ax.errorbar([i for i, _ in pts], [s.median for _, s in pts],
                        yerr=[[s.median - s.low for _, s in pts],
                              [s.high - s.median for _, s in pts]],
                        fmt=style, capsize=2, label=name)
            highest = max([highest] + [s.high for _, s in pts])
        ax.axhline(1.0, color="grey", linewidth=0.8)
        ax.set_title(labels[key].replace("`", ""), fontsize=8)
        ax.set_xticks(x)
        ax.set_xticklabels([r.minor for r in runs], rotation=60, fontsize=7)
        ax.grid(True, alpha=0.3)
    axes[0].set_ylim(0, highest * 1.08)
    axes[0].set_ylabel("time / Python hub's time")
    axes[0].legend(fontsize=7, loc="upper left")
    fig.tight_layout()
    fig.savefig(RATIOS_PLOT, dpi=100)
    plt.close(fig)

    newest = runs[-1]
    sizes = [int(s.split()[-1]) for s in THREADED[1:]]
    fig, ax = plt.subplots(figsize=(6.5, 4))
    for hub, style in (("module", "o-"), ("python", "s--"), ("mypyc", "^-."),
                       ("mypyc_plain", "d-"), ("floor", "v:")):
        ys = [newest.time("fan-out %d" % n, hub) for n in sizes]
        if None not in ys:
            ax.plot(sizes, [y.median * 1e3 for y in ys], style, label=HUB_NAMES[hub])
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
    if argv[:1] == ["--compare"] and len(argv) == 3:
        print("\n".join(compare(load(argv[1]), load(argv[2]))))
        return 0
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
