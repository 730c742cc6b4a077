#!/usr/bin/env python3
"""The mutation run's own test: on the fixture it must notice the change the
fixture's check catches, not the one it misses, and call the one that hangs
the check killed by a timeout; it reads only code, and compares two lists of
survivors however their lines moved.

    mutantsTest.py MUTANTS_PY OUT_DIR
"""

import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT, OUT = sys.argv[1], sys.argv[2]
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixture")

loader_spec = importlib.util.spec_from_file_location("mutants", SCRIPT)
mutants = importlib.util.module_from_spec(loader_spec)
loader_spec.loader.exec_module(mutants)


def fixture_files():
    files = {}
    for name in sorted(os.listdir(FIXTURE)):
        with open(os.path.join(FIXTURE, name), "rb") as f:
            files[name] = f.read()
    return files


class FixtureRun(unittest.TestCase):
    def test_notices_what_the_check_catches_and_lists_what_it_misses(self):
        before = fixture_files()
        run = subprocess.run(
            [sys.executable, SCRIPT, "--root", FIXTURE, "--sources", "velocity.cpp",
             "--build", "g++ -std=c++20 -O0 -o check velocity.cpp check.cpp",
             "--test", "./check", "--kinds", "relational,boolean", "--timeout", "2",
             "--jobs", "2", "--out", OUT], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("custom: 3 mutants: 2 killed (1 of them by a timeout), 1 survived, "
                      "0 did not compile", run.stdout)
        with open(os.path.join(OUT, "survivors-custom.txt")) as f:
            listed = [line for line in f.read().splitlines() if line and line[0] != "#"]
        self.assertEqual(listed, ["velocity.cpp:11: < -> <=  [in softer]", "    return a < b;"])
        with open(os.path.join(OUT, "results-custom.json")) as f:
            results = {(r["line"], r["original"], r["status"]) for r in json.load(f)}
        self.assertEqual(results, {(7, ">", "killed"), (11, "<", "survived"),
                                   (15, "true", "timeout")})
        self.assertEqual(fixture_files(), before, "the fixture itself was changed")


class Reading(unittest.TestCase):
    SOURCE = """\
#include <array>
#define LIMIT (a < b)
// a < b in a comment
static_assert(sizeof(int) == 4);
std::array<int, 3> table{};
int sizes[8];
namespace n {
int pick(int a, int b) {
    const char* text = "a == b";
    if (a == 2 && b) {
        f(a);
        x = 1;
    }
    switch (a) {
    case 1:
    case 2:
        g();
        break;
    case 3:
        h();
        break;
    }
    return a < b ? true : false;
}
} // namespace n
"""

    def test_changes_code_only(self):
        found = {(m.line, m.kind, m.original, m.mutated)
                 for m in mutants.find_mutants("a.cpp", self.SOURCE)}
        self.assertEqual(found, {
            (10, "negation", "(a == 2 && b)", "!(a == 2 && b)"),
            (10, "relational", "==", "!="), (10, "logical", "&&", "||"),
            (10, "constant", "2", "3"), (10, "constant", "2", "1"),
            (11, "call", "f(a);", "(removed)"), (12, "assignment", "x = 1;", "(removed)"),
            (12, "constant", "1", "2"), (12, "constant", "1", "0"),
            (15, "constant", "1", "2"), (15, "constant", "1", "0"),
            (16, "constant", "2", "3"), (16, "constant", "2", "1"),
            (15, "case", "case 1:", "case 1: break;"), (16, "case", "case 2:", "case 2: break;"),
            (17, "call", "g();", "(removed)"), (18, "break", "break;", "(removed)"),
            (19, "constant", "3", "4"), (19, "constant", "3", "2"),
            (19, "case", "case 3:", "case 3: break;"), (20, "call", "h();", "(removed)"),
            (23, "relational", "<", "<="), (23, "boolean", "true", "false"),
            (23, "boolean", "false", "true")})

    def test_a_case_made_to_do_nothing_moves_its_label_out(self):
        source = "void h(int a) {\n    switch (a) {\n    case 1:\n    case 2:\n        g();\n" \
                 "        break;\n    }\n}\n"
        second = next(m for m in mutants.find_mutants("a.cpp", source)
                      if m.kind == "case" and m.line == 4)
        self.assertEqual(second.apply(source).split(),
                         "void h(int a) { switch (a) { case 2: break; case 1: g(); break; } }"
                         .split())


class Compare(unittest.TestCase):
    def write(self, folder, name, entries):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("# a summary line\n\n")
            for header, text in entries:
                f.write(f"{header}\n    {text}\n")
        return path

    def test_matches_moved_lines_and_files(self):
        with tempfile.TemporaryDirectory() as folder:
            before = self.write(folder, "before.txt", [
                ("a.cpp:10: == -> !=  [in f]", "x = y == z;"),
                ("a.cpp:20: break; -> (removed)  [in f, case A]", "break;"),
                ("a.cpp:30: break; -> (removed)  [in f, case B]", "break;"),
                ("a.cpp:40: 1 -> 2  [in g]", "return 1;")])
            after = self.write(folder, "after.txt", [
                ("a.cpp:12: == -> !=  [in f]", "x = y == z;"),
                ("a.cpp:33: break; -> (removed)  [in f, case B]", "break;"),
                ("b.cpp:5: 1 -> 2  [in g]", "return 1;"),
                ("b.cpp:9: < -> <=  [in h]", "return a < b;")])
            gone, new, kept = mutants.compare(before, after)
        self.assertEqual(gone, [("a.cpp:20: break; -> (removed)  [in f, case A]", "break;")])
        self.assertEqual(new, [("b.cpp:9: < -> <=  [in h]", "return a < b;")])
        self.assertEqual(len(kept), 3)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
