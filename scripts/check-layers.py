#!/usr/bin/env python3
"""Checks that every #include "..." of the libraries' sources and headers
follows the layer order declared below: a file may include headers of its own
unit and of units below it, never of a unit above it or of a peer of the same
rank. Tests, benchmarks, examples, fuzzers and the test helpers are not
checked.

A header's unit is the folder it lives in. Framework headers in an area folder
(vorn/include/vorn/<area>/...) belong to that area; the few at the top of
vorn/include/vorn/ are listed in VORN_HEADER_AREA or else
belong to the area whose src/<area>/ folder holds the source of the same
name.

Each framework area's object library (vorn/src/<area>/CMakeLists.txt) must
link only area targets below it, and every area whose headers it includes.

Exit status: 0 with a one-line summary when every include follows the order;
1 with one line per offending include (file:line: from-unit -> to-unit
"include") or area target link; 2 when a framework header cannot be given an
area (add it to VORN_HEADER_AREA).
"""

import argparse
import os
import re
import sys

# Units from the bottom up. A unit may include its own headers and those of
# any lower rank; units of one rank are peers and may not include each other.
RANKS = [
    ["common"],  # common/include: shared with the servers and both libraries
    ["md_message"],
    ["message-wrappers/quorvet"],
    # The framework's areas (vorn/src/<area>/, vorn/include/vorn/<area>/).
    ["vorn/rtcodes"],  # the record protocol's result codes (rt/vorn_RtErrno.h)
    ["vorn/log"],  # the logger's statement path: levels, records, statements
    ["vorn/sys"],
    ["vorn/text"],
    ["vorn/logwrite"],  # the logger's output: sinks, writer, file, debug filters
    ["vorn/bus"],
    ["vorn/proc"],
    ["vorn/logctl"],  # the logger's LOGGER_* settings and LOGGER.* commands
    ["vorn/loop"],
    ["vorn/http"],
    ["vorn/json"],
    ["vorn/config"],  # configuration files and their search path
    ["vorn/crypto"],  # legacy block ciphers, seeding of the random pool
    ["vorn/api"],  # clients of the platform's services
    ["vorn/service"],  # the service skeletons and their shared steps
    ["vorn/server"],  # the embedded HTTP server: route map, acceptor, connections
    ["vorn/rt"],  # the record protocol's core: wire, records, cache, maps
    ["vorn/rtclients"],  # the record protocol's clients: consumer, publishers
    ["zmq_utils", "encryption_wrapper", "dh_wrapper", "otp_authenticator"],
    ["toolkit/cpp"],
    ["toolkit/cpp_toolkit_c_wrapper"],
]

# Component folders, most specific first, with the folders their includes
# are searched in (besides the including file's own folder).
COMPONENTS = [
    ("common", ["common/include"]),
    ("md_message", ["md_message/include", "md_message/src"]),
    ("message-wrappers/quorvet", ["message-wrappers/quorvet/include", "message-wrappers/quorvet/src"]),
    ("vorn", ["vorn/include"]),
    ("zmq_utils", ["zmq_utils/include", "zmq_utils/src"]),
    ("encryption_wrapper", ["encryption_wrapper/include"]),
    ("dh_wrapper", ["dh_wrapper/include"]),
    ("otp_authenticator", ["otp_authenticator/include"]),
    ("toolkit/cpp_toolkit_c_wrapper", ["toolkit/cpp_toolkit_c_wrapper/include"]),
    ("toolkit/cpp", ["toolkit/cpp/include", "toolkit/cpp"]),
]

# Framework headers outside an area folder whose area is not that of a
# source of the same name.
VORN_HEADER_AREA = {
    # First-generation headers live together in gen1/; their sources stay in
    # the area of their second-generation counterparts.
    "gen1/vorn_HttpHeader.h": "http",
    # The result codes sit at the bottom (the loops' timer adapters return
    # them); the rest of the record protocol sits above the server.
    "rt/vorn_RtErrno.h": "rtcodes",
}

SKIP_DIRS = {"tests", "bench", "examples", "testing", "fuzz", "build", ".git"}
SOURCE_EXT = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


class AreaError(Exception):
    pass


