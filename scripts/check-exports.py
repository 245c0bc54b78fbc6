#!/usr/bin/env python3
"""Checks that every function and variable that the installed toolkit
headers declare (at global scope, in a namespace or in an extern "C" block,
C and C++, and the members of the classes they define) links from the
install: the installed library exports each one that the library defines, and
each public or protected one is defined by a library at all. What a program
built against the install can name, it can link.

The declarations come from clang's AST of the installed headers (libclang,
Debian's python3-clang-14), parsed as C++17 all together and, for the headers
written for C as well (those that test __cplusplus), as C11. A declaration
counts when it has external linkage and no definition in the headers (inline
functions and variables, constexpr ones among them, are the caller's own
copies); templates are not declarations of a symbol, nor are pure virtual
functions, but a class template's static data members are: one that the
headers declare and do not define (a constant with an in-class value that
is not constexpr, say) links for no template argument, and so counts as a
public or protected declaration no library defines. (Its member functions
are left out: the library may define them for the arguments it supports.) "Defined by the library" means defined by the in-tree variant
built from the same objects (libquillora_internal, which exports every symbol
it defines but the message library's); "exported" means defined in the
dynamic symbol table of the installed libquillora. A public or protected
declaration (a member counts as private when it or a class around it is) that
neither of them nor the installed libquorvet beside it defines is a name no
program can link, for example a static data member with an in-class value
and no definition, bound to a reference; deleted and defaulted members need
no definition and are left out, and so are private ones, which only the
library's own code can name.

Usage: check-exports.py PREFIX INSTALLED_LIB REFERENCE_LIB
  PREFIX         the install prefix (its include/vorn and include/quillora
                 are the toolkit's headers; include/MD and include/quorvet
                 are libquorvet's, which exports everything)
  INSTALLED_LIB  the installed libquillora.so
  REFERENCE_LIB  libquillora_internal.so of the same build

Exit status: 0 with a one-line summary; 1 with one line per name the
installed library does not export and one per name no library defines
(mangled name, the name as declared, and the header and line); 2 when the
headers do not parse or libclang's bindings are missing.
"""

import os
import subprocess
import sys

try:
    import clang.cindex as ci
except ImportError:
    print("check-exports: libclang's Python bindings are missing (Debian's python3-clang-14, "
          "which scripts/install-deps.sh --tests installs, for /usr/bin/python3)", file=sys.stderr)
    sys.exit(2)

K = ci.CursorKind
# Declarations whose children are declared at namespace scope too. libclang
# 14 shows an extern "C" block as an unexposed declaration.
SCOPES = (K.NAMESPACE, K.LINKAGE_SPEC, K.UNEXPOSED_DECL)
CLASSES = (K.CLASS_DECL, K.STRUCT_DECL, K.UNION_DECL)
TEMPLATES = (K.CLASS_TEMPLATE, K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION)
# What names a symbol: functions and variables, in a class or outside.
SYMBOLS = (K.FUNCTION_DECL, K.VAR_DECL, K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR)


def dynamic_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library],
                         check=True, capture_output=True, text=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def headers_under(root):
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.join(folder, f) for f in files if f.endswith(".h")]
    return sorted(found)


