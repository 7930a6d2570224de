#!/usr/bin/env python3
"""Turns runs of orvo_benchmarks (with repetitions) into docs/performance.md's tables.

    orvo_benchmarks --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_out=run.json --benchmark_out_format=json
    orvo_benchmarks --thread-state=single ...same flags... --benchmark_out=run-single.json
    bench/report.py run.json [run-single.json]

The targets table comes from the first run alone, which must be multi-threaded (the
binary's default); the second, single-threaded run, when given, is printed beside
it. Times come from timed loops that count nothing; allocations and locks from each
benchmark's counting pass; instructions from bench/callgrind.sh (their guard's
baseline is read for the last target). A run filtered with --benchmark_filter gets
the tables it has every benchmark of; each one skipped is named on stderr.
"""
import json
import os
import sys

SEQUENCES = ("half repeats", "all distinct", "queue's end", "failures")
GUARD_NAMES = ("half-repeats", "distinct", "queue-end", "failures")
BASELINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "callgrind-baseline.txt")


class Missing(KeyError):
    """A benchmark that a table needs is not in the run (a filtered one)."""


class Runs(dict):
    def __missing__(self, name):
        raise Missing(name)


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = Runs()
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            continue
        runs[b["run_name"]] = b
    return data.get("context", {}).get("thread_state", "unstated"), runs


def ns(run):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run["real_time"] * scale


def fmt(value, digits=1):
    return f"{value:,.{digits}f}"


def plural(observers):
    return f"{observers} observer{'s' if observers > 1 else ''}"


def shapes(sequences):
    """The event-path shapes: observers, sequence index and label, benchmark suffix."""
    for observers in (1, 8):
        for index in range(sequences):
            yield observers, index, SEQUENCES[index], f"observers:{observers}/sequence:{index}"


def ratio(runs, lib, floor):
    return ns(runs[lib]) / ns(runs[floor])


def targets(runs, single=None):
    """Rows: measure, target, measured, met; the single-threaded run, when given,
    for the one target judged in both thread states (the session cycle)."""
    rows = []
    # The sequences with deactivations (queue's end, failures) are held to 1.1, at
    # either observer count; today's two, at 1 observer, to 1.2.
    for observers, index, label, key in shapes(4):
        bound = 1.1 if index >= 2 else 1.2
        if observers != 1 and index < 2:
            continue
        r = ratio(runs, f"BM_EventPath/{key}", f"BM_AtomicFloor/{key}")
        rows.append((f"coordinator event path, {plural(observers)}, {label}",
                     f"≤ {bound}× its floor", f"{fmt(r, 2)}×", r <= bound))
    for observers, _, label, key in shapes(2):
        r = ratio(runs, f"BM_Layer/{key}", f"BM_LayerFloor/{key}")
        rows.append((f"published layer alone, {plural(observers)}, {label}", "≤ 1.1× its floor",
                     f"{fmt(r, 2)}×", r <= 1.1))
    session = runs["BM_SessionCycle/prior_sessions:0"]
    for name, label in ((runs, "multi-threaded"), (single, "single-threaded")):
        if name is None:
            continue
        r = ratio(name, "BM_SessionCycle/prior_sessions:0", "BM_StrictFloorSessionCycle")
        rows.append((f"session cycle, {label}", "≤ 1.3× the strict session floor",
                     f"{fmt(r, 2)}×", r <= 1.3))
    rows.append(("session cycle, allocations", "≤ 3", fmt(session["allocs"], 2),
                 session["allocs"] <= 3))
    event = [runs[f"BM_EventPath/{key}"] for _, _, _, key in shapes(4)]
    allocs = max(run["allocs"] for run in event)
    locks = max(run["locks"] for run in event)
    counted = int(min(run["counted_iterations"] for run in event))
    rows.append(("allocations and locks per event, deactivations included", "0",
                 f"{fmt(allocs, 0)} and {fmt(locks, 0)}, the most of {len(event)} counting "
                 f"passes of {counted:,} states", allocs == 0 and locks == 0))
    covered = guarded()
    wanted = [(p, o, s) for p in ("coordinator", "floor") for o in ("1", "8")
              for s in ("queue-end", "failures")]
    missing = [w for w in wanted if w not in covered]
    rows.append(("the instruction guard", "covers the sequences with deactivations",
                 "coordinator and floor, 1 and 8 observers, queue-end and failures" if not missing
                 else "missing " + ", ".join(" ".join(m) for m in missing), not missing))
    return rows