class Checker:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.rank = {}
        for i, units in enumerate(RANKS):
            for u in units:
                self.rank[u] = i
        self.vorn_areas = [u.split("/", 1)[1] for units in RANKS for u in units if u.startswith("vorn/")]
        self.source_area = {}  # stem -> area, from vorn/src/<area>/<stem>.cpp
        src = os.path.join(self.root, "vorn", "src")
        if os.path.isdir(src):
            for area in sorted(os.listdir(src)):
                d = os.path.join(src, area)
                if os.path.isdir(d):
                    for f in os.listdir(d):
                        stem, ext = os.path.splitext(f)
                        if ext in SOURCE_EXT:
                            self.source_area.setdefault(stem, area)

    def rel(self, path):
        return os.path.relpath(path, self.root).replace(os.sep, "/")

    def component(self, rel):
        for name, _ in COMPONENTS:
            if rel == name or rel.startswith(name + "/"):
                return name
        return None

    def vorn_area(self, rel):
        """The area of a file under vorn/."""
        parts = rel.split("/")
        if parts[1] == "src":
            return parts[2]
        # vorn/include/vorn/...
        inner = parts[3:]
        if "/".join(inner) in VORN_HEADER_AREA:
            return VORN_HEADER_AREA["/".join(inner)]
        for p in inner[:-1]:
            if p in self.vorn_areas:
                return p
        key = "/".join(inner)
        if key in VORN_HEADER_AREA:
            return VORN_HEADER_AREA[key]
        if "private" not in inner and inner[-1] in VORN_HEADER_AREA:
            return VORN_HEADER_AREA[inner[-1]]
        stem = os.path.splitext(inner[-1])[0]
        if stem in self.source_area:
            return self.source_area[stem]
        raise AreaError(rel)

    def unit(self, rel):
        comp = self.component(rel)
        if comp == "vorn":
            return "vorn/" + self.vorn_area(rel)
        return comp

    def resolve(self, including, name):
        """The file an include names, or None (a system or generated header)."""
        comp = self.component(self.rel(including))
        dirs = [os.path.dirname(including)]
        for c, roots in COMPONENTS:
            if c == comp:
                dirs += [os.path.join(self.root, r) for r in roots]
        for c, roots in COMPONENTS:
            if c != comp:
                dirs += [os.path.join(self.root, r) for r in roots]
        for d in dirs:
            p = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(p):
                return p
        return None

    def files(self):
        for comp, _ in COMPONENTS:
            base = os.path.join(self.root, comp)
            if not os.path.isdir(base):
                continue
            for dirpath, dirnames, filenames in os.walk(base):
                dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
                rel_dir = self.rel(dirpath)
                if comp == "toolkit/cpp" and rel_dir.startswith("toolkit/cpp_toolkit_c_wrapper"):
                    continue
                for f in sorted(filenames):
                    if f.endswith(SOURCE_EXT):
                        path = os.path.join(dirpath, f)
                        if self.component(self.rel(path)) == comp:
                            yield path

    def run(self):
        offences, includes, files, unresolved = [], 0, 0, 0
        for path in self.files():
            files += 1
            rel = self.rel(path)
            from_unit = self.unit(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE_RE.match(line)
                    if not m:
                        continue
                    target = self.resolve(path, m.group(1))
                    if target is None:
                        unresolved += 1
                        continue
                    includes += 1
                    to_unit = self.unit(self.rel(target))
                    if to_unit == from_unit:
                        continue
                    if self.rank[to_unit] >= self.rank[from_unit]:
                        offences.append('%s:%d: %s -> %s "%s"' % (rel, lineno, from_unit, to_unit, m.group(1)))
        return offences, includes, files, unresolved

    def declared(self):
        """The area targets each vorn/src/<area>/CMakeLists.txt links, by area."""
        deps = {}
        src = os.path.join(self.root, "vorn", "src")
        for area in sorted(os.listdir(src)) if os.path.isdir(src) else []:
            cm = os.path.join(src, area, "CMakeLists.txt")
            if os.path.isfile(cm):
                with open(cm, encoding="utf-8") as f:
                    text = f.read()
                m = re.search(r"target_link_libraries\(\s*vorn_%s\b([^)]*)\)" % re.escape(area), text)
                deps[area] = re.findall(r"\bvorn_(\w+)", m.group(1)) if m else []
                deps[area] = [d for d in deps[area] if d != "headers"]
        return deps

    def check_targets(self, edges):
        """The area targets' declared links against the order and the includes."""
        offences = []
        deps = self.declared()
        for area in deps:
            if "vorn/" + area not in self.rank:
                offences.append("vorn/src/%s: area not in the layer order (RANKS)" % area)
        if offences:
            return offences

        def closure(area, seen):
            for d in deps.get(area, []):
                if d not in seen:
                    seen.add(d)
                    closure(d, seen)
            return seen

        for area, ds in sorted(deps.items()):
            cm = "vorn/src/%s/CMakeLists.txt" % area
            for d in ds:
                if "vorn/" + d not in self.rank or self.rank["vorn/" + d] >= self.rank["vorn/" + area]:
                    offences.append("%s: vorn_%s links vorn_%s, which is not below it" % (cm, area, d))
            reach = closure(area, set())
            for (a, b) in sorted(edges):
                if a == "vorn/" + area and b.startswith("vorn/") and b[5:] in deps and b[5:] not in reach:
                    offences.append("%s: vorn_%s includes %s but does not link vorn_%s" % (cm, area, b, b[5:]))
        return offences

    def graph(self):
        """Counts of includes between different units."""
        edges = {}
        for path in self.files():
            from_unit = self.unit(self.rel(path))
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE_RE.match(line)
                    target = self.resolve(path, m.group(1)) if m else None
                    if target is not None:
                        to_unit = self.unit(self.rel(target))
                        if to_unit != from_unit:
                            edges[(from_unit, to_unit)] = edges.get((from_unit, to_unit), 0) + 1
        return edges


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                    help="the source tree to check (default: this checkout)")
    ap.add_argument("--graph", action="store_true", help="print the include graph between units")
    args = ap.parse_args()
    checker = Checker(args.root)
    try:
        if args.graph:
            for (a, b), n in sorted(checker.graph().items(), key=lambda e: (checker.rank[e[0][0]], e[0])):
                print("%-30s -> %-30s %d" % (a, b, n))
            return 0
        offences, includes, files, unresolved = checker.run()
        offences += checker.check_targets(checker.graph())
    except AreaError as e:
        print("check-layers: no area for %s: add it to VORN_HEADER_AREA" % e, file=sys.stderr)
        return 2
    if offences:
        print("\n".join(offences))
        print("check-layers: %d offence(s) against the layer order" % len(offences), file=sys.stderr)
        return 1
    print("layers: %d includes in %d files follow the order of %d units (%d not in the tree)"
          % (includes, files, len(checker.rank), unresolved))
    return 0


if __name__ == "__main__":
    sys.exit(main())
