#!/usr/bin/env python3
"""Turns a JSON run of orvo_benchmarks (with repetitions) into docs/performance.md's tables.

    orvo_benchmarks --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_out=run.json --benchmark_out_format=json
    bench/report.py run.json
"""
import json
import sys


def medians(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        runs[b["run_name"]] = b
    return runs


def ns(run):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run["real_time"] * scale


def fmt(value, digits=1):
    return f"{value:,.{digits}f}"


def event_path_keys():
    """The event-path shapes: observers, the sequence's label, the benchmark suffix."""
    for observers in (1, 8):
        for distinct, label in ((0, "half repeats"), (1, "all distinct")):
            yield observers, label, f"observers:{observers}/distinct:{distinct}"


def main():
    runs = medians(sys.argv[1])
    out = []
    out.append("| event path (ns per published state) | library | plain floor | atomic floor "
               "| library / plain | library / atomic | allocs |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for observers, label, key in event_path_keys():
        lib, plain, atomic = (runs[f"{n}/{key}"] for n in
                              ("BM_EventPath", "BM_PlainFloor", "BM_AtomicFloor"))
        out.append(f"| {observers} observer{'s' if observers > 1 else ''}, {label} "
                   f"| {fmt(ns(lib))} | {fmt(ns(plain))} | {fmt(ns(atomic))} "
                   f"| {fmt(ns(lib) / ns(plain), 2)} | {fmt(ns(lib) / ns(atomic), 2)} "
                   f"| {fmt(lib['allocs'], 0)} |")
    out.append("")
    out.append("| Published and sessions | ns | allocs |")
    out.append("|---|---:|---:|")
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
        out.append(f"| {label} | {fmt(ns(run))} | {allocs} |")
    out.append("")
    out.append("| against the hand-written floor | library ns | allocs | floor ns | allocs "
               "| library / floor |")
    out.append("|---|---:|---:|---:|---:|---:|")
    for lib_name, floor_name, label in (
            ("BM_SubscribeCancelSink", "BM_FloorSubscribeCancel", "subscribe + cancel"),
            ("BM_SessionCycle/prior_sessions:0", "BM_FloorSessionCycle", "session cycle"),
    ):
        lib, floor = runs[lib_name], runs[floor_name]
        out.append(f"| {label} | {fmt(ns(lib))} | {fmt(lib['allocs'], 0)} | {fmt(ns(floor))} "
                   f"| {fmt(floor['allocs'], 0)} | {fmt(ns(lib) / ns(floor), 2)} |")
    floor_cycle, floor_subscribe = runs["BM_FloorSessionCycle"], runs["BM_FloorSubscribeCancel"]
    out.append(f"| session cycle against the floor's subscribe + cancel "
               f"| {fmt(ns(runs['BM_SessionCycle/prior_sessions:0']))} | | "
               f"{fmt(ns(floor_subscribe))} | | "
               f"{fmt(ns(runs['BM_SessionCycle/prior_sessions:0']) / ns(floor_subscribe), 2)} |")
    out.append(f"| the floor's own session cycle against its subscribe + cancel "
               f"| | | {fmt(ns(floor_cycle))} | | "
               f"{fmt(ns(floor_cycle) / ns(floor_subscribe), 2)} |")
    out.append("")
    out.append("| observers | sequence | layer ns | floor ns | layer / floor "
               "| Boost.Signals2 ns | / layer | libsigc++ ns | / layer |")
    out.append("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for observers, label, key in event_path_keys():
        layer, floor = runs.get(f"BM_Layer/{key}"), runs.get(f"BM_LayerFloor/{key}")
        if not layer or not floor:
            continue
        peers = []
        for name in ("BM_PeerSignals2", "BM_PeerSigc"):
            peer = runs.get(f"{name}/{key}")
            peers.append(f"{fmt(ns(peer))} | {fmt(ns(peer) / ns(layer), 2)}" if peer else "- | -")
        out.append(f"| {observers} | {label} | {fmt(ns(layer))} | {fmt(ns(floor))} "
                   f"| {fmt(ns(layer) / ns(floor), 2)} | {peers[0]} | {peers[1]} |")
    out.append("")
    out.append("| setQueue | items | ns per item | allocs per call |")
    out.append("|---|---:|---:|---:|")
    for name, label in (("BM_SetQueue", "song ids within the small-string buffer"),
                        ("BM_SetQueueLongIds", "song ids of 26+ characters")):
        for items in (10, 1000, 100000):
            run = runs.get(f"{name}/items:{items}")
            if run:
                out.append(f"| {label} | {items:,} | {fmt(run['time_per_item'] * 1e9, 2)} "
                           f"| {fmt(run['allocs'], 0)} |")
    print("\n".join(out))


if __name__ == "__main__":
    main()