# The transport's calls through the coordinator against the same call on the
# player's own interface: name, label, the bound on the time ratio, and whether the
# allocations may be those of one more copy of the value (the tags are copied into
# the coordinator's own published value), must be none, or those of the floor; and
# the floor's row, when it is not BM_Transport<name>Floor. The tags' strict floor
# is the coordinator's share by hand (BM_TransportTagsStrictFloor).
TRANSPORT = (
    ("Position", "position query", 2.0, "none"),
    ("Seek", "seek", 2.0, "none"),
    ("Next", "next", 2.0, "none"),
    ("Tags", "a song's tags to an observer", 2.2, "one more copy"),
    ("Tags", "a song's tags, against the coordinator's share by hand", 1.1, "the floor's",
     "BM_TransportTagsStrictFloor"),
)


# The commands against their strict floors (bench/TransportBench.cpp): the same
# call on the player's interface with a reference of the caller's own kept for it,
# as the coordinator keeps itself alive across a command. The proposed target.
TRANSPORT_STRICT = (
    ("Seek", "seek, against the floor that keeps a reference for the call", 2.0),
    ("Next", "next, against the floor that keeps a reference for the call", 2.0),
)


def transport(runs, single=None):
    """The transport table, once the coordinator's rows ran (they need Transport)."""
    out = ["| transport | coordinator ns | allocs | locks | floor ns | allocs "
           "| coordinator / floor | target | met |", "|---|---:|---:|---:|---:|---:|---:|---|---|"]
    rows = [(name, floor_name[0] if floor_name else f"BM_Transport{name}Floor", label, bound,
             allocs) for name, label, bound, allocs, *floor_name in TRANSPORT]
    rows += [(name, f"BM_Transport{name}StrictFloor", label, bound, "none")
             for name, label, bound in TRANSPORT_STRICT]
    for name, floor_name, label, bound, allocs in rows:
        lib, floor = runs.get(f"BM_Transport{name}"), runs.get(floor_name)
        if not floor:
            continue
        if not lib:
            out.append(f"| {label} | not run | | | {fmt(ns(floor))} | {fmt(floor['allocs'], 0)} "
                       f"| | ≤ {bound}× | - |")
            continue
        r = ns(lib) / ns(floor)
        ok_allocs = (lib["allocs"] == 0 and lib["locks"] == 0 if allocs == "none"
                     else lib["allocs"] <= floor["allocs"] if allocs == "the floor's"
                     else lib["allocs"] <= 2 * floor["allocs"])
        target = f"≤ {bound}×, " + {"none": "no allocation or lock",
                                    "the floor's": "the floor's allocations"}.get(
                                        allocs, "allocations of one more copy")
        out.append(f"| {label} | {fmt(ns(lib))} | {fmt(lib['allocs'], 0)} "
                   f"| {fmt(lib['locks'], 0)} | {fmt(ns(floor))} | {fmt(floor['allocs'], 0)} "
                   f"| {fmt(r, 2)} | {target} | {'yes' if r <= bound and ok_allocs else 'no'} |")
    if len(out) <= 2:
        return []
    out.append("")
    if single:
        out += ["| transport, single-threaded | coordinator ns | floor ns | coordinator / floor |",
                "|---|---:|---:|---:|"]
        for name, floor_name, label, _, _ in rows:
            lib, floor = single.get(f"BM_Transport{name}"), single.get(floor_name)
            if lib and floor:
                out.append(f"| {label} | {fmt(ns(lib))} | {fmt(ns(floor))} "
                           f"| {fmt(ns(lib) / ns(floor), 2)} |")
        out.append("")
    return out


def guarded():
    covered = set()
    with open(BASELINE) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 4 and not line.startswith("#"):
                covered.add(tuple(fields[:3]))
    return covered


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    state, runs = load(sys.argv[1])
    if state != "multi-threaded":
        sys.exit(f"{sys.argv[1]}: the targets need the multi-threaded run, not {state}")
    single = None
    if len(sys.argv) == 3:
        single_state, single = load(sys.argv[2])
        if single_state != "single-threaded":
            sys.exit(f"{sys.argv[2]}: expected the single-threaded run, not {single_state}")

    out = []
    # Each table on its own: one whose benchmarks a filtered run left out is skipped.
    for table in (targets_table, event_table, published_table, floors_table, layer_table,
                  more_table, transport, setqueue_table):
        try:
            out += without_empty(table(runs, single))
        except Missing as e:
            print(f"{table.__name__}: skipped, {e.args[0]} is not in this run", file=sys.stderr)
    print("\n".join(out))


