#!/usr/bin/env python3
"""Checks that every #include of the libraries' sources and headers, quoted
or in angle brackets, follows the layer order: a file may include headers of
its own unit and of the units it may use, never of a unit above it or of a
peer. Tests, benchmarks, examples, fuzzers and the test helpers are not
checked; an include that names no file of the tree (a system or generated
header) is not either.

The framework's areas (vorn/src/<area>/, vorn/include/vorn/<area>/) form a
graph declared once, in the CMake lists: each area's library names the areas
it uses on its target_link_libraries line (vorn/src/<area>/CMakeLists.txt;
header-only areas in vorn/CMakeLists.txt). An area may include the headers of
every area it reaches through that graph, which must have no cycle. The other
units follow RANKS below, and the consumer's folders (toolkit/cpp/<folder>/
with include/private/<folder>/) follow TOOLKIT_FOLDERS.

A header's unit is the folder it lives in. Framework headers in an area folder
(vorn/include/vorn/<area>/..., private ones in <area>/internal/) belong to
that area; the few outside one are listed in VORN_HEADER_AREA or else belong
to the area whose src/<area>/ folder holds the source of the same name.

With --graph it prints the declared area graph as a table instead (the one
docs/architecture.md shows between its "area-graph" markers, which the check
compares with it).

Exit status: 0 with a one-line summary when every include follows the order;
1 with one line per offending include (file:line: from-unit -> to-unit
"include") or declaration; 2 when a header cannot be given a unit (add it to
VORN_HEADER_AREA or TOOLKIT_HEADER_FOLDER).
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
    # The framework: its areas' graph is declared in the CMake lists.
    ["vorn"],
    ["zmq_utils", "encryption_wrapper", "dh_wrapper", "otp_authenticator"],
    # The consumer, by folder in TOOLKIT_FOLDERS order.
    ["toolkit/cpp"],
    ["toolkit/cpp_toolkit_c_wrapper"],
]

# The consumer's folders from the bottom up; each may include its own headers
# and those of the folders below it.
TOOLKIT_FOLDERS = [
    "include",  # the public headers (include/*.h): the API every folder uses
    "messages",  # the feed's wire messages
    "values",  # Error, Event, LogMessage and their records, ResultMap
    "timers",  # the toolkit timer thread
    "delivery",  # the data road to the application's callbacks
    "engine",  # commands, command and event threads, heartbeat, settings
    "session",  # connection state, handshake, TCP client
    "channels",  # the channel threads
    "subscriptions",  # subscription book and handlers, server messages
    "consumer",  # the consumer object, session handlers, recovery
]

# Consumer headers in include/private/ outside a folder, and their folder.
TOOLKIT_HEADER_FOLDER = {}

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

# Between these lines docs/architecture.md shows the output of --graph.
DOC = "docs/architecture.md"
DOC_BEGIN = "<!-- area-graph: scripts/check-layers.py --graph -->"
DOC_END = "<!-- /area-graph -->"

SKIP_DIRS = {"tests", "bench", "examples", "testing", "fuzz", "build", ".git"}
SOURCE_EXT = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+("([^"]+)"|<([^>]+)>)')
AREA_LIB_RE = re.compile(r"\badd_library\(\s*vorn_(\w+)\s+(OBJECT|INTERFACE)\b")
AREA_LINK_RE = re.compile(r"\btarget_link_libraries\(\s*vorn_(\w+)\b([^)]*)\)")
OBJECT_LIBS_RE = re.compile(r"\bset\(\s*VORN_OBJECT_LIBS\b([^)]*)\)")


class AreaError(Exception):
    pass


def cmake_code(path):
    """A CMake file's text without its comments."""
    with open(path, encoding="utf-8") as f:
        return "".join(re.sub(r"#.*", "", line) for line in f)


