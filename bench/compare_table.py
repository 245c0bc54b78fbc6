#!/usr/bin/env python3
"""Runs the comparison benchmarks pinned to two cores and prints Markdown
tables of the project's paths against their peers: medians of the
repetitions, and the ratio project/peer (below 1: the project is faster).

    python3 bench/compare_table.py [--build build/release] [--cores 2,3] [--reps 5]
        [--only http_server] [--rss-drift 60] [--callbacks-e2e 4-7] [--e2e 2-7]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys


def run(binary, cores, reps, bench_filter=None, min_time=None, skip_errors=False):
    """Runs one Google Benchmark program; returns {run_name: [runs]}. With
    skip_errors a row that reports an error (a peer that is not installed) is
    left out with a note instead of ending the run."""
    # Repetitions interleaved in random order, so that a change in the
    # machine's load during the run falls on project and peer alike.
    cmd = ["taskset", "-c", cores, binary, "--benchmark_format=json",
           "--benchmark_repetitions=%d" % reps, "--benchmark_enable_random_interleaving=true"]
    if bench_filter:
        cmd.append("--benchmark_filter=" + bench_filter)
    if min_time:
        cmd.append("--benchmark_min_time=%s" % min_time)
    print("running: " + " ".join(cmd), file=sys.stderr, flush=True)
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b.get("error_occurred"):
            message = "%s: %s" % (b["run_name"], b.get("error_message"))
            if not skip_errors:
                sys.exit(message)
            print("skipped " + message, file=sys.stderr)
            continue
        runs.setdefault(b["run_name"], []).append(b)
    return runs


def median(runs, name, key="cpu_time"):
    """The median of `key` (a time in ns, or a counter) over the repetitions."""
    if name not in runs:
        return None
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    values = []
    for r in runs[name]:
        if key not in r:  # a counter the run did not report
            continue
        if key in ("cpu_time", "real_time"):
            values.append(r[key] * scale[r.get("time_unit", "ns")])
        else:
            values.append(r[key])
    return statistics.median(values) if values else None


def ns(v):
    return "n/a" if v is None else ("%.0f" % v if v >= 100 else "%.1f" % v)


def ratio(a, b):
    return "n/a" if a is None or not b else "%.2f" % (a / b)


def message_tables(runs):
    encodings = ["mInt", "IterMap", "MsgT"]
    pools = [("0", "process pools"), ("1", "own pools")]
    print("### Message: decode + read every field (CPU ns per message)\n")
    peers = ["memcpy", "protobuf", "flatbuffers", "Cap'n Proto"]
    print("| project path | ns | " + " | ".join("%s ns | ratio" % p for p in peers) + " |")
    print("|---|---:|" + "---:|---:|" * len(peers))
    for enc in encodings:
        for arg, label in pools:
            own = median(runs, "BM_MD_Decode<MD::%s>/own_pools:%s" % (enc, arg))
            peer_ns = [median(runs, "BM_Memcpy<MD::%s>" % enc), median(runs, "BM_Protobuf_Decode"),
                       median(runs, "BM_Flatbuffers_Decode"), median(runs, "BM_Capnp_Decode")]
            cells = ["%s | %s" % (ns(p), ratio(own, p)) for p in peer_ns]
            print("| %s createFromBytes, %s | %s | %s |" % (enc, label, ns(own), " | ".join(cells)))
    print("\n### Message: build from scratch + encode (CPU ns per message)\n")
    peers = ["protobuf", "flatbuffers", "Cap'n Proto"]
    print("| project path | ns | " + " | ".join("%s ns | ratio" % p for p in peers) + " |")
    print("|---|---:|" + "---:|---:|" * len(peers))
    for enc in encodings:
        for arg, label in pools:
            own = median(runs, "BM_MD_Build<MD::%s>/own_pools:%s" % (enc, arg))
            peer_ns = [median(runs, "BM_Protobuf_Build"), median(runs, "BM_Flatbuffers_Build"),
                       median(runs, "BM_Capnp_Build")]
            cells = ["%s | %s" % (ns(p), ratio(own, p)) for p in peer_ns]
            print("| %s build, %s | %s | %s |" % (enc, label, ns(own), " | ".join(cells)))
    print("\n### Message: heap allocations per message (operator new)\n")
    print("| path | decode + read | build + encode |")
    print("|---|---:|---:|")
    rows = [("%s, %s" % (enc, label), "BM_MD_Decode<MD::%s>/own_pools:%s" % (enc, arg),
             "BM_MD_Build<MD::%s>/own_pools:%s" % (enc, arg))
            for enc in encodings for arg, label in pools]
    rows += [(peer, "BM_%s_Decode" % key, "BM_%s_Build" % key)
             for peer, key in (("protobuf", "Protobuf"), ("flatbuffers", "Flatbuffers"),
                               ("Cap'n Proto", "Capnp"))]
    for label, decode, build in rows:
        cells = [median(runs, name, "allocs") for name in (decode, build)]
        print("| %s | %s |" % (label, " | ".join(
            "n/a" if c is None else "%.2f" % c for c in cells)))


def logger_tables(runs):
    loggers = [("Framework", "framework"), ("Spdlog", "spdlog async"), ("Fprintf", "fprintf")]
    print("\n### Logger: 500,000 statements/s for 1 s into a file (medians; worst run in brackets)\n")
    print("| threads | logger | statements/s reached | lines kept | lost % | drops reported "
          "| kept ratio framework/this |")
    # Drops: the framework's drop reports, spdlog's overrun count.
    print("|---:|---|---:|---:|---:|---:|---:|")
    for threads in (1, 4):
        base = "BM_Paced_%s/threads:%d/iterations:1/real_time"
        fw_kept = median(runs, base % ("Framework", threads), "kept")
        for key, label in loggers:
            name = base % (key, threads)
            if name not in runs:
                continue
            kept = median(runs, name, "kept")
            worst = min(r["kept"] for r in runs[name])
            worst_lost = max(r["lost_pct"] for r in runs[name])
            worst_dropped = max(r["dropped"] for r in runs[name])
            print("| %d | %s | %.0f | %.0f (%.0f) | %.2f (%.2f) | %.0f (%.0f) | %s |" % (
                threads, label, median(runs, name, "rate"), kept, worst,
                median(runs, name, "lost_pct"), worst_lost, median(runs, name, "dropped"),
                worst_dropped, ratio(fw_kept, kept)))
    pair_table("Logger: a statement's cost on the calling thread at full speed (CPU ns)",
               "threads", "framework", "spdlog async",
               [(t, median(runs, "BM_Caller_Framework/threads:%d" % t),
                 median(runs, "BM_Caller_Spdlog/threads:%d" % t)) for t in (1, 4)])


def base64_table(runs):
    pair_table("base64 decode, text without line breaks (CPU ns per call)",
               "input bytes", "vorn", "OpenSSL EVP_DecodeBlock",
               [(n, median(runs, "BM_Base64DecodeUnbroken/%d" % n),
                 median(runs, "BM_Base64DecodeOpenSSL/%d" % n)) for n in (64, 65536)])


def ticket_table(runs):
    pair_table("Signed-ticket verification: five ticket headers, key found first (CPU ns per ticket)",
               "verifier form", "vorn", "OpenSSL SHA-1 + DSA_verify",
               [(form, median(runs, "BM_TicketVerify" + name), median(runs, "BM_TicketOpenSSL"))
                for form, name in (("request headers", "Headers"), ("header map", "Map"))])


def http_server_tables(runs):
    servers = ("ours", "nginx", "floor")

    def cell(name, key, fmt):
        v = median(runs, name, key)
        return ("n/a", None) if v is None else (fmt % v, v)

    print("\n### HTTP server: keep-alive GET answered 200 \"OK\\n\", closed-loop client "
          "(server and client on one core each)\n")
    print("Requests/s: ratio ours/peer, above 1 is faster. p99 and server CPU per request: "
          "ratio ours/peer, below 1 is better.\n")
    print("| connections | figure | ours | nginx | ratio | floor | ratio |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    for conns in (1, 64, 1000):
        for key, label, fmt in (("items_per_second", "requests/s", "%.0f"),
                                ("p50_us", "p50 us", "%.1f"), ("p99_us", "p99 us", "%.1f"),
                                ("server_cpu_us", "server CPU us/request", "%.2f")):
            cells = [cell("BM_Load/%s/conns:%d/real_time" % (s, conns), key, fmt)
                     for s in servers]
            own = cells[0][1]
            print("| %d | %s | %s | %s | %s | %s | %s |" % (
                conns, label, cells[0][0], cells[1][0], ratio(own, cells[1][1]),
                cells[2][0], ratio(own, cells[2][1])))
    print("\n### HTTP service: the whole HttpService (log shipping off) against nginx, "
          "same client and cores\n")
    print("GET /ok: route with a loop handler; GET /_/status: the framework's route; GET /pool: "
          "route with a worker-pool handler. Ratios service/nginx as above.\n")
    paths = (("service", "/ok"), ("service_status", "/_/status"), ("service_pool", "/pool"))
    print("| connections | figure | nginx | " +
          " | ".join("%s | ratio" % path for _, path in paths) + " |")
    print("|---:|---|---:|" + "---:|---:|" * len(paths))
    for conns in (1, 64, 1000):
        for key, label, fmt in (("items_per_second", "requests/s", "%.0f"),
                                ("p50_us", "p50 us", "%.1f"), ("p99_us", "p99 us", "%.1f"),
                                ("server_cpu_us", "server CPU us/request", "%.2f"),
                                ("allocs_per_request", "allocations/request", "%.1f")):
            peer = cell("BM_Load/nginx/conns:%d/real_time" % conns, key, fmt)
            cells = [cell("BM_Load/%s/conns:%d/real_time" % (s, conns), key, fmt)
                     for s, _ in paths]
            print("| %d | %s | %s | %s |" % (conns, label, peer[0], " | ".join(
                "%s | %s" % (c[0], ratio(c[1], peer[1])) for c in cells)))
    auth = (("service_anon", "anonymous"), ("service_basic", "Basic"),
            ("service_ticket", "ticket"))
    if any("BM_Load/%s/conns:1/real_time" % s in runs for s, _ in auth):
        print("\n### HTTP service: caller authentication, the same route anonymous, with Basic "
              "credentials and with a signed ticket\n")
        print("Ratios route/anonymous route. The ticket's floor is one signature check "
              "(ticket_bench).\n")
        print("| connections | figure | anonymous | Basic | ratio | ticket | ratio |")
        print("|---:|---|---:|---:|---:|---:|---:|")
        for conns in (1, 64):
            for key, label, fmt in (("items_per_second", "requests/s", "%.0f"),
                                    ("p99_us", "p99 us", "%.1f"),
                                    ("server_cpu_us", "server CPU us/request", "%.2f")):
                cells = [cell("BM_Load/%s/conns:%d/real_time" % (s, conns), key, fmt)
                         for s, _ in auth]
                print("| %d | %s | %s | %s | %s | %s | %s |" % (
                    conns, label, cells[0][0], cells[1][0], ratio(cells[1][1], cells[0][1]),
                    cells[2][0], ratio(cells[2][1], cells[0][1])))
    name = "BM_ServiceMemory/iterations:1/repeats:1"
    if name in runs:
        print("\n### HTTP service: memory over 1,000,000 requests at 64 connections after "
              "warm-up\n")
        print("| RSS first KiB | RSS peak KiB | drift % | heap bytes/request | contexts left |")
        print("|---:|---:|---:|---:|---:|")
        print("| %s | %s | %s | %s | %s |" % (
            cell(name, "rss_first_kib", "%.0f")[0], cell(name, "rss_peak_kib", "%.0f")[0],
            cell(name, "drift_pct", "%.2f")[0], cell(name, "heap_bytes_per_request", "%.3f")[0],
            cell(name, "contexts_left", "%.0f")[0]))
    servers = servers + ("service",)
    print("\n### HTTP server: memory of idle keep-alive connections (server process RSS growth "
          "per connection, target <= 2 KiB)\n")
    print("| server | KiB per connection, 1,000 | KiB per connection, 10,000 | RSS before, KiB |")
    print("|---|---:|---:|---:|")
    for s in servers:
        names = ["BM_IdleRss/%s/conns:%d/iterations:1" % (s, n) for n in (1000, 10000)]
        print("| %s | %s | %s | %s |" % (s, cell(names[0], "kib_per_conn", "%.2f")[0],
                                         cell(names[1], "kib_per_conn", "%.2f")[0],
                                         cell(names[0], "base_kib", "%.0f")[0]))
    drift = ["BM_RssDrift/%s/iterations:1/repeats:1" % s for s in servers]
    if any(name in runs for name in drift):
        print("\n### HTTP server: RSS over a run at 64 connections after warm-up (--rss-drift)\n")
        print("| server | first KiB | peak KiB | last KiB | drift % |")
        print("|---|---:|---:|---:|---:|")
        for s, name in zip(servers, drift):
            print("| %s | %s | %s | %s | %s |" % (
                s, cell(name, "rss_first_kib", "%.0f")[0], cell(name, "rss_peak_kib", "%.0f")[0],
                cell(name, "rss_last_kib", "%.0f")[0], cell(name, "drift_pct", "%.2f")[0]))


def rt_wire_table(runs):
    """The framing engine against raw framing on zlib: frame-stream bytes per
    second (ratio engine/raw, above 1 faster), the body codec, the buffers."""
    print("\n### Record protocol: reading chunks and frames (MB/s of frame stream)\n")
    print("| stream | engine MB/s | raw framing MB/s | ratio | target "
          "| raw framing + body decode MB/s | ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    def mb(v):
        return "n/a" if v is None else "%.0f" % (v / 1e6)

    for kind, target in (("Compressed", "0.85"), ("Plain", "0.5")):
        own = median(runs, "BM_Engine_%s" % kind, "bytes_per_second")
        peer = median(runs, "BM_Raw_%s" % kind, "bytes_per_second")
        decoding = median(runs, "BM_RawDecode_%s" % kind, "bytes_per_second")
        print("| %s | %s | %s | %s | >= %s | %s | %s |" % (
            kind.lower(), mb(own), mb(peer), ratio(own, peer), target, mb(decoding),
            ratio(own, decoding)))
    print("\n| body codec (20 fields) | ns |")
    print("|---|---:|")
    for name in ("Deserialize", "Serialize"):
        print("| %s | %s |" % (name.lower(), ns(median(runs, "BM_Body_%s" % name))))
    name = "BM_Engine_Buffers_1GiB/iterations:1"
    buffers = median(runs, name, "max_buffers_kib")
    cap = median(runs, name, "frame_cap_kib")
    print("\nReader buffers over 1 GiB: at most %s KiB against a frame cap of %s KiB "
          "(bound: twice the cap)." % ("n/a" if buffers is None else "%.0f" % buffers,
                                       "n/a" if cap is None else "%.0f" % cap))


def rt_cache_table(runs):
    """The record cache's lookup against a locked unordered_map, the 5-field
    apply beside it, and the resident memory per record against its bound."""
    print("\n### Record cache: 20 fields, 8-byte keys, random order (CPU ns per lookup)\n")
    print("| records | operation | vorn ns | unordered_map::find + mutex ns | ratio | target |")
    print("|---:|---|---:|---:|---:|---:|")
    for records in (1000, 100000, 1000000):
        peer = median(runs, "BM_UnorderedMap_FindLocked/%d" % records)
        for label, name, target in (
                ("m_find into a kept handle", "BM_FidCache_FindKept", "<= 1.3"),
                ("m_find (read-only) + delete handle", "BM_FidCache_Find", ""),
                ("m_find (modifiable) + delete handle", "BM_FidCache_FindModifiable", "")):
            own = median(runs, "%s/%d" % (name, records))
            print("| {:,} | %s | %s | %s | %s | %s |".format(records)
                  % (label, ns(own), ns(peer), ratio(own, peer), target))
    print("\n100,000 records:\n")
    print("| operation | vorn ns |")
    print("|---|---:|")
    print("| apply, 5-field update | %s |" % ns(median(runs, "BM_FidCache_Apply5")))
    name = "BM_FidCache_MemoryPerRecord/iterations:1"
    cells = [median(runs, name, key) for key in ("rss_per_record", "kv_bytes_per_record",
                                                 "bound_per_record", "map_rss_per_record")]
    print("\n| resident bytes per record | key + value bytes | bound (1.5 x + 128) "
          "| unordered_map<string, vector<string>> |")
    print("|---:|---:|---:|---:|")
    print("| %s | %s | %s | %s |" % tuple(ns(c) for c in cells))


def rt_consumer_table(runs):
    """The consumer connection from the socket into its message queue against
    a raw blocking reader of the same stream (frames/s, ratio above 1 faster),
    with the connection's write-to-queue latency; then the consumer's dispatch
    with caching on and off against the raw reader decoding every frame."""
    print("\n### Record consumer connection: socket to message queue, 20-field update frames "
          "in 2047-byte chunks (frames/s)\n")
    print("| stream | connection frames/s | raw reader frames/s | ratio | target "
          "| p50 us | p99 us |")
    print("|---|---:|---:|---:|---:|---:|---:|")

    def fps(v):
        return "n/a" if v is None else "%.0f" % v

    for kind in ("Plain", "Deflate"):
        own = median(runs, "BM_Consumer/%s/real_time" % kind, "items_per_second")
        peer = median(runs, "BM_Raw/%s/real_time" % kind, "items_per_second")
        p50 = median(runs, "BM_Consumer/%s/real_time" % kind, "p50_us")
        p99 = median(runs, "BM_Consumer/%s/real_time" % kind, "p99_us")
        print("| %s | %s | %s | %s | >= 0.7 | %s | %s |" % (
            kind.lower(), fps(own), fps(peer), ratio(own, peer),
            "n/a" if p50 is None else "%.0f" % p50, "n/a" if p99 is None else "%.0f" % p99))

    print("\n### Record consumer dispatch: 1,000 subscriptions, 20-field updates round-robin, "
          "taken by dispatch into a callback reading one field (updates/s)\n")
    print("| caching | dispatch updates/s | raw reader + deserialize frames/s | ratio | target |")
    print("|---|---:|---:|---:|---:|")
    peer = median(runs, "BM_RawDeserialize/real_time", "items_per_second")
    for label, kind, target in (("on", "CachingOn", ">= 0.5"), ("off", "CachingOff", "reported")):
        own = median(runs, "BM_Dispatch/%s/real_time" % kind, "items_per_second")
        print("| %s | %s | %s | %s | %s |" % (label, fps(own), fps(peer), ratio(own, peer), target))


def rt_publisher_table(runs):
    """Both publishers against one write(2) per update of the same chunked
    frames (the update's 100 frames joined): updates of 100 frames per second
    (ratio project/peer, above 1 faster) and socket writes per update; one
    write(2) per frame beside, for what sending each frame by itself costs."""
    print("\n### Record publisher: one 20-field update to 100 watchers into a draining "
          "loopback router (updates/s)\n")
    print("| path | updates/s | sends/update | one write(2) per update, updates/s "
          "| ratio | target |")
    print("|---|---:|---:|---:|---:|---:|")
    peer = median(runs, "BM_RawWrite_OneWritePerUpdate/real_time", "items_per_second")
    rows = [("first generation: send_update", "BM_Publisher_SendUpdate100Watchers/real_time",
             ">= 0.5")]
    # The second generation's send_message on the same 100 tags, when built.
    rows += [("second generation: send_message x 100", name, ">= 0.8") for name in sorted(runs)
             if name.startswith("BM_Publisher2_SendMessage")]
    rows += [("peer: one write(2) per update", "BM_RawWrite_OneWritePerUpdate/real_time", ""),
             ("one write(2) per frame", "BM_RawWrite_OneWritePerFrame/real_time", "")]
    for label, name, target in rows:
        own = median(runs, name, "items_per_second")
        sends = median(runs, name, "sends_per_update")
        print("| %s | %s | %s | %s | %s | %s |" % (
            label, "n/a" if own is None else "%.0f" % own,
            "n/a" if sends is None else "%.1f" % sends,
            "n/a" if peer is None else "%.0f" % peer, ratio(own, peer), target))


def timer_table(runs):
    """The timer manager against std::multimap and an indexed binary heap:
    add+remove and fire, ns per timer, at 10 to 10,000 armed timers."""
    def per_item(name):
        rate = median(runs, name, "items_per_second")
        return None if not rate else 1e9 / rate

    for op, what in (("AddRemove", "add+remove"), ("Fire", "dispatch per fired timer")):
        print("\n### Timer list: %s (CPU ns per timer)\n" % what)
        print("| armed | TimerManager ns | std::multimap ns | binary heap ns "
              "| ratio to multimap | target | ratio to heap |")
        print("|---:|---:|---:|---:|---:|---:|---:|")
        for n in (10, 100, 1000, 10000):
            own, mm, heap = (per_item("BM_%s_%s/%d" % (who, op, n))
                             for who in ("TimerManager", "Multimap", "Heap"))
            print("| %d | %s | %s | %s | %s | %s | %s |" % (
                n, ns(own), ns(mm), ns(heap), ratio(own, mm), "<= 2" if n == 10000 else "",
                ratio(own, heap)))


def collector_table(runs):
    """The collector's routing lookup against the prefix scan it replaced."""
    print("\n### Collector: the callback of a topic among N registered prefixes "
          "(CPU ns per lookup)\n")
    print("| prefixes | lookup ns | scan under a mutex ns | ratio |")
    print("|---:|---:|---:|---:|")
    for n in (10, 1000, 10000):
        name = "BM_Collector_Lookup/prefixes:%d/iterations:%d" % (n, 1 << 21)
        own = median(runs, name)
        peer = median(runs, "BM_LinearScan_Lookup/prefixes:%d" % n)
        registered = median(runs, name, "registered")
        label = "%d" % n if registered in (None, n) else "%d (%.0f fit)" % (n, registered)
        print("| %s | %s | %s | %s |" % (label, ns(own), ns(peer), ratio(own, peer)))


def callbacks_e2e_table(build, cores, reps, seconds=2):
    """feed_e2e_bench with 10 and with 10,000 registered callbacks (one
    receives every update), at 100,000 updates/s through ZQConsumer_dispatch
    (a wait on every callback's descriptor) and through the one callback's own
    descriptor and ZQConsumer_dispatch_fd, and at full rate through the
    latter: the delivered rate, medians of the repetitions."""
    binary = os.path.join(build, "bench", "feed_e2e_bench")
    if not os.path.exists(binary):
        print("skipped (not built): " + binary, file=sys.stderr)
        return
    configs = [("100000", "0"), ("100000", "1"), ("0", "1")]
    rows = {}
    fitted = {}
    for _ in range(reps):
        for rate, own_fd in configs:
            for callbacks in (10, 10000):
                cmd = ["taskset", "-c", cores, binary, "--seconds", str(seconds), "--rate", rate,
                       "--callbacks", str(callbacks), "--own-fd", own_fd]
                print("running: " + " ".join(cmd), file=sys.stderr, flush=True)
                out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True).stdout
                key = (rate, own_fd, callbacks)
                for line in out.splitlines():
                    if line.startswith("| peer -> consumer"):
                        cells = [c.strip() for c in line.strip("|").split("|")]
                        rows.setdefault(key, []).append(
                            (float(cells[3]), float(cells[5]), float(cells[6])))
                    if "callbacks registered" in line:
                        fitted[key] = line.split("; ")[-1].split(" ")[0]
    print("\n### Delivered rate with 10 and with 10,000 registered callbacks "
          "(feed_e2e_bench, 1,000 instruments, 1 worker, cores %s)\n" % cores)
    print("| peer rate | application waits on | callbacks (registered) | msgs/s | p50 us "
          "| p99 us | / 10 callbacks |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for rate, own_fd in configs:
        base = None
        for callbacks in (10, 10000):
            runs = rows.get((rate, own_fd, callbacks), [])
            if not runs:
                continue
            delivered = statistics.median(r[0] for r in runs)
            base = delivered if base is None else base
            print("| %s | %s | %d (%s) | %.0f | %.1f | %.1f | %.2f |" % (
                "full" if rate == "0" else rate,
                "its callback's descriptor, dispatch_fd" if own_fd == "1"
                else "ZQConsumer_dispatch (every descriptor)",
                callbacks, fitted.get((rate, own_fd, callbacks), "?"), delivered,
                statistics.median(r[1] for r in runs), statistics.median(r[2] for r in runs),
                delivered / base if base else 0))


def e2e_targets_table(build, cores, reps, seconds=3):
    """feed_e2e_bench against raw ZeroMQ in the same run: full rate with 1
    and 4 workers, and 100,000 and 1,000 updates/s with the notify queues'
    defaults and with their limits at 1 message / 1 ms; the rate, the CPU per
    message (the consumer's threads; raw ZeroMQ's receiving thread and I/O
    thread) and p50/p99 latency, medians of the repetitions."""
    binary = os.path.join(build, "bench", "feed_e2e_bench")
    if not os.path.exists(binary):
        print("skipped (not built): " + binary, file=sys.stderr)
        return
    low = ["--notify-messages", "1", "--notify-ms", "1"]
    configs = [
        ("full rate, 1 worker", ["--workers", "1"], "msgs/s >= 0.8 of raw"),
        ("full rate, 4 workers", ["--workers", "4"], "msgs/s >= 1.5 x 1 worker"),
        ("100000/s, defaults", ["--rate", "100000"], "CPU <= 3 x raw"),
        ("100000/s, notify 1 msg / 1 ms", ["--rate", "100000"] + low,
         "CPU <= 3 x raw, p99 <= 5 x raw"),
        ("1000/s, defaults", ["--rate", "1000"], "reported"),
        ("1000/s, notify 1 msg / 1 ms", ["--rate", "1000"] + low, "reported"),
    ]
    runs = {}
    for _ in range(reps):
        for label, extra, _target in configs:
            cmd = ["taskset", "-c", cores, binary, "--seconds", str(seconds)] + extra
            print("running: " + " ".join(cmd), file=sys.stderr, flush=True)
            out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True).stdout
            for line in out.splitlines():
                if line.startswith("e2e: "):
                    figures = dict(item.split("=") for item in line[5:].split())
                    runs.setdefault(label, []).append(
                        {k: float(v) for k, v in figures.items()})

    def med(label, key):
        values = [r[key] for r in runs.get(label, []) if key in r]
        return statistics.median(values) if values else None

    def cell(v, fmt):
        return "n/a" if v is None else fmt % v

    print("\n### Consumer against raw ZeroMQ end to end (feed_e2e_bench, 1,000 instruments, "
          "cores %s, medians of %d)\n" % (cores, reps))
    print("CPU: every consumer thread over the measured window, per delivered message; raw "
          "ZeroMQ: its receiving thread and its context's I/O thread. Ratios consumer/raw.\n")
    print("| run | msgs/s | raw msgs/s | ratio | CPU us/msg | raw CPU us/msg | ratio "
          "| p50 us | raw p50 us | p99 us | raw p99 us | p99 ratio | target |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for label, _extra, target in configs:
        if label not in runs:
            continue
        m = {key: med(label, key) for key in ("msgs", "raw_msgs", "cpu_us", "raw_cpu_us",
                                              "p50_us", "raw_p50_us", "p99_us", "raw_p99_us")}
        if label == "full rate, 4 workers":
            target += " (%s)" % ratio(m["msgs"], med("full rate, 1 worker", "msgs"))
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            label, cell(m["msgs"], "%.0f"), cell(m["raw_msgs"], "%.0f"),
            ratio(m["msgs"], m["raw_msgs"]), cell(m["cpu_us"], "%.2f"),
            cell(m["raw_cpu_us"], "%.2f"), ratio(m["cpu_us"], m["raw_cpu_us"]),
            cell(m["p50_us"], "%.0f"), cell(m["raw_p50_us"], "%.0f"), cell(m["p99_us"], "%.0f"),
            cell(m["raw_p99_us"], "%.0f"), ratio(m["p99_us"], m["raw_p99_us"]), target))
    # At a set rate every message wakes raw ZeroMQ's receiving thread, which
    # costs it more per message than at full rate, where it reads in bursts.
    full_raw = med("full rate, 1 worker", "raw_cpu_us")
    if full_raw:
        print("\nRaw ZeroMQ's receiving side at full rate: %.2f us per message; the consumer's "
              "CPU at 100000/s against it: %s (defaults), %s (notify 1 msg / 1 ms)." % (
                  full_raw, ratio(med("100000/s, defaults", "cpu_us"), full_raw),
                  ratio(med("100000/s, notify 1 msg / 1 ms", "cpu_us"), full_raw)))
    print("\nThe notify time limit takes any value (0 announces a batch at once); the bench "
          "keeps the default for 0, so 1 ms is the lowest it sets.")