def parse(source, language, includes):
    args = ["-x", language, "-std=c++17" if language == "c++" else "-std=c11"]
    args += ["-I" + path for path in includes]
    tu = ci.Index.create().parse("exports_probe", args=args,
                                 unsaved_files=[("exports_probe", source)])
    errors = [str(d) for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
    if errors:
        print("check-exports: the installed headers do not parse as %s:" % language)
        print("\n".join(errors))
        sys.exit(2)
    return tu


def needs_definition(cursor):
    """Whether a declaration without a definition in the headers still needs
    one from a library: deleted and defaulted members do not, nor does a
    declaration that says inline or constexpr (its definition comes with the
    headers or with the caller)."""
    if cursor.availability == ci.AvailabilityKind.NOT_AVAILABLE:  # deleted
        return False
    if cursor.kind in (K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR) and cursor.is_default_method():
        return False
    for token in cursor.get_tokens():
        if token.spelling in ("inline", "constexpr"):
            return False
        if token.spelling == cursor.spelling:
            break
    return True


def declarations(tu, roots):
    """Yields (mangled name, name, file, line, in a class, needs a library's
    definition) of every function and variable with external linkage that a
    file under `roots` declares and does not define. The last is true for a
    public or protected one that needs a definition (needs_definition)."""
    def ours(cursor):
        where = cursor.location.file
        return where is not None and where.name.startswith(roots)

    def walk(cursor, in_class, private, in_template):
        for child in cursor.get_children():
            hidden = private or (in_class and child.access_specifier == ci.AccessSpecifier.PRIVATE)
            if child.kind in SCOPES or (child.kind in CLASSES + TEMPLATES and ours(child)):
                yield from walk(child, child.kind in CLASSES + TEMPLATES, hidden,
                                in_template or child.kind in TEMPLATES)
                continue
            if child.kind not in SYMBOLS or not ours(child):
                continue
            # In a class template only its static data members name a symbol
            # of their own (of no instantiation: it links from no library).
            if in_template and child.kind != K.VAR_DECL:
                continue
            if child.linkage != ci.LinkageKind.EXTERNAL:
                continue
            if child.kind == K.CXX_METHOD and child.is_pure_virtual_method():
                continue
            definition = child.get_definition()
            if definition is not None and ours(definition):
                continue
            yield (child.mangled_name, child.spelling, child.location.file.name,
                   child.location.line, in_class, not hidden and needs_definition(child))
    yield from walk(tu.cursor, False, False, False)


def main():
    if len(sys.argv) != 4:
        print(__doc__.split("\n\n")[2], file=sys.stderr)
        return 2
    prefix, installed, reference = sys.argv[1:]
    include = os.path.join(prefix, "include")
    includes = [include, os.path.join(include, "quillora")]
    roots = tuple(os.path.join(include, area) + os.sep for area in ("vorn", "quillora"))
    headers = [h for root in roots for h in headers_under(root)]
    c_headers = [h for h in headers if "__cplusplus" in open(h, encoding="utf-8").read()]

    found = {}
    for language, names in (("c++", headers), ("c", c_headers)):
        source = "".join('#include "%s"\n' % h for h in names)
        for mangled, name, path, line, in_class, needed in declarations(
                parse(source, language, includes), roots):
            found.setdefault(mangled,
                             (name, os.path.relpath(path, include), line, in_class, needed))

    defined = dynamic_symbols(reference)
    exported = dynamic_symbols(installed)
    # The message library beside the installed one defines what the
    # toolkit's headers may declare of it.
    beside = os.path.join(os.path.dirname(installed), "libquorvet.so")
    anywhere = defined | exported | (dynamic_symbols(beside) if os.path.exists(beside) else set())
    missing = sorted((m, found[m]) for m in found if m in defined and m not in exported)
    undefined = sorted((m, found[m]) for m in found if found[m][4] and m not in anywhere)
    for mangled, (name, path, line, _, _) in missing:
        print("check-exports: %s (%s, %s:%d) is not exported" % (mangled, name, path, line))
    for mangled, (name, path, line, _, _) in undefined:
        print("check-exports: %s (%s, %s:%d) is defined by no library"
              % (mangled, name, path, line))
    if missing or undefined:
        print("check-exports: %d of the names the installed headers declare do not link "
              "from %s" % (len(missing) + len(undefined), installed))
        return 1
    linked = [m for m in found if m in defined]
    print("check-exports: the %d functions and variables that %d installed headers declare "
          "and the library defines (%d of them outside a class) are all exported; "
          "%d that need a library's definition have one"
          % (len(linked), len(headers), sum(1 for m in linked if not found[m][3]),
             sum(1 for m in found if found[m][4])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
