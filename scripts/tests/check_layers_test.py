#!/usr/bin/env python3
"""Runs scripts/check-layers.py on this checkout and on copies of its sources
with a planted include or declaration: an include against the layer order,
quoted or in angle brackets, must fail with exactly its file:line and the two
units, also when it goes through a header in an area folder or between the
consumer's folders; a cycle in the declared area graph fails too."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "check-layers.py")
COMPONENTS = ["common", "md_message", "message-wrappers", "vorn", "zmq_utils", "encryption_wrapper",
              "dh_wrapper", "otp_authenticator", "toolkit"]


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
    return p.returncode, p.stdout.splitlines()


class CheckLayers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One copy for all cases: each puts back what it changed.
        cls.tmp = tempfile.mkdtemp(prefix="check_layers_")
        ignore = shutil.ignore_patterns("tests", "bench", "examples", "fuzz", "build*", "*.md")
        for c in COMPONENTS:
            shutil.copytree(os.path.join(REPO, c), os.path.join(cls.tmp, c), ignore=ignore)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def setUp(self):
        self.saved = {}  # file -> its text before the case, None for a new file

    def tearDown(self):
        for rel, text in self.saved.items():
            if text is None:
                os.remove(self.path(rel))
            else:
                with open(self.path(rel), "w") as f:
                    f.write(text)

    def path(self, rel):
        return os.path.join(self.tmp, rel)

    def keep(self, rel):
        """Notes a file's text before the case changes it."""
        if rel not in self.saved:
            if os.path.isfile(self.path(rel)):
                with open(self.path(rel)) as f:
                    self.saved[rel] = f.read()
            else:
                self.saved[rel] = None

    def write(self, rel, text):
        self.keep(rel)
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), "w") as f:
            f.write(text)

    def append(self, rel, text):
        """Appends a line to a file and returns its line number."""
        self.keep(rel)
        with open(self.path(rel)) as f:
            n = len(f.read().splitlines())
        with open(self.path(rel), "a") as f:
            f.write(text + "\n")
        return n + 1

    def replace(self, rel, old, new):
        self.keep(rel)
        with open(self.path(rel)) as f:
            text = f.read()
        self.assertIn(old, text)
        with open(self.path(rel), "w") as f:
            f.write(text.replace(old, new))

    def assert_planted_fail(self, cases, form='"%s"', also=()):
        """Plants each (file, include, "from -> to") include, written in
        `form`, and expects exactly one line for each, plus the lines `also`."""
        expected = list(also)
        for rel, inc, units in cases:
            written = form % inc
            line = self.append(rel, "#include " + written)
            expected.append("%s:%d: %s %s" % (rel, line, units, written))
        code, out = run(self.tmp)
        self.assertEqual(code, 1)
        self.assertEqual(sorted(out), sorted(expected))

    def test_the_tree_follows_the_order(self):
        code, out = run(REPO)
        self.assertEqual(code, 0, out)
        self.assertEqual(len(out), 1)
        self.assertTrue(out[0].startswith("layers: "), out)

    def test_back_edges_fail_one_line_each(self):
        cases = [
            ("vorn/src/sys/vorn_sys_io.cpp", "vorn/bus/vorn_PostOffice.h", "vorn/sys -> vorn/bus"),
            ("vorn/src/text/vorn_Base64.cpp", "vorn/logwrite/internal/vorn_LoggerState.h", "vorn/text -> vorn/logwrite"),
            ("vorn/src/log/vorn_LogRecord.cpp", "vorn/sys/vorn_sys_mutex.h", "vorn/log -> vorn/sys"),
            ("vorn/include/vorn/http/vorn_HttpTiming.h", "vorn/json/vorn_JsonWriter.h", "vorn/http -> vorn/json"),
            ("md_message/src/MD_DateTime.cpp", "vorn/sys/vorn_sys_time.h", "md_message -> vorn/sys"),
            ("zmq_utils/src/Poller.cpp", "OtpAuthenticator.h", "zmq_utils -> otp_authenticator"),
            ("toolkit/cpp/values/Error.cpp", "quillora/quillora.h",
             "toolkit/cpp/values -> toolkit/cpp_toolkit_c_wrapper"),
        ]
        # An area's object library must link every area it includes.
        links = ["vorn/src/%s/CMakeLists.txt: vorn_%s includes vorn/%s but does not link vorn_%s" % (a, a, b, b)
                 for a, b in [("sys", "bus"), ("text", "logwrite"), ("log", "sys"), ("http", "json")]]
        self.assert_planted_fail(cases, also=links)

    def test_angle_bracket_includes_are_checked_too(self):
        cases = [
            ("vorn/src/sys/vorn_sys_io.cpp", "vorn/rt/vorn_RT_Message.h", "vorn/sys -> vorn/rt"),
            ("toolkit/cpp/delivery/Collector.cpp", "private/engine/Command.h",
             "toolkit/cpp/delivery -> toolkit/cpp/engine"),
        ]
        # A system header in angle brackets is no edge.
        self.append("vorn/src/text/vorn_Base64.cpp", "#include <string>")
        self.assert_planted_fail(cases, form="<%s>", also=[
            "vorn/src/sys/CMakeLists.txt: vorn_sys includes vorn/rt but does not link vorn_rt"])

    def test_toolkit_folders_follow_their_order(self):
        # The cycles the folders once had, one edge of each planted back.
        cases = [
            ("toolkit/cpp/subscriptions/SubscriptionCommands.cpp", "private/consumer/ZQConsumerImpl.h",
             "toolkit/cpp/subscriptions -> toolkit/cpp/consumer"),
            ("toolkit/cpp/include/private/delivery/LatencyTracker.h", "private/engine/Heartbeat.h",
             "toolkit/cpp/delivery -> toolkit/cpp/engine"),
            ("toolkit/cpp/include/private/values/EventImpl.h", "private/engine/Command.h",
             "toolkit/cpp/values -> toolkit/cpp/engine"),
            # A public header is below every folder.
            ("toolkit/cpp/include/Event.h", "private/values/EventImpl.h",
             "toolkit/cpp/include -> toolkit/cpp/values"),
        ]
        self.assert_planted_fail(cases)

    def test_the_declared_area_graph_has_no_cycle(self):
        self.replace("vorn/src/loop/CMakeLists.txt", "vorn_proc)", "vorn_proc vorn_http)")
        code, out = run(self.tmp)
        self.assertEqual(code, 1)
        self.assertEqual(out, ["vorn/src/http/CMakeLists.txt: the declared area graph has a cycle: "
                               "http -> loop -> http"])
        p = subprocess.run([sys.executable, SCRIPT, "--root", self.tmp, "--graph"], capture_output=True,
                           text=True)
        self.assertEqual(p.returncode, 1)
        self.assertIn("has a cycle", p.stderr)

    def test_an_area_is_declared_once_and_linked_once(self):
        self.replace("vorn/src/loop/CMakeLists.txt", "vorn_proc)", "vorn_proc vorn_tcp)")
        self.replace("vorn/CMakeLists.txt", " vorn_json ", " ")
        code, out = run(self.tmp)
        self.assertEqual(code, 1)
        self.assertEqual(out, [
            "vorn/src/loop/CMakeLists.txt: vorn_loop links vorn_tcp, which is no area",
            "vorn/CMakeLists.txt: VORN_OBJECT_LIBS names vorn_json 0 times",
        ])

    def test_the_map_shows_the_declared_graph(self):
        table = subprocess.run([sys.executable, SCRIPT, "--root", self.tmp, "--graph"], capture_output=True,
                               text=True, check=True).stdout
        doc = "# Map\n\n<!-- area-graph: scripts/check-layers.py --graph -->\n%s<!-- /area-graph -->\n"
        self.write("docs/architecture.md", doc % table)
        code, out = run(self.tmp)
        self.assertEqual(code, 0, out)
        self.write("docs/architecture.md", doc % table.replace("| `json` | `http` |", "| `json` | `loop` |"))
        code, out = run(self.tmp)
        self.assertEqual(code, 1)
        self.assertEqual(out, ["docs/architecture.md: the area-graph table differs from the declared graph: "
                               "paste the output of scripts/check-layers.py --graph"])

    def test_headers_count_where_they_live(self):
        code, out = run(self.tmp)
        self.assertEqual(code, 0, out)
        a = self.append("vorn/src/text/vorn_Zlib.cpp", '#include "vorn/proc/vorn_Process.h"')
        b = self.append("vorn/src/sys/vorn_sys_io.cpp", '#include "vorn/bus/vorn_PostOffice.h"')
        code, out = run(self.tmp)
        self.assertEqual(code, 1)
        self.assertEqual(out, [
            'vorn/src/sys/vorn_sys_io.cpp:%d: vorn/sys -> vorn/bus "vorn/bus/vorn_PostOffice.h"' % b,
            'vorn/src/text/vorn_Zlib.cpp:%d: vorn/text -> vorn/proc "vorn/proc/vorn_Process.h"' % a,
            "vorn/src/sys/CMakeLists.txt: vorn_sys includes vorn/bus but does not link vorn_bus",
            "vorn/src/text/CMakeLists.txt: vorn_text includes vorn/proc but does not link vorn_proc",
        ])

    def test_a_header_without_an_area_stops_the_check(self):
        self.write("vorn/include/vorn/vorn_Unplaced.h", "#pragma once\n")
        self.append("vorn/src/sys/vorn_sys_io.cpp", '#include "vorn/vorn_Unplaced.h"')
        p = subprocess.run([sys.executable, SCRIPT, "--root", self.tmp], capture_output=True, text=True)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr.strip(), "check-layers: no unit for vorn/include/vorn/vorn_Unplaced.h: "
                         "add it to VORN_HEADER_AREA or TOOLKIT_HEADER_FOLDER")


if __name__ == "__main__":
    unittest.main()