class AreaGraph:
    """The framework's areas and the areas each uses, as the CMake lists
    declare them."""

    def __init__(self, root):
        self.root = root
        self.where = {}  # area -> the CMake file that declares it
        self.kind = {}  # area -> OBJECT or INTERFACE (header-only)
        self.deps = {}  # area -> the areas it links, in their order
        self.object_libs = None  # VORN_OBJECT_LIBS, as listed
        base = os.path.join(root, "vorn")
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
            if "CMakeLists.txt" in filenames:
                self.read(os.path.join(dirpath, "CMakeLists.txt"))
        self.areas = sorted(self.where)

    def read(self, path):
        rel = os.path.relpath(path, self.root).replace(os.sep, "/")
        code = cmake_code(path)
        for m in AREA_LIB_RE.finditer(code):
            if m.group(1) != "headers":
                self.where[m.group(1)] = rel
                self.deps.setdefault(m.group(1), [])
                self.kind[m.group(1)] = m.group(2)
        for m in AREA_LINK_RE.finditer(code):
            if m.group(1) != "headers":
                deps = [d for d in re.findall(r"\bvorn_(\w+)", m.group(2)) if d != "headers"]
                self.deps.setdefault(m.group(1), []).extend(deps)
        m = OBJECT_LIBS_RE.search(code)
        if m:
            self.object_libs = [t for t in m.group(1).split() if t != "PARENT_SCOPE"]

    def closure(self, area):
        seen, todo = set(), list(self.deps.get(area, []))
        while todo:
            d = todo.pop()
            if d not in seen:
                seen.add(d)
                todo.extend(self.deps.get(d, []))
        return seen

    def offences(self):
        """Declarations that name no area, a cycle, an object library left
        out of VORN_OBJECT_LIBS or named twice."""
        out = []
        for area in self.areas:
            for d in self.deps[area]:
                if d not in self.where:
                    out.append("%s: vorn_%s links vorn_%s, which is no area" % (self.where[area], area, d))
        cycle = self.cycle()
        if cycle:
            out.append("%s: the declared area graph has a cycle: %s"
                       % (self.where[cycle[0]], " -> ".join(cycle)))
        if self.object_libs is not None:
            for area in self.areas:
                n = self.object_libs.count("vorn_" + area)
                if n != 1 and self.kind[area] == "OBJECT":
                    out.append("vorn/CMakeLists.txt: VORN_OBJECT_LIBS names vorn_%s %d times" % (area, n))
        return out

    def cycle(self):
        """One cycle of the declared graph (its areas, the first repeated at
        the end), or None."""
        state = {}

        def visit(area, path):
            state[area] = "open"
            path.append(area)
            for d in self.deps.get(area, []):
                if d not in self.where:
                    continue
                if state.get(d) == "open":
                    ring = path[path.index(d):]
                    # From its first area by name, so a cycle reads the same
                    # whichever area the search started from.
                    i = ring.index(min(ring))
                    ring = ring[i:] + ring[:i]
                    return ring + [ring[0]]
                if d not in state:
                    found = visit(d, path)
                    if found:
                        return found
            path.pop()
            state[area] = "done"
            return None

        for area in self.areas:
            if area not in state:
                found = visit(area, [])
                if found:
                    return found
        return None

    def levels(self):
        """Each area's level: 0 for one that uses no area, else one above the
        highest area it uses (the graph has no cycle)."""
        level = {}

        def of(area):
            if area not in level:
                level[area] = 1 + max([of(d) for d in self.deps[area] if d in self.where] or [-1])
            return level[area]

        for area in self.areas:
            of(area)
        return level

    def table(self):
        """The graph as a Markdown table, from the bottom up."""
        level = self.levels()
        order = sorted(self.areas, key=lambda a: (level[a], a))
        lines = ["| level | area | uses (and what those use) |", "|---|---|---|"]
        for a in order:
            deps = set(d for d in self.deps[a] if d in self.where)
            # Only what no other declared area of its list already reaches.
            direct = [d for d in deps if not any(d in self.closure(e) for e in deps - {d})]
            uses = sorted(direct, key=lambda d: (level[d], d))
            lines.append("| %d | `%s` | %s |" % (level[a], a, ", ".join("`%s`" % u for u in uses)
                                                  if uses else "nothing"))
        return "\n".join(lines)