def pair_table(title, key, own_label, peer_label, rows):
    """A table of (key, project ns, peer ns) rows with their ratio."""
    print("\n### %s\n" % title)
    print("| %s | %s ns | %s ns | ratio |" % (key, own_label, peer_label))
    print("|---:|---:|---:|---:|")
    for k, own, peer in rows:
        print("| %s | %s | %s | %s |" % (k, ns(own), ns(peer), ratio(own, peer)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build/release"))
    ap.add_argument("--cores", default="2,3", help="two cores for taskset -c")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--min-time", help="--benchmark_min_time for the timed benchmarks")
    ap.add_argument("--only", help="run only the programs whose path contains this text")
    ap.add_argument("--filter", metavar="REGEX",
                    help="--benchmark_filter for the programs run (their rows that do not match "
                         "print n/a), e.g. --only http_server --filter BM_IdleRss")
    ap.add_argument("--rss-drift", type=float, metavar="SECONDS",
                    help="also the HTTP servers' RSS drift over a run this long (never in CI)")
    ap.add_argument("--callbacks-e2e", metavar="CORES",
                    help="also feed_e2e_bench with 10 and 10,000 callbacks, pinned to these cores")
    ap.add_argument("--e2e", metavar="CORES",
                    help="also feed_e2e_bench against raw ZeroMQ (rates, CPU per message, "
                         "latency), pinned to these cores")
    args = ap.parse_args()
    if args.rss_drift:
        os.environ["QV_BENCH_RSS_DRIFT"] = str(args.rss_drift)

    bench = os.path.join(args.build, "bench")
    programs = [
        (os.path.join(bench, "compare", "message_compare_bench"), None, message_tables),
        (os.path.join(bench, "compare", "logger_compare_bench"), None, logger_tables),
        (os.path.join(bench, "codec_bench"), "Base64Decode(Unbroken|OpenSSL)", base64_table),
        (os.path.join(bench, "ticket_bench"), None, ticket_table),
        # Rows of a server that cannot start (nginx not installed) are left out.
        (os.path.join(bench, "http_server_bench"), None, http_server_tables),
        (os.path.join(bench, "rt_wire_bench"), None, rt_wire_table),
        (os.path.join(bench, "rt_cache_bench"), None, rt_cache_table),
        (os.path.join(bench, "rt_consumer_bench"), None, rt_consumer_table),
        (os.path.join(bench, "rt_publisher_bench"), None, rt_publisher_table),
        (os.path.join(bench, "timer_bench"), None, timer_table),
        (os.path.join(bench, "collector_bench"), None, collector_table),
    ]
    results = []
    for binary, bench_filter, table in programs:
        if args.only and args.only not in binary:
            continue
        if not os.path.exists(binary):
            print("skipped (not built): " + binary, file=sys.stderr)
            continue
        results.append((table, run(binary, args.cores, args.reps, args.filter or bench_filter,
                                   args.min_time,
                                   skip_errors=table is http_server_tables)))
    if results:
        print("Pinned to cores %s, medians of %d repetitions; ratio = project / peer.\n"
              % (args.cores, args.reps))
    for table, runs in results:
        table(runs)
    if args.callbacks_e2e:
        callbacks_e2e_table(args.build, args.callbacks_e2e, args.reps)
    if args.e2e:
        e2e_targets_table(args.build, args.e2e, args.reps)


if __name__ == "__main__":
    main()
