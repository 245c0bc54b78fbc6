#!/usr/bin/env python3
"""Runs scripts/check-layers.py on this checkout and on copies of its sources
with a planted include: an include against the layer order must fail with
exactly its file:line and the two units, also when it goes through a
header in an area folder."""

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
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="check_layers_")
        ignore = shutil.ignore_patterns("tests", "bench", "examples", "fuzz", "build*", "*.md")
        for c in COMPONENTS:
            shutil.copytree(os.path.join(REPO, c), os.path.join(self.tmp, c), ignore=ignore)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, rel):
        return os.path.join(self.tmp, rel)

    def append(self, rel, text):
        """Appends a line to a file and returns its line number."""
        with open(self.path(rel)) as f:
            n = len(f.read().splitlines())
        with open(self.path(rel), "a") as f:
            f.write(text + "\n")
        return n + 1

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
            ("toolkit/cpp/values/Error.cpp", "quillora/quillora.h", "toolkit/cpp -> toolkit/cpp_toolkit_c_wrapper"),
        ]
        expected = []
        for rel, inc, units in cases:
            line = self.append(rel, '#include "%s"' % inc)
            expected.append('%s:%d: %s "%s"' % (rel, line, units, inc))
        # An area's object library must link every area it includes.
        for a, b in [("sys", "bus"), ("text", "logwrite"), ("log", "sys"), ("http", "json")]:
            expected.append("vorn/src/%s/CMakeLists.txt: vorn_%s includes vorn/%s but does not link vorn_%s"
                            % (a, a, b, b))
        code, out = run(self.tmp)
        self.assertEqual(code, 1)
        self.assertEqual(sorted(out), sorted(expected))

    def test_area_targets_link_only_lower_areas(self):
        cm = self.path("vorn/src/loop/CMakeLists.txt")
        with open(cm) as f:
            text = f.read()
        with open(cm, "w") as f:
            f.write(text.replace("vorn_proc", "vorn_http"))
        code, out = run(self.tmp)
        self.assertEqual(code, 1)
        self.assertEqual(out, [
            "vorn/src/loop/CMakeLists.txt: vorn_loop links vorn_http, which is not below it",
            "vorn/src/loop/CMakeLists.txt: vorn_loop includes vorn/proc but does not link vorn_proc",
        ])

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
        with open(self.path("vorn/include/vorn/vorn_Unplaced.h"), "w") as f:
            f.write("#pragma once\n")
        self.append("vorn/src/sys/vorn_sys_io.cpp", '#include "vorn/vorn_Unplaced.h"')
        p = subprocess.run([sys.executable, SCRIPT, "--root", self.tmp], capture_output=True, text=True)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr.strip(), "check-layers: no area for vorn/include/vorn/vorn_Unplaced.h: "
                         "add it to VORN_HEADER_AREA")


if __name__ == "__main__":
    unittest.main()