class Checker:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.rank = {}
        for i, units in enumerate(RANKS):
            for u in units:
                self.rank[u] = i
        self.graph = AreaGraph(self.root)
        self.vorn_areas = self.graph.areas
        self.reach = {a: self.graph.closure(a) for a in self.vorn_areas}
        self.indexes = {}  # folder -> its files (see index)
        self.search = {}  # component -> the folders its includes are looked for in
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
            if parts[2] not in self.vorn_areas:
                raise AreaError(rel)
            return parts[2]
        # vorn/include/vorn/...
        inner = parts[3:]
        key = "/".join(inner)
        if key in VORN_HEADER_AREA and VORN_HEADER_AREA[key] in self.vorn_areas:
            return VORN_HEADER_AREA[key]
        for p in inner[:-1]:
            if p in self.vorn_areas:
                return p
        stem = os.path.splitext(inner[-1])[0]
        if stem in self.source_area:
            return self.source_area[stem]
        raise AreaError(rel)

    def toolkit_folder(self, rel):
        """The folder of a file under toolkit/cpp/."""
        inner = rel.split("/")[2:]
        key = "/".join(inner)
        if key in TOOLKIT_HEADER_FOLDER:
            return TOOLKIT_HEADER_FOLDER[key]
        if inner[0] == "include":
            if len(inner) == 2:
                return "include"
            if inner[1] == "private" and len(inner) > 3 and inner[2] in TOOLKIT_FOLDERS:
                return inner[2]
        elif inner[0] in TOOLKIT_FOLDERS and len(inner) > 1:
            return inner[0]
        raise AreaError(rel)

    def unit(self, rel):
        comp = self.component(rel)
        if comp == "vorn":
            return "vorn/" + self.vorn_area(rel)
        if comp == "toolkit/cpp":
            return "toolkit/cpp/" + self.toolkit_folder(rel)
        return comp

    @staticmethod
    def family(unit):
        for f in ("vorn", "toolkit/cpp"):
            if unit.startswith(f + "/"):
                return f
        return unit

    def allowed(self, a, b):
        """Whether unit `a` may include the headers of unit `b`."""
        if a == b:
            return True
        fa, fb = self.family(a), self.family(b)
        if fa == fb == "vorn":
            return b[5:] in self.reach[a[5:]]
        if fa == fb == "toolkit/cpp":
            return TOOLKIT_FOLDERS.index(b[12:]) < TOOLKIT_FOLDERS.index(a[12:])
        return self.rank[fb] < self.rank[fa]

    def index(self, d):
        """The files under folder `d`, by their path relative to it."""
        if d not in self.indexes:
            found = {}
            for dirpath, dirnames, filenames in os.walk(d):
                dirnames[:] = [n for n in dirnames if n not in SKIP_DIRS]
                for f in filenames:
                    path = os.path.join(dirpath, f)
                    found[os.path.relpath(path, d).replace(os.sep, "/")] = path
            self.indexes[d] = found
        return self.indexes[d]

    def resolve(self, including, name, quoted):
        """The file an include names, or None (a system or generated header).
        A quoted name is looked for beside the including file first."""
        if quoted:
            p = os.path.normpath(os.path.join(os.path.dirname(including), name))
            if os.path.isfile(p):
                return p
        comp = self.component(self.rel(including))
        if comp not in self.search:
            roots = [r for c, rs in COMPONENTS if c == comp for r in rs]
            roots += [r for c, rs in COMPONENTS if c != comp for r in rs]
            self.search[comp] = [os.path.join(self.root, r) for r in roots]
        for d in self.search[comp]:
            if ".." in name.split("/"):
                p = os.path.normpath(os.path.join(d, name))
                if os.path.isfile(p):
                    return p
            elif name in self.index(d):
                return os.path.normpath(self.index(d)[name])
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

    def includes(self):
        """(file, line, from-unit, to-unit, the include as written) of every
        include that names a file of the tree, the count of those that name
        none, and the count of files read."""
        found, unresolved, files = [], 0, 0
        for path in self.files():
            files += 1
            rel = self.rel(path)
            from_unit = self.unit(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE_RE.match(line)
                    if not m:
                        continue
                    quoted = m.group(2) is not None
                    target = self.resolve(path, m.group(2) if quoted else m.group(3), quoted)
                    if target is None:
                        unresolved += 1
                        continue
                    found.append((rel, lineno, from_unit, self.unit(self.rel(target)), m.group(1)))
        return found, unresolved, files

    def run(self):
        offences = self.graph.offences()
        found, unresolved, files = self.includes()
        missing = set()
        for rel, lineno, a, b, written in found:
            if self.allowed(a, b):
                continue
            written = written if written.startswith("<") else '"%s"' % written[1:-1]
            offences.append("%s:%d: %s -> %s %s" % (rel, lineno, a, b, written))
            if self.family(a) == self.family(b) == "vorn":
                missing.add((a[5:], b[5:]))
        for a, b in sorted(missing):
            offences.append("%s: vorn_%s includes vorn/%s but does not link vorn_%s"
                            % (self.graph.where[a], a, b, b))
        offences += self.check_doc()
        return offences, len(found), files, unresolved

    def check_doc(self):
        """The table in docs/architecture.md, when it has one, against the
        declared graph."""
        path = os.path.join(self.root, DOC)
        if not os.path.isfile(path):
            return []
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if DOC_BEGIN not in text or DOC_END not in text:
            return []
        shown = text.split(DOC_BEGIN, 1)[1].split(DOC_END, 1)[0].strip()
        if shown != self.graph.table():
            return ["%s: the area-graph table differs from the declared graph: "
                    "paste the output of scripts/check-layers.py --graph" % DOC]
        return []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                    help="the source tree to check (default: this checkout)")
    ap.add_argument("--graph", action="store_true", help="print the declared area graph as a table")
    args = ap.parse_args()
    checker = Checker(args.root)
    if args.graph:
        offences = checker.graph.offences()
        if offences:
            print("\n".join(offences), file=sys.stderr)
            return 1
        print(checker.graph.table())
        return 0
    try:
        offences, includes, files, unresolved = checker.run()
    except AreaError as e:
        print("check-layers: no unit for %s: add it to VORN_HEADER_AREA or TOOLKIT_HEADER_FOLDER" % e,
              file=sys.stderr)
        return 2
    if offences:
        print("\n".join(offences))
        print("check-layers: %d offence(s) against the layer order" % len(offences), file=sys.stderr)
        return 1
    others = len(checker.rank) - 2 + len(TOOLKIT_FOLDERS)
    print("layers: %d includes in %d files follow the declared graph of %d areas and the order of "
          "%d other units (%d not in the tree)"
          % (includes, files, len(checker.vorn_areas), others, unresolved))
    return 0


if __name__ == "__main__":
    sys.exit(main())
