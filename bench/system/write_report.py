#!/usr/bin/env python3
"""Writes docs/benchmarks.md (to standard output) from one run's results.

Usage: write_report.py RESULTS_DIR

RESULTS_DIR holds the micro benchmarks' Google Benchmark JSON files
(<program>.json) and the system benchmark's system.md. Every operation is
shown beside its limit, the same work done the plainest way, measured in the
same program run.
"""
import json
import os
import platform
import subprocess
import sys

# program -> sections of (operation, limit) benchmark name pairs; a pair's
# names may end in "/<arg>", matched per argument.
PAIRS = {
    "link_bench": ("Peer link: sealing, opening and the handshake", [
        ("BM_Seal", "BM_BareGcmSeal"),
        ("BM_Open", "BM_BareGcmOpen"),
        ("BM_Handshake", "BM_BareX25519Pair"),
        ("BM_HandshakeOverSockets", "BM_BareX25519Pair"),
        ("BM_DebugLine", None),
    ]),
    "codec_bench": ("Byte forms of the sync model", [
        ("BM_DeltaEncode", "BM_DeltaCopy"),
        ("BM_DeltaDecode", "BM_DeltaCopy"),
        ("BM_ResponseEncode", "BM_ResponseCopy"),
        ("BM_ResponseDecode", "BM_ResponseCopy"),
        ("BM_IncrementalEncode", "BM_IncrementalCopy"),
        ("BM_IncrementalDecode", "BM_IncrementalCopy"),
        ("BM_DebugLine", None),
    ]),
    "payload_indexer_bench": ("Payload indexer, 10 MiB body of about 200,000 lines", [
        ("BM_Index", "BM_MemchrScan"),
        ("BM_Diff", "BM_MemchrScan"),
        ("BM_Apply", "BM_CopyItems"),
        ("BM_Rehydrate", "BM_MemchrScan"),
    ]),
    "murkdb_bench": ("Record store, 100,000 records of 80 bytes", [
        ("BM_Save", "BM_BareWrite"),
        ("BM_Save", "BM_BareWriteDurable"),
        ("BM_Load", "BM_BareRead"),
    ]),
}

LIMIT_NOTES = {
    "BM_BareGcmSeal": "bare EVP AES-256-GCM, same size",
    "BM_BareGcmOpen": "bare EVP AES-256-GCM, same size",
    "BM_BareX25519Pair": "two bare X25519 derivations",
    "BM_DeltaCopy": "memcpy of the same bytes",
    "BM_ResponseCopy": "memcpy of the same bytes",
    "BM_IncrementalCopy": "memcpy of the same bytes",
    "BM_MemchrScan": "memchr line scan of the body",
    "BM_CopyItems": "copying the item map",
    "BM_BareWrite": "one write() of the same bytes",
    "BM_BareWriteDurable": "one write() + fsync, rename, dir fsync",
    "BM_BareRead": "one read() of the same bytes",
}

ORDER = ["link_bench", "codec_bench", "payload_indexer_bench", "murkdb_bench"]
UNIT_NS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def nanos(run):
    return run["real_time"] * UNIT_NS[run.get("time_unit", "ns")]