def without_empty(lines):
    """The tables of `lines` that have a row under their header."""
    out, block = [], []
    for line in lines + [""]:
        if line:
            block.append(line)
            continue
        if len(block) > 2:
            out += block + [""]
        block = []
    return out


def targets_table(runs, single):
    out = ["| measure (multi-threaded process) | target | measured | met |", "|---|---|---|---|"]
    for measure, target, measured, met in targets(runs, single):
        out.append(f"| {measure} | {target} | {measured} | {'yes' if met else 'no'} |")
    out.append("")
    return out


def event_table(runs, single):
    out = []
    header = ("| event path (ns per published state) | library | plain floor | atomic floor "
              "| library / plain | library / atomic | allocs | locks |")
    rule = "|---|---:|---:|---:|---:|---:|---:|---:|"
    if single:
        header += " single-threaded: library | atomic floor | library / atomic |"
        rule += "---:|---:|---:|"
    out += [header, rule]
    for observers, _, label, key in shapes(4):
        lib, plain, atomic = (runs[f"{n}/{key}"] for n in
                              ("BM_EventPath", "BM_PlainFloor", "BM_AtomicFloor"))
        row = (f"| {plural(observers)}, {label} "
               f"| {fmt(ns(lib))} | {fmt(ns(plain))} | {fmt(ns(atomic))} "
               f"| {fmt(ns(lib) / ns(plain), 2)} | {fmt(ns(lib) / ns(atomic), 2)} "
               f"| {fmt(lib['allocs'], 0)} | {fmt(lib['locks'], 0)} |")
        if single:
            slib, satomic = single[f"BM_EventPath/{key}"], single[f"BM_AtomicFloor/{key}"]
            row += f" {fmt(ns(slib))} | {fmt(ns(satomic))} | {fmt(ns(slib) / ns(satomic), 2)} |"
        out.append(row)
    out.append("")
    return out


def published_table(runs, single):
    out = []
    header = "| Published and sessions | ns | allocs | locks |"
    rule = "|---|---:|---:|---:|"
    if single:
        header += " single-threaded ns |"
        rule += "---:|"
    out += [header, rule]
    for name, label in (
            ("BM_PublishedWrite/subscribers:0", "write, 0 subscribers"),
            ("BM_PublishedWrite/subscribers:1", "write, 1 subscriber"),
            ("BM_PublishedWrite/subscribers:8", "write, 8 subscribers"),
            ("BM_PublishedWrite/subscribers:64", "write, 64 subscribers"),
            ("BM_SubscribeCancelChain", "subscribe + cancel, sink on scan/filter/compactMap"),
            ("BM_SubscribeCancelErasedChain", "the same behind eraseToAnyPublisher"),
            ("BM_SubscribeCancelSink", "subscribe + cancel, plain sink"),
            ("BM_WriteSelfCancel", "subscribe, then a write during which it cancels itself"),
            ("BM_SessionCycle/prior_sessions:0", "session cycle, after 0 sessions"),
            ("BM_SessionCycle/prior_sessions:100000", "session cycle, after 100,000 sessions"),
            ("BM_PlaybackItem", "PlaybackItem construction"),
            ("BM_UUIDRandom", "of which UUID::random()"),
    ):
        run = runs[name]
        allocs = fmt(run["allocs"], 0) if "allocs" in run else "-"
        locks = fmt(run["locks"], 0) if "locks" in run else "-"
        row = f"| {label} | {fmt(ns(run))} | {allocs} | {locks} |"
        if single:
            row += f" {fmt(ns(single[name]))} |" if name in single else " - |"
        out.append(row)
    out.append("")
    return out


