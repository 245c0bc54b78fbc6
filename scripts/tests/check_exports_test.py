#!/usr/bin/env python3
"""Runs scripts/check-exports.py on a small installed prefix: two headers (a
C++ one in include/vorn, a C one in include/quillora) and a library built
twice from one source, once exporting everything (the reference) and once
with a version script that hides some names. The check must name exactly the
hidden names that the headers declare (at global scope, in a namespace, in an
extern "C" block, a member) with their header and line, and none of the names
that are not the library's to export: inline and constexpr functions and
variables, templates, pure virtual functions, deleted and defaulted members.
A public or protected declaration that no library defines fails the check
too (a private one does not), and so does a class template's static data
member that the headers declare with a value and do not define."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "check-exports.py")

CPP_HEADER = """#pragma once
namespace vorn {
int visible(int);
extern int counter;
inline int helper() { return 7; }
template <class T>
T same(T v) { return v; }
class Widget {
public:
    Widget();
    virtual ~Widget();
    int size() const;
    virtual void run() = 0;
    static int made;
    static constexpr int CAP = 5;
    int twice() const { return 2; }
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = default;
    inline int pending() const;
    constexpr int cap() const;

private:
    void secret();
    struct Inner {
        void hidden();
        static const int DEPTH = 2;
    };
};
}  // namespace vorn
int global_fn(const char* text);
extern const char* banner;
"""

C_HEADER = """#pragma once
#ifdef __cplusplus
extern "C" {
#endif
extern int c_flag;
int c_call(void);
#ifdef __cplusplus
}
#endif
"""

SOURCE = """#include "vorn/fixture.h"
#include "quillora/fixture.h"
namespace vorn {
int visible(int x) { return x; }
int counter = 1;
Widget::Widget() {}
Widget::~Widget() {}
int Widget::size() const { return 3; }
int Widget::made = 0;
}  // namespace vorn
int global_fn(const char*) { return 0; }
const char* banner = "banner";
int c_flag = 0;
int c_call(void) { return 0; }
struct Runner : vorn::Widget {
    void run() override {}
};
int use_inline() { Runner r; return vorn::helper() + vorn::same(1) + r.twice(); }
const int& use_constexpr() { return vorn::Widget::CAP; }
"""

# Declared in a header of their own, defined by no library: what the check
# must report whatever the library exports.
UNDEFINED_HEADER = """#pragma once
namespace vorn {
int declared_only(int);
class Gauge {
public:
    static const int LIMIT = 4;
    int read() const;
    int shown() const { return 1; }

protected:
    void guarded();

private:
    void secret();
};
// A class template's static data member needs its definition in the
// headers (or constexpr): no library defines it for every argument.
template <class T>
class Meter {
public:
    static const unsigned PAUSE = 100;
    static const unsigned KEPT = 5;
    static constexpr unsigned CAP = 7;
    void tick();

private:
    static const int HIDDEN = 3;
};
template <class T>
const unsigned Meter<T>::KEPT;
}  // namespace vorn
"""
UNDEFINED = {
    "_ZN4vorn13declared_onlyEi": ("declared_only", "int declared_only(int);"),
    "_ZN4vorn5Gauge5LIMITE": ("LIMIT", "    static const int LIMIT = 4;"),
    "_ZNK4vorn5Gauge4readEv": ("read", "    int read() const;"),
    "_ZN4vorn5Gauge7guardedEv": ("guarded", "    void guarded();"),
    "_ZN4vorn5Meter5PAUSEE": ("PAUSE", "    static const unsigned PAUSE = 100;"),
}

# Hidden in the "installed" build: four declared names the check must report
# and one inline function (emitted by the library, the caller's own) it must not.
HIDDEN = {
    "_ZN4vorn7counterE": ("counter", "vorn/fixture.h", "extern int counter;"),
    "_ZNK4vorn6Widget4sizeEv": ("size", "vorn/fixture.h", "    int size() const;"),
    "_Z9global_fnPKc": ("global_fn", "vorn/fixture.h", "int global_fn(const char* text);"),
    "banner": ("banner", "vorn/fixture.h", "extern const char* banner;"),
    "c_flag": ("c_flag", "quillora/fixture.h", "extern int c_flag;"),
}
INLINE = "_ZN4vorn6helperEv"


def line_of(text, line):
    return text.splitlines().index(line) + 1


class CheckExports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="check_exports_")
        include = os.path.join(cls.tmp, "prefix", "include")
        for path, text in (("vorn/fixture.h", CPP_HEADER), ("quillora/fixture.h", C_HEADER)):
            os.makedirs(os.path.dirname(os.path.join(include, path)), exist_ok=True)
            with open(os.path.join(include, path), "w") as f:
                f.write(text)
        source = os.path.join(cls.tmp, "lib.cpp")
        with open(source, "w") as f:
            f.write(SOURCE)
        hidden = os.path.join(cls.tmp, "hidden.map")
        with open(hidden, "w") as f:
            f.write("{ global: *; local: %s; };\n" % "; ".join(list(HIDDEN) + [INLINE]))
        cls.reference = os.path.join(cls.tmp, "libreference.so")
        cls.installed = os.path.join(cls.tmp, "libinstalled.so")
        for out, extra in ((cls.reference, []), (cls.installed, ["-Wl,--version-script=" + hidden])):
            subprocess.run(["c++", "-std=c++17", "-shared", "-fPIC", "-I", include, "-o", out, source]
                           + extra, check=True)
        cls.prefix = os.path.join(cls.tmp, "prefix")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_check(self, installed):
        p = subprocess.run([sys.executable, SCRIPT, self.prefix, installed, self.reference],
                           capture_output=True, text=True)
        return p.returncode, p.stdout.splitlines()

    def test_all_exported(self):
        status, out = self.run_check(self.reference)
        # visible, counter, global_fn, banner, c_flag, c_call; the constructor,
        # destructor, size and made.
        self.assertEqual((status, out), (0, [
            "check-exports: the 10 functions and variables that 2 installed headers declare "
            "and the library defines (6 of them outside a class) are all exported; "
            "10 that need a library's definition have one"]))

    def test_hidden_names_are_reported_with_their_place(self):
        status, out = self.run_check(self.installed)
        texts = {"vorn/fixture.h": CPP_HEADER, "quillora/fixture.h": C_HEADER}
        expected = ["check-exports: %s (%s, %s:%d) is not exported"
                    % (mangled, name, path, line_of(texts[path], line))
                    for mangled, (name, path, line) in sorted(HIDDEN.items())]
        expected.append("check-exports: 5 of the names the installed headers declare do not "
                        "link from " + self.installed)
        self.assertEqual((status, out), (1, expected))

    def test_names_no_library_defines_are_reported(self):
        undefined = os.path.join(self.prefix, "include", "vorn", "undefined.h")
        with open(undefined, "w") as f:
            f.write(UNDEFINED_HEADER)
        try:
            status, out = self.run_check(self.reference)
        finally:
            os.remove(undefined)
        expected = ["check-exports: %s (%s, vorn/undefined.h:%d) is defined by no library"
                    % (mangled, name, line_of(UNDEFINED_HEADER, line))
                    for mangled, (name, line) in sorted(UNDEFINED.items())]
        expected.append("check-exports: 5 of the names the installed headers declare do not "
                        "link from " + self.reference)
        self.assertEqual((status, out), (1, expected))

    def test_headers_that_do_not_parse(self):
        broken = os.path.join(self.prefix, "include", "vorn", "broken.h")
        with open(broken, "w") as f:
            f.write("int broken(\n")
        try:
            status, out = self.run_check(self.reference)
        finally:
            os.remove(broken)
        self.assertEqual(status, 2)
        self.assertIn("do not parse", out[0])


if __name__ == "__main__":
    unittest.main()