def duration(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def throughput(run):
    rate = run.get("bytes_per_second")
    if not rate:
        return "–"
    for unit, scale in (("GB/s", 1e9), ("MB/s", 1e6), ("kB/s", 1e3)):
        if rate >= scale:
            return f"{rate / scale:.3g} {unit}"
    return f"{rate:.3g} B/s"


def split(name):
    """The benchmark and its argument; options Google Benchmark appends to
    names (real_time, min_time:2.000) are dropped."""
    base, *rest = name.split("/")
    args = [part for part in rest if part != "real_time" and ":" not in part]
    return base, "/".join(args)


def load(results, program):
    path = os.path.join(results, program + ".json")
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for run in data["benchmarks"]:
        if run.get("run_type", "iteration") == "iteration" and not run.get("error_occurred"):
            base, arg = split(run["name"])
            runs[f"{base}/{arg}" if arg else base] = run
    return data["context"], runs


def section(program, runs):
    title, pairs = PAIRS[program]
    lines = [f"### {title}", "",
             "| operation | time | throughput | limit | limit time | × limit |",
             "|---|--:|--:|---|--:|--:|"]
    for op, limit in pairs:
        for name, run in runs.items():
            base, arg = split(name)
            if base != op:
                continue
            shown = name.removeprefix("BM_")
            if "wire_bytes" in run:
                shown += f" ({int(run['wire_bytes']):,} bytes)"
            if limit is None:
                lines.append(f"| {shown} | {duration(nanos(run))} | – | (the fixed cost of one "
                             f"debug line) | – | – |")
                continue
            limit_name = limit + (f"/{arg}" if arg else "")
            limit_run = runs.get(limit_name)
            if limit_run is None:
                continue
            ratio = nanos(run) / nanos(limit_run)
            shown_ratio = f"{ratio:,.0f}" if ratio >= 100 else f"{ratio:.3g}"
            lines.append(f"| {shown} | {duration(nanos(run))} | {throughput(run)} | "
                         f"{LIMIT_NOTES[limit]} | {duration(nanos(limit_run))} | {shown_ratio} |")
    lines.append("")
    return "\n".join(lines)


def command_output(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True, timeout=10)
        return (out.stdout + out.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.SubprocessError):
        return "?"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def main():
    results = sys.argv[1]
    context = None
    micro = []
    for program in ORDER:
        context, runs = load(results, program)
        micro.append(section(program, runs))
    with open(os.path.join(results, "system.md")) as f:
        system = f.read()

    print("# Benchmarks")
    print()
    print("Written by `sudo scripts/bench.sh`, which builds the benchmark programs in "
          "`build-bench/` (Release), runs every micro benchmark and the system benchmark, and "
          "writes this page and `benchmarks.png`. Every figure below comes from that one run; "
          "every operation stands beside its limit, the same work done the plainest way, "
          "measured by the same program in the same run.")
    print()
    print(f"Run of {context['date']} on {cpu_model()}, {context['num_cpus']} CPUs, "
          f"Linux {platform.release()}; programs built Release; Google Benchmark library "
          f"{context.get('library_build_type', '?')} build (the distribution's package: the "
          f"timed loops themselves are compiled into the programs). "
          f"Origin: {command_output(['nginx', '-v'])}; "
          f"{command_output(['curl', '--version']).split(' (')[0]}; "
          f"{command_output(['zstd', '--version']).strip('* ')}; "
          f"{command_output(['brotli', '--version'])}; "
          f"{command_output(['xdelta3', '-V']).split(',')[0]}.")
    print()
    print("## Micro benchmarks")
    print()
    print("Times are wall-clock per operation (Google Benchmark's real time). Every encode, "
          "decode, seal and open of the system writes one or two debug lines (to standard "
          "output and `VESKCore.log`); for small forms those lines are most of the cost, and "
          "the DebugLine rows give that fixed cost. The limits write no log lines.")
    print()
    print("\n".join(micro))
    print("## System benchmark")
    print()
    print("![Bytes per reply and latency](benchmarks.png)")
    print()
    print(
        "Test bed: a serving node (VESKCore, an nginx origin and a dnsmasq resolver for "
        "`origin.test`) and two requesting nodes, each in a network namespace of its own, joined "
        "by a bridge. For each page size and edit, one requesting node fetches the page, the "
        "origin's file is edited, and the node fetches it again: **relay reply** is the frame "
        "the serving node sent for that second request (frame prefix 4 + nonce 12 + tag 16 + "
        "type byte 1 + body), read from its \"Reply for StateID=…, B bytes on the wire\" log "
        "line. **Full reply** is what the other requesting node, which holds nothing, got for "
        "the same edited page. **Format floor** is the smallest reply the link's formats have "
        "for that change: a no-change notice when nothing changed, otherwise the smaller of a "
        "full reply and an incremental reply carrying exactly the changed lines. "
        "gzip and brotli compress the new page alone; zstd and xdelta3 encode it against the "
        "old one. **304 exchange** is a conditional GET (If-Modified-Since) from the requesting "
        "node's namespace that nginx answers 304, request and response headers as curl counts "
        "them. **Link exchange** is everything the relay puts on the link for the request: "
        "both 38-byte handshake messages, the request delta's frame and the reply. None of the "
        "figures counts TCP/IP headers.")
    print()
    print(system)


if __name__ == "__main__":
    main()