def floors_table(runs, single):
    out = []
    header = ("| against the hand-written floor | library ns | allocs | floor ns | allocs "
              "| library / floor |")
    rule = "|---|---:|---:|---:|---:|---:|"
    if single:
        header += " single-threaded: library ns | floor ns | library / floor |"
        rule += "---:|---:|---:|"
    out += [header, rule]
    for lib_name, floor_name, label in (
            ("BM_SubscribeCancelSink", "BM_FloorSubscribeCancel", "subscribe + cancel"),
            ("BM_SessionCycle/prior_sessions:0", "BM_StrictFloorSessionCycle",
             "session cycle, strict floor"),
            ("BM_SessionCycle/prior_sessions:0", "BM_FloorSessionCycle",
             "session cycle, floor of fewer promises"),
    ):
        lib, floor = runs[lib_name], runs[floor_name]
        row = (f"| {label} | {fmt(ns(lib))} | {fmt(lib['allocs'], 0)} | {fmt(ns(floor))} "
               f"| {fmt(floor['allocs'], 0)} | {fmt(ns(lib) / ns(floor), 2)} |")
        if single:
            slib, sfloor = single[lib_name], single[floor_name]
            row += f" {fmt(ns(slib))} | {fmt(ns(sfloor))} | {fmt(ns(slib) / ns(sfloor), 2)} |"
        out.append(row)
    out.append("")
    return out


def layer_table(runs, single):
    out = []
    out.append("| observers | sequence | layer ns | floor ns | layer / floor "
               "| Boost.Signals2 ns | / layer | libsigc++ ns | / layer |")
    out.append("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for observers, _, label, key in shapes(2):
        layer, floor = runs.get(f"BM_Layer/{key}"), runs.get(f"BM_LayerFloor/{key}")
        if not layer or not floor:
            continue
        peers = []
        for name in ("BM_PeerSignals2", "BM_PeerSigc"):
            peer = runs.get(f"{name}/{key}")
            peers.append(f"{fmt(ns(peer))} | {fmt(ns(peer) / ns(layer), 2)}" if peer else "- | -")
        out.append(f"| {observers} | {label} | {fmt(ns(layer))} | {fmt(ns(floor))} "
                   f"| {fmt(ns(layer) / ns(floor), 2)} | {peers[0]} | {peers[1]} |")
    if single:
        out.append("")
        out.append("| single-threaded: observers | sequence | layer ns | floor ns | layer / floor |")
        out.append("|---:|---|---:|---:|---:|")
        for observers, _, label, key in shapes(2):
            layer, floor = single.get(f"BM_Layer/{key}"), single.get(f"BM_LayerFloor/{key}")
            if layer and floor:
                out.append(f"| {observers} | {label} | {fmt(ns(layer))} | {fmt(ns(floor))} "
                           f"| {fmt(ns(layer) / ns(floor), 2)} |")
    out.append("")
    return out


def more_table(runs, single):
    out = []
    header = "| more figures | ns | allocs | locks |"
    rule = "|---|---:|---:|---:|"
    if single:
        header += " single-threaded ns |"
        rule += "---:|"
    out += [header, rule]
    for name, label in (
            ("BM_SubscribeCancelSinkBesideOther", "subscribe + cancel beside one other subscriber"),
            ("BM_PeerSignals2Connect", "Boost.Signals2: connect + disconnect beside one other"),
            ("BM_PeerSigcConnect", "libsigc++: connect + disconnect beside one other"),
            ("BM_ReceiveHop", "a PlayerState through receive(runLoop): write, hop, observer"),
    ):
        run = runs.get(name)
        if not run:
            continue
        row = f"| {label} | {fmt(ns(run))} | {fmt(run['allocs'], 0)} | {fmt(run['locks'], 0)} |"
        if single:
            row += f" {fmt(ns(single[name]))} |" if name in single else " - |"
        out.append(row)
    flood = runs.get("BM_HolderUnderFlood/iterations:20000/real_time")
    if flood:
        out.append(f"| one set() under three flooding writers (counted while timed): at most "
                   f"{fmt(flood['most_values_per_set'], 0)} values delivered, p99 "
                   f"{fmt(flood['p99_set_us'])} µs, longest {fmt(flood['longest_set_us'])} µs, "
                   f"queue heap at most {fmt(flood['peak_queue_bytes'], 0)} bytes | | | |"
                   + (" - |" if single else ""))
    out.append("")
    return out


def setqueue_table(runs, single):
    out = []
    out.append("| setQueue | items | ns per item | allocs per call |")
    out.append("|---|---:|---:|---:|")
    for name, label in (("BM_SetQueue", "song ids within the small-string buffer"),
                        ("BM_SetQueueLongIds", "song ids of 26+ characters")):
        for items in (10, 1000, 100000):
            run = runs.get(f"{name}/items:{items}")
            if run:
                out.append(f"| {label} | {items:,} | {fmt(run['time_per_item'] * 1e9, 2)} "
                           f"| {fmt(run['allocs'], 0)} |")
    return out


if __name__ == "__main__":
    main()
