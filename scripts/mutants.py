#!/usr/bin/env python3
"""A mutation run: it changes a target's C++ code one operator, constant or
statement at a time, builds and runs the target's tests on each change, and
lists the changes that no test noticed (the survivors).

A target is a set of source files and the tests that should notice a change
in them, run in stages (the fastest first; a change a stage notices is not
taken further). Each worker has a copy of the tree and a build tree of its own
under the output folder (build-mutants/), so the working tree is never
changed, even by a run that is interrupted.

    scripts/mutants.py card                      the card, then its list
    scripts/mutants.py all --jobs 6              card, trackdata and smf
    scripts/mutants.py card --only commands.cpp:100-150
    scripts/mutants.py card --list               the changes, without running them
    scripts/mutants.py --compare before.txt after.txt
"""

import argparse
import bisect
import collections
import concurrent.futures
import dataclasses
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ---------------------------------------------------------------------------
# Targets


@dataclasses.dataclass
class Stage:
    """Tests run together: CMake targets to build, then their executables run
    as GoogleTest binaries; or, for a target outside the project, shell
    commands run in the worker's copy."""

    name: str
    build: list
    tests: list
    shell: bool = False


@dataclasses.dataclass
class Target:
    name: str
    root: str
    sources: list  # globs relative to root; ** crosses folders
    stages: list
    cmake: bool = True


def project_targets():
    card_driver = ["driver_tests", "driver_library_tests", "portContractTest", "smfPortTest",
                   "mpu_tests"]
    programs = ["driver_run_tests", "torvaneTest", "kestolTest", "varnistoTest", "quilberTest",
                "fensiraTest"]

    def stages(*groups):
        return [Stage(name, tests, tests) for name, tests in groups]

    return {
        "card": Target("card", REPO,
                       ["drivers/mpu401/card/**/*.cpp", "drivers/mpu401/card/**/*.h"],
                       stages(("card", ["card_tests"]), ("driver", card_driver),
                              ("programs", programs))),
        "trackdata": Target("trackdata", REPO,
                            ["base/trackdata/**/*.cpp", "base/trackdata/**/*.h"],
                            stages(("reader", ["trackDataReaderTest"]),
                                   ("programs", ["trackReaderTest", "driver_library_tests",
                                                 "torvaneTest", "trackconvTest"]))),
        "smf": Target("smf", REPO, ["base/smf/**/*.cpp", "base/smf/**/*.h"],
                      stages(("reader", ["smfTest"]),
                             ("programs", ["smfPortTest", "driver_library_tests",
                                           "trackconvTest", "pianoRollTest"]))),
    }


def source_files(target):
    """The target's files, relative to its root, in a stable order."""
    found = set()
    for pattern in target.sources:
        found.update(f for f in glob.glob(pattern, root_dir=target.root, recursive=True)
                     if os.path.isfile(os.path.join(target.root, f)))
    return sorted(found)


# ---------------------------------------------------------------------------
# Reading C++ source text


def mask(text):
    """The text with comments, string and character literals, preprocessor
    lines, static assertions, attributes and template parameter lists blanked
    out (newlines kept, so offsets and lines stay): what is left is code that a
    change may touch."""
    out = list(text)
    n = len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    def line_start(i):
        j = text.rfind("\n", 0, i) + 1
        return text[j:i].strip() == ""

    i = 0
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "#" and line_start(i):
            j = i
            while True:
                e = text.find("\n", j)
                if e < 0:
                    e = n
                    break
                if text[e - 1] != "\\":
                    break
                j = e + 1
            blank(i, e)
            i = e
        elif c.isalpha() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            word = text[i:j]
            if j < n and text[j] == '"' and word in ("R", "u8R", "uR", "UR", "LR"):
                open_paren = text.find("(", j)
                delim = text[j + 1:open_paren]
                end = text.find(")" + delim + '"', open_paren)
                end = n if end < 0 else end + len(delim) + 2
                blank(i, end)
                i = end
            else:
                i = j
        elif c.isdigit():
            # A number, with its digit separators (which look like quotes).
            j = i
            while j < n and (text[j].isalnum() or text[j] in "_.'" or
                             (text[j] in "+-" and text[j - 1] in "eEpP")):
                j += 1
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i, min(j + 1, n))
            i = j + 1
        else:
            i += 1
    masked = "".join(out)
    # What the compiler takes as constant expressions or types, not code.
    for pattern in (r"\bstatic_assert\s*\(", r"\balignas\s*\(", r"\bsizeof\s*\(", r"\[\["):
        for m in re.finditer(pattern, masked):
            start = m.start()
            end = close_of(masked, m.end() - 1)
            if end is not None:
                masked = masked[:start] + re.sub(r"[^\n]", " ", masked[start:end + 1]) + \
                    masked[end + 1:]
    for m in re.finditer(r"\btemplate\s*<", masked):
        depth, k = 0, m.end() - 1
        while k < len(masked):
            depth += {"<": 1, ">": -1}.get(masked[k], 0)
            if depth == 0:
                break
            k += 1
        masked = masked[:m.start()] + re.sub(r"[^\n]", " ", masked[m.start():k + 1]) + \
            masked[k + 1:]
    return masked


PAIRS = {"(": ")", "[": "]", "{": "}"}


def close_of(m, i):
    """The index of the bracket that closes the one at i, or None."""
    stack = []
    for k in range(i, len(m)):
        ch = m[k]
        if ch in PAIRS:
            stack.append(PAIRS[ch])
        elif ch in ")]}":
            if not stack or stack.pop() != ch:
                return None
            if not stack:
                return k
    return None


def open_of(m, i):
    """The index of the bracket that opens the one closing at i, or None."""
    closing = {")": "(", "]": "[", "}": "{"}
    stack = []
    for k in range(i, -1, -1):
        ch = m[k]
        if ch in closing:
            stack.append(closing[ch])
        elif ch in "([{":
            if not stack or stack.pop() != ch:
                return None
            if not stack:
                return k
    return None


def prev_nonspace(m, i):
    k = i - 1
    while k >= 0 and m[k].isspace():
        k -= 1
    return k


def word_before(m, i):
    """The identifier (with :: and ~) ending just before index i, spaces skipped."""
    k = prev_nonspace(m, i)
    end = k + 1
    while k >= 0 and (m[k].isalnum() or m[k] in "_:~"):
        k -= 1
    return m[k + 1:end], k + 1


KEYWORDS = {"if", "while", "for", "switch", "return", "sizeof", "static_assert", "delete",
            "throw", "co_return", "co_await", "co_yield", "case", "default", "do", "else",
            "new", "using", "typedef", "decltype", "alignof", "assert", "goto", "catch", "try",
            "namespace", "struct", "class", "enum", "union", "template", "requires",
            "operator", "static_cast", "reinterpret_cast", "const_cast", "dynamic_cast"}


# ---------------------------------------------------------------------------
# The changes


@dataclasses.dataclass
class Mutant:
    file: str
    line: int
    kind: str
    start: int
    end: int
    replacement: str
    original: str  # what the report shows of the code before ...
    mutated: str   # ... and after the change
    text: str      # the line, as it stands
    context: str   # the function, and the case of a switch
    status: str = "pending"
    stage: str = ""
    note: str = ""

    def apply(self, source):
        return source[:self.start] + self.replacement + source[self.end:]

    def header(self):
        where = f"  [in {self.context}]" if self.context else ""
        return f"{self.file}:{self.line}: {self.original} -> {self.mutated}{where}"


KINDS = ("relational", "logical", "negation", "constant", "boolean", "call", "assignment",
         "break", "case")


class Structure:
    """What a scan of the masked text finds about each place: the function it
    is in, and the case of the switch; and the statements, breaks and case
    labels the structural changes need."""

    def __init__(self, m):
        self.m = m
        self.marks = []  # (offset, function, case group) from that offset on
        self.breaks = []  # offsets of a `break` that leaves a switch
        self.groups = []  # case groups, see close_switch
        self.statements = []  # offsets where a statement begins
        self._scan()
        self.offsets = [mark[0] for mark in self.marks]

    def context_at(self, offset):
        k = bisect.bisect_right(self.offsets, offset) - 1
        if k < 0:
            return ""
        _, name, group = self.marks[k]
        if group is not None and name:
            return f"{name}, case " + ", ".join(group["labels_text"])
        return name

    def _mark(self, offset, stack):
        name = next((e["name"] for e in reversed(stack) if e["kind"] == "function"), "")
        sw = next((e for e in reversed(stack) if e["kind"] == "switch"), None)
        self.marks.append((offset, name, sw["groups"][-1] if sw and sw["groups"] else None))

    def _block_kind(self, i):
        m = self.m
        k = prev_nonspace(m, i)
        # Qualifiers between a parameter list and the body.
        while True:
            word, at = word_before(m, k + 1)
            if word in ("const", "noexcept", "override", "final", "mutable"):
                k = prev_nonspace(m, at)
            else:
                break
        if k >= 0 and m[k] == ")":
            o = open_of(m, k)
            if o is None:
                return "block", ""
            word, _ = word_before(m, o)
            if word == "switch":
                return "switch", ""
            if word in ("for", "while"):
                return "loop", ""
            if word in ("if", "catch"):
                return "block", ""
            return "function", word
        word, _ = word_before(m, k + 1)
        if word == "do":
            return "loop", ""
        statement = m[max(m.rfind(";", 0, i), m.rfind("}", 0, i), m.rfind("{", 0, i)) + 1:i]
        if re.search(r"\b(namespace|struct|class|enum|union)\b", statement):
            return "scope", ""
        return "block", ""

    def _scan(self):
        m = self.m
        stack = []
        self.marks.append((0, "", None))
        i, n = 0, len(m)
        while i < n:
            ch = m[i]
            if ch == "{":
                kind, name = self._block_kind(i)
                if kind == "function" and any(e["kind"] == "function" for e in stack):
                    kind = "block"  # a lambda's body
                stack.append({"kind": kind, "name": name, "groups": [], "open": i})
                self._mark(i, stack)
                self.statements.append(i + 1)
                i += 1
            elif ch == "}":
                if stack:
                    entry = stack.pop()
                    if entry["kind"] == "switch":
                        self._close_switch(entry, i)
                self._mark(i + 1, stack)
                self.statements.append(i + 1)
                i += 1
            elif ch == ";":
                self.statements.append(i + 1)
                i += 1
            elif ch.isalpha() or ch == "_":
                j = i
                while j < n and (m[j].isalnum() or m[j] == "_"):
                    j += 1
                word = m[i:j]
                sw = next((e for e in reversed(stack) if e["kind"] in ("switch", "loop")), None)
                if word in ("case", "default") and (i == 0 or m[i - 1] not in ":."):
                    end = label_end(m, j)
                    switch = next((e for e in reversed(stack) if e["kind"] == "switch"), None)
                    if end is not None and switch is not None:
                        self._label(switch, i, end + 1, stack)
                        self.statements.append(end + 1)
                        i = end + 1
                        continue
                if word == "break" and sw is not None and sw["kind"] == "switch" and \
                        re.match(r"break\s*;", m[i:]):
                    self.breaks.append(i)
                i = j
            else:
                i += 1

    def _label(self, switch, start, end, stack):
        m = self.m
        text = re.sub(r"\s+", " ", m[start:end - 1].strip())
        text = re.sub(r"^case ", "", text)
        groups = switch["groups"]
        if groups and m[groups[-1]["labels"][-1][1]:start].strip() == "":
            groups[-1]["labels"].append((start, end))
            groups[-1]["labels_text"].append(text)
        else:
            # A case that the one before falls into cannot be made to do nothing
            # by a break before it.
            before = m[:start].rstrip()
            clean = len(before) - 1 == switch["open"] or re.search(
                r"(?:^|[;{}:])\s*(?:break|continue|return|throw)\b[^;{}]*;$", before)
            groups.append({"labels": [(start, end)], "labels_text": [text],
                           "clean": bool(clean)})
        self._mark(start, stack)

    def _close_switch(self, switch, close):
        groups = switch["groups"]
        for k, group in enumerate(groups):
            body_end = groups[k + 1]["labels"][0][0] if k + 1 < len(groups) else close
            body = self.m[group["labels"][-1][1]:body_end].strip()
            body = re.sub(r"\}\s*$", "", body).strip() if body.startswith("{") else body
            group["body"] = body
            group["ends_in_break"] = bool(re.search(r"(?:^|[;{}:])\s*break\s*;$", body)) and \
                not re.fullmatch(r"break\s*;", body)
            self.groups.append(group)


def label_end(m, j):
    """The index of the colon that ends a case label whose keyword ends at j."""
    k = j
    while k < len(m):
        if m[k] == ":":
            if m.startswith("::", k):
                k += 2
                continue
            return k
        if m[k] in ";{}":
            return None
        k += 1
    return None


REL_FLIPS = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
LOGIC_FLIPS = {"&&": "||", "||": "&&"}
ASSIGN = r"(?:[-+*/%&|^]|<<|>>)?=(?!=)"


def find_mutants(rel, text, kinds=KINDS):
    m = mask(text)
    st = Structure(m)
    line_starts = [0] + [k + 1 for k, ch in enumerate(text) if ch == "\n"]
    lines = text.split("\n")
    found = []

    def add(kind, start, end, replacement, original, mutated, at=None):
        if kind not in kinds:
            return
        line = bisect.bisect_right(line_starts, start if at is None else at)
        found.append(Mutant(rel, line, kind, start, end, replacement, original, mutated,
                            lines[line - 1].strip(), st.context_at(start)))

    def in_code(k):
        return st.context_at(k) != ""  # inside a function's body

    # Operators: binary ones only, which the code's format spaces on both sides
    # (templates' angle brackets and references stand without spaces).
    for op in re.finditer(r"(?<=\s)(<=|>=|==|!=|<|>|&&|\|\|)(?=\s)", m):
        tok = op.group(1)
        if tok in REL_FLIPS:
            add("relational", op.start(), op.end(), REL_FLIPS[tok], tok, REL_FLIPS[tok])
        else:
            add("logical", op.start(), op.end(), LOGIC_FLIPS[tok], tok, LOGIC_FLIPS[tok])

    # A condition negated.
    for cond in re.finditer(r"\b(if|while)\s*\(", m):
        if re.match(r"\s*constexpr", m[cond.end():]):
            continue
        o = cond.end() - 1
        c = close_of(m, o)
        if c is None or ";" in m[o:c]:
            continue
        inner = text[o + 1:c]
        if re.match(r"\s*(?:const\s+)?[\w:<>,]+[\s&*]+\w+\s*(?:=(?!=)|\{)", m[o + 1:c]):
            continue  # a declaration
        short = " ".join(inner.split())
        short = short if len(short) <= 60 else short[:57] + "..."
        add("negation", o + 1, c, f"!({inner})", f"({short})", f"!({short})")

    # Integer constants off by one.
    for num in re.finditer(r"(?<![\w.'])(0[xX][0-9a-fA-F]+|0[bB][01]+|[1-9][0-9]*|0)"
                           r"([uUlLzZ]*)(?![\w.'])", m):
        if not in_code(num.start()) and not re.search(r"=\s*$|\{\s*$|,\s*$",
                                                       m[max(0, num.start() - 80):num.start()]):
            continue
        if m[num.end():num.end() + 1] == ">" or declared_size(m, num.start(), num.end()):
            continue
        if re.search(r"\)\s*(?:const\s*)?(?:override\s*)?=\s*$", m[:num.start()][-40:]):
            continue  # a pure virtual function's "= 0"
        digits, suffix = num.group(1), num.group(2)
        value = int(digits, 0)
        for new in (value + 1, value - 1):
            if new < 0:
                continue
            spelled = spell_like(digits, new) + suffix
            add("constant", num.start(), num.end(), spelled, digits + suffix, spelled)

    # true and false, and a returned one.
    for b in re.finditer(r"\b(true|false)\b", m):
        other = "false" if b.group(1) == "true" else "true"
        add("boolean", b.start(), b.end(), other, b.group(1), other)

    # Statements dropped: a lone call, an assignment, an increment.
    for s in sorted(set(st.statements)):
        k = s
        while k < len(m) and m[k].isspace():
            k += 1
        if k >= len(m) or not in_code(k):
            continue
        dropped = statement_drop(m, k)
        if dropped is None:
            continue
        kind, end = dropped
        first = " ".join(text[k:end].split())
        first = first if len(first) <= 70 else first[:67] + "..."
        add(kind, k, end, ";", first, "(removed)")

    # A switch's break removed, where the case after it does something.
    for b in st.breaks:
        after = m[b:]
        end = re.match(r"break\s*;", after).end()
        rest = after[end:]
        if re.match(r"\s*(?:(?:case\b[^;{}]*?[^:]:(?!:)|default\s*:)\s*)*(?:break\s*;|\})",
                    rest):
            continue
        add("break", b, b + end, ";", "break;", "(removed)")

    # A case made to do nothing: the label taken out of its group and put
    # before it, alone with a break.
    for group in st.groups:
        if not group["ends_in_break"] or not group["clean"]:
            continue
        g0 = group["labels"][0][0]
        for ls, le in group["labels"]:
            label = text[ls:le]
            others = text[g0:ls]
            add("case", g0, le, f"{label} break;\n{others}", label, f"{label} break;", at=ls)
    found.sort(key=lambda x: (x.line, x.start, x.kind, x.replacement))
    return found


def declared_size(m, start, end):
    """Whether the number is an array's size in a declaration (`T name[N]`)."""
    k = prev_nonspace(m, start)
    if k < 0 or m[k] != "[" or m[end:end + 1] != "]":
        return False
    stmt_start = max(m.rfind(";", 0, k), m.rfind("{", 0, k), m.rfind("}", 0, k)) + 1
    return bool(re.fullmatch(r"\s*(?:(?:static|constexpr|const|inline|thread_local)\s+)*"
                             r"[\w:<>,]+[\s*&]+\w+\s*", m[stmt_start:k]))


def spell_like(digits, value):
    if digits[:2] in ("0x", "0X"):
        body = format(value, "X" if any(c.isupper() for c in digits[2:]) else "x")
        return digits[:2] + body.rjust(len(digits) - 2, "0")
    if digits[:2] in ("0b", "0B"):
        return digits[:2] + format(value, "b").rjust(len(digits) - 2, "0")
    return str(value)


def statement_drop(m, k):
    """Whether a statement that may go stands at k: (kind, end) or None."""
    head = re.match(r"(\+\+|--)?([A-Za-z_]\w*)", m[k:])
    if head is None or head.group(2) in KEYWORDS:
        return None
    prefix = head.group(1)
    j = k + head.end()
    called = False
    while j < len(m):
        step = re.match(r"\s*(::|\.|->)\s*(~?[A-Za-z_]\w*)", m[j:])
        if step:
            j += step.end()
            called = False
            continue
        if m[j] in "([":
            c = close_of(m, j)
            if c is None:
                return None
            called = m[j] == "("
            j = c + 1
            continue
        if m[j] == "<" and re.match(r"<[\w:, ]*>\s*\(", m[j:]):
            j += m[j:].index(">") + 1
            continue
        break
    rest = m[j:]
    if prefix:
        tail = re.match(r"\s*;", rest)
        return ("assignment", j + tail.end()) if tail else None
    if called:
        tail = re.match(r"\s*;", rest)
        return ("call", j + tail.end()) if tail else None
    if re.match(r"\s*(\+\+|--)\s*;", rest):
        return "assignment", j + re.match(r"\s*(\+\+|--)\s*;", rest).end()
    if re.match(r"\s*" + ASSIGN, rest):
        end = statement_end(m, j)
        return ("assignment", end) if end is not None else None
    return None


def statement_end(m, j):
    """The index after the `;` that ends the statement going on at j."""
    depth = 0
    for k in range(j, len(m)):
        if m[k] in "([{":
            depth += 1
        elif m[k] in ")]}":
            depth -= 1
            if depth < 0:
                return None
        elif m[k] == ";" and depth == 0:
            return k + 1
    return None


def select(mutants, only):
    """The mutants in the files and line ranges asked for: FILE[:FROM-TO],
    FILE matched as the end of the path."""
    if not only:
        return mutants
    chosen = []
    for place in only:
        path, _, lines = place.partition(":")
        low, _, high = lines.partition("-")
        low = int(low) if low else 1
        high = int(high) if high else (low if lines and "-" not in lines else 10 ** 9)
        for mu in mutants:
            if (mu.file == path or mu.file.endswith("/" + path)) and low <= mu.line <= high:
                chosen.append(mu)
    unique = {id(mu): mu for mu in chosen}
    return sorted(unique.values(), key=lambda mu: (mu.file, mu.line, mu.start))


# ---------------------------------------------------------------------------
# Workers: a copy of the tree each, and its build


class Interrupted(Exception):
    pass


class Runner:
    """Starts child processes in sessions of their own, so that Ctrl-C at the
    terminal reaches only this script, which ends them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.children = set()
        self.stopping = False

    def run(self, cmd, cwd, env=None, timeout=None, shell=False):
        """(exit status or "timeout", output)."""
        if self.stopping:
            raise Interrupted()
        p = subprocess.Popen(cmd, cwd=cwd, env=env, shell=shell, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             start_new_session=True)
        with self.lock:
            self.children.add(p)
        try:
            out, _ = p.communicate(timeout=timeout)
            result = p.returncode
        except subprocess.TimeoutExpired:
            self._kill(p)
            out, _ = p.communicate()
            result = "timeout"
        finally:
            with self.lock:
                self.children.discard(p)
        if self.stopping:
            raise Interrupted()
        return result, out.decode(errors="replace")

    def _kill(self, p):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def stop(self):
        self.stopping = True
        with self.lock:
            for p in list(self.children):
                self._kill(p)


def tree_files(root):
    """The files of the tree to copy: git's tracked and untracked files that
    are not ignored (a test just written counts), else every file."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard", "-z"],
                             check=True, capture_output=True).stdout.decode()
        return [f for f in out.split("\0") if f and os.path.isfile(os.path.join(root, f))]
    except (subprocess.CalledProcessError, FileNotFoundError):
        files = []
        for folder, dirs, names in os.walk(root):
            files += [os.path.relpath(os.path.join(folder, f), root) for f in names]
        return files


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    """Writes with a fresh modification time, so that the build sees it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class Worker:
    def __init__(self, index, out, target, runner):
        self.index = index
        self.home = os.path.join(out, f"worker-{index}")
        self.src = os.path.join(self.home, "src")
        self.build_dir = os.path.join(self.home, "build")
        self.tmp = os.path.join(self.home, "tmp")
        self.target = target
        self.runner = runner
        self.env = dict(os.environ, TMPDIR=self.tmp)
        self.places = {}
        self.originals = {}
        self.dirty = None

    def sync(self, files):
        """The copy made equal to the working tree; only what differs is written."""
        os.makedirs(self.tmp, exist_ok=True)
        wanted = set(files)
        for rel in files:
            data = read(os.path.join(self.target.root, rel))
            dest = os.path.join(self.src, rel)
            if not os.path.isfile(dest) or read(dest) != data:
                write(dest, data)
            shutil.copymode(os.path.join(self.target.root, rel), dest)
        for folder, _, names in os.walk(self.src):
            for name in names:
                rel = os.path.relpath(os.path.join(folder, name), self.src)
                if rel not in wanted:
                    os.remove(os.path.join(folder, name))

    def configure(self):
        if not self.target.cmake:
            return
        # Ninja, where it is installed, checks what is up to date in
        # milliseconds; make takes seconds for the programs' targets.
        generator = "Ninja" if shutil.which("ninja") else "Unix Makefiles"
        cache = os.path.join(self.build_dir, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache) as f:
                if f"CMAKE_GENERATOR:INTERNAL={generator}\n" in f.read():
                    return
            shutil.rmtree(self.build_dir)
        result, out = self.runner.run(
            ["cmake", "-G", generator, "-S", self.src, "-B", self.build_dir,
             "-DCMAKE_BUILD_TYPE=Debug",
             "-DCMAKE_CXX_FLAGS_DEBUG=-O0", "-DCMAKE_C_FLAGS_DEBUG=-O0", "-DBUILD_TESTING=ON",
             "-DMPU_WERROR=OFF", "-DMPU_SANITIZE=OFF", "-DMPU_FUZZ=OFF"], self.home)
        if result != 0:
            raise SystemExit(f"mutants: cannot configure {self.build_dir}:\n{out[-3000:]}")

    def build(self, stage, jobs=1):
        if stage.shell:
            return self.runner.run(stage.build[0], self.src, self.env, shell=True)
        return self.runner.run(["cmake", "--build", self.build_dir, "-j", str(jobs), "--target",
                                *stage.build], self.home, self.env)

    def _place(self, name):
        """The executable of a CMake target, and the folder its tests run in."""
        if name not in self.places:
            binary = folder = None
            for dirpath, dirs, files in os.walk(self.build_dir):
                if os.path.basename(dirpath) == "CMakeFiles" and name + ".dir" in dirs:
                    folder = os.path.dirname(dirpath)
                if name in files and "CMakeFiles" not in dirpath.split(os.sep):
                    path = os.path.join(dirpath, name)
                    if os.access(path, os.X_OK):
                        binary = path
            if binary is None:
                raise SystemExit(f"mutants: no executable {name} in {self.build_dir}")
            self.places[name] = (binary, folder or os.path.dirname(binary))
        return self.places[name]

    def test(self, stage, timeout):
        """"pass", "fail" or "timeout", with the output of the first that failed."""
        started = time.monotonic()
        for test in stage.tests:
            left = None if timeout is None else max(1.0, timeout - (time.monotonic() - started))
            if stage.shell:
                result, out = self.runner.run(test, self.src, self.env, left, shell=True)
            else:
                binary, folder = self._place(test)
                result, out = self.runner.run([binary, "--gtest_fail_fast", "--gtest_color=no"],
                                              folder, self.env, left)
            if result == "timeout":
                return "timeout", f"{test}: still running after {timeout:.0f} s"
            if result != 0:
                return "fail", f"{test}: exit status {result}\n{out[-2000:]}"
        return "pass", ""

    def source(self, rel):
        if rel not in self.originals:
            self.originals[rel] = read(os.path.join(self.src, rel))
        return self.originals[rel]

    def mutate(self, mutant):
        if self.dirty and self.dirty != mutant.file:
            self.restore()
        text = self.source(mutant.file).decode()
        write(os.path.join(self.src, mutant.file), mutant.apply(text).encode())
        self.dirty = mutant.file

    def restore(self):
        if self.dirty:
            write(os.path.join(self.src, self.dirty), self.source(self.dirty))
            self.dirty = None


def first_error(out):
    for line in out.splitlines():
        if "error" in line:
            return line.strip()[:300]
    return out.strip().splitlines()[-1][:300] if out.strip() else ""


def try_mutant(worker, mutant, timeouts):
    worker.mutate(mutant)
    for stage in worker.target.stages:
        result, out = worker.build(stage)
        if result != 0:
            mutant.status, mutant.stage, mutant.note = "nocompile", stage.name, first_error(out)
            return
        verdict, note = worker.test(stage, timeouts[stage.name])
        if verdict != "pass":
            mutant.status = "killed" if verdict == "fail" else "timeout"
            mutant.stage, mutant.note = stage.name, note.splitlines()[0] if note else ""
            return
    mutant.status = "survived"


# ---------------------------------------------------------------------------
# Reports


def counts(mutants):
    c = collections.Counter(mu.status for mu in mutants)
    return (f"{len(mutants)} mutants: {c['killed'] + c['timeout']} killed "
            f"({c['timeout']} of them by a timeout), {c['survived']} survived, "
            f"{c['nocompile']} did not compile"
            + (f", {c['pending']} not run" if c["pending"] else ""))


def report(target, mutants, out, only, seconds, complete):
    survivors = [mu for mu in mutants if mu.status == "survived"]
    # A list of part of the code keeps the whole one of an earlier run.
    suffix = ("-only" if only else "") + ("" if complete else "-incomplete")
    path = os.path.join(out, f"survivors-{target.name}{suffix}.txt")
    by_kind = collections.Counter(mu.kind for mu in survivors)
    by_place = collections.Counter(mu.context or "(outside a function)" for mu in survivors)
    stages = collections.Counter(mu.stage for mu in mutants if mu.status in ("killed", "timeout"))
    lines = [f"# {target.name}: {counts(mutants)}; {format_time(seconds)}",
             "# killed by stage: " + ", ".join(f"{s.name} {stages[s.name]}" for s in target.stages)]
    if only:
        lines.append("# only: " + " ".join(only))
    if not complete:
        lines.append("# interrupted: the mutants not run are not in this list")
    lines.append("# survivors by kind: " + ", ".join(f"{k} {v}" for k, v in by_kind.most_common()))
    lines.append("# survivors by place:")
    lines += [f"#   {v:4d}  {k}" for k, v in by_place.most_common()]
    lines.append("")
    for mu in survivors:
        lines += [mu.header(), "    " + mu.text]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(out, f"results-{target.name}{suffix}.json"), "w") as f:
        json.dump([{k: v for k, v in dataclasses.asdict(mu).items()
                    if k not in ("start", "end", "replacement")} for mu in mutants], f, indent=1)
    return path, lines


def format_time(seconds):
    return f"{int(seconds // 60)} min {int(seconds % 60)} s"


def read_survivors(path):
    """(header, line text) pairs of a survivors list."""
    entries = []
    with open(path) as f:
        lines = [line.rstrip("\n") for line in f]
    for k, line in enumerate(lines):
        if re.match(r"\S+:\d+: ", line) and not line.startswith("#"):
            text = lines[k + 1].strip() if k + 1 < len(lines) else ""
            entries.append((line, text))
    return entries


def compare(before_path, after_path):
    """Matches the two lists on file and change, not on line numbers: first
    with the place in the code, then without it, then across files (code that
    moved to another file). Returns (gone, new, kept) lists of entries."""
    def keys(entry):
        header, text = entry
        path, _, rest = re.match(r"(\S+?):(\d+): (.*)", header).groups()
        bare = re.sub(r"  \[in .*\]$", "", rest)
        return [(path, rest, text), (path, bare, text), (bare, text)]

    before, after = read_survivors(before_path), read_survivors(after_path)
    left_before, left_after = set(range(len(before))), list(range(len(after)))
    kept = []
    for level in range(3):
        pool = collections.defaultdict(list)
        for i in sorted(left_before):
            pool[keys(before[i])[level]].append(i)
        still = []
        for j in left_after:
            bucket = pool.get(keys(after[j])[level])
            if bucket:
                i = bucket.pop(0)
                left_before.discard(i)
                kept.append((before[i], after[j]))
            else:
                still.append(j)
        left_after = still
    return [before[i] for i in sorted(left_before)], [after[j] for j in left_after], kept


# ---------------------------------------------------------------------------
# The run


def run_target(target, args, runner, deadline):
    started = time.monotonic()
    files = source_files(target)
    if not files:
        raise SystemExit(f"mutants: {target.name}: no source files match {target.sources}")
    mutants = []
    kinds = args.kinds.split(",") if args.kinds else KINDS
    for rel in files:
        with open(os.path.join(target.root, rel), encoding="utf-8", newline="") as f:
            mutants += find_mutants(rel, f.read(), kinds)
    mutants = select(mutants, args.only)
    if args.list:
        for mu in mutants:
            print(f"{mu.header()}   ({mu.kind})\n    {mu.text}")
        print(f"{target.name}: {len(mutants)} mutants in {len(files)} files")
        return True
    if not mutants:
        print(f"{target.name}: no mutants in what was chosen")
        return True
    os.makedirs(args.out, exist_ok=True)
    jobs = max(1, min(args.jobs, len(mutants)))
    workers = [Worker(k, args.out, target, runner) for k in range(jobs)]
    copy = tree_files(target.root)
    say(f"{target.name}: {len(mutants)} mutants in {len(files)} files, {jobs} workers; "
        f"preparing the workers' trees in {args.out}/")

    def prepare(w):
        w.sync(copy)
        w.configure()
        durations = {}
        for stage in target.stages:
            result, out = w.build(stage, jobs=max(1, args.jobs // jobs))
            if result != 0 and target.cmake:
                # A target whose rules miss a dependency builds only within the
                # whole build; once built, it rebuilds alone.
                w.runner.run(["cmake", "--build", w.build_dir, "-j", str(max(1, args.jobs // jobs))],
                             w.home, w.env)
                result, out = w.build(stage)
            if result != 0:
                raise SystemExit(f"mutants: {target.name}: the unchanged tree does not build "
                                 f"({stage.name}): {first_error(out)}")
            t0 = time.monotonic()
            verdict, note = w.test(stage, None)
            if verdict != "pass":
                raise SystemExit(f"mutants: {target.name}: the tests fail on the unchanged "
                                 f"tree, fix them first: {note}")
            durations[stage.name] = time.monotonic() - t0
        return durations

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        baselines = wait_all(pool, [pool.submit(prepare, w) for w in workers], runner)
    timeouts = {s.name: args.timeout or max(10.0, 10 * max(b[s.name] for b in baselines))
                for s in target.stages}
    say(f"{target.name}: the unchanged tree passes; a test stage that runs longer than "
        + ", ".join(f"{int(t)} s ({n})" for n, t in timeouts.items()) + " counts as hung")

    queue = list(mutants)
    lock = threading.Lock()
    done = [0]
    complete = [True]

    def work(w):
        try:
            while True:
                with lock:
                    if not queue:
                        return
                    if deadline and time.monotonic() > deadline:
                        complete[0] = False
                        return
                    mu = queue.pop(0)
                try_mutant(w, mu, timeouts)
                with lock:
                    done[0] += 1
                    progress(target.name, done[0], len(mutants), mutants, started)
        finally:
            w.restore()

    try:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            wait_all(pool, [pool.submit(work, w) for w in workers], runner)
    except KeyboardInterrupt:
        complete[0] = False
        for mu in mutants:
            if mu.status == "pending":
                mu.stage = mu.note = ""
        for w in workers:
            w.restore()
        say("")
        say(f"{target.name}: interrupted; the working tree was never changed")
    if any(mu.status == "pending" for mu in mutants):
        complete[0] = False
    seconds = time.monotonic() - started
    path, lines = report(target, mutants, args.out, args.only, seconds, complete[0])
    progress_end()
    print("\n".join(lines))
    print(f"{target.name}: {counts(mutants)}; {format_time(seconds)}; the survivors are in "
          f"{os.path.relpath(path)}")
    return complete[0]


def wait_all(pool, futures, runner):
    """The futures' results; Ctrl-C stops every worker and their children."""
    try:
        while True:
            done, pending = concurrent.futures.wait(futures, timeout=0.5)
            if not pending:
                return [f.result() for f in futures]
            for f in done:
                if f.exception() is not None and not isinstance(f.exception(), Interrupted):
                    runner.stop()
                    raise f.exception()
    except KeyboardInterrupt:
        runner.stop()
        for f in futures:
            try:
                f.result()
            except Interrupted:
                pass
        raise


_progress_shown = [False]


def progress(name, done, total, mutants, started):
    if not sys.stderr.isatty():
        if done % max(1, total // 10) and done != total:
            return
    alive = sum(1 for mu in mutants if mu.status == "survived")
    elapsed = time.monotonic() - started
    eta = elapsed / done * (total - done)
    line = f"{name}: {done}/{total}, {alive} survived so far, {format_time(eta)} to go"
    if sys.stderr.isatty():
        sys.stderr.write("\r" + line.ljust(78)[:78])
        _progress_shown[0] = True
    else:
        sys.stderr.write(line + "\n")
    sys.stderr.flush()


def progress_end():
    if _progress_shown[0]:
        sys.stderr.write("\n")
        _progress_shown[0] = False


def say(text):
    progress_end()
    print(text, file=sys.stderr, flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Change a target's code one operator, constant or statement at a time, "
                    "run its tests on each change and list the changes no test noticed.")
    parser.add_argument("targets", nargs="*", default=["all"],
                        help="card, trackdata, smf or all (default)")
    parser.add_argument("--jobs", "-j", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                        help="workers, each with a tree of its own (default: half the cores)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds a stage's tests may run before the change counts as "
                             "hanging them (default: ten times the unchanged run, at least 10)")
    parser.add_argument("--minutes", type=float, default=None,
                        help="stop taking new mutants after this long; the rest are not run")
    parser.add_argument("--only", action="append", default=[],
                        help="FILE[:FROM-TO]: only these files or lines (FILE: the end of its "
                             "path); repeatable, or comma-separated")
    parser.add_argument("--kinds", help="only these kinds of change: " + ",".join(KINDS))
    parser.add_argument("--stages", type=int, default=None,
                        help="run only the first N stages of each target's tests")
    parser.add_argument("--list", action="store_true", help="list the mutants, run nothing")
    parser.add_argument("--out", default=os.path.join(REPO, "build-mutants"),
                        help="the workers' trees and the lists (default: build-mutants/)")
    parser.add_argument("--compare", nargs=2, metavar=("BEFORE", "AFTER"),
                        help="compare two survivor lists, lines moved or not")
    custom = parser.add_argument_group("a target of your own")
    custom.add_argument("--root", help="the tree to copy")
    custom.add_argument("--sources", help="its files to change: comma-separated globs")
    custom.add_argument("--build", help="shell command that builds, run in the copy")
    custom.add_argument("--test", help="shell command that fails when it notices a change")
    args = parser.parse_args(argv)
    args.only = [s for given in args.only for s in given.split(",") if s]
    if args.kinds and not set(args.kinds.split(",")) <= set(KINDS):
        parser.error(f"--kinds takes {','.join(KINDS)}")

    if args.compare:
        return print_compare(*args.compare)

    if args.root:
        if not (args.sources and args.build and args.test):
            parser.error("--root needs --sources, --build and --test")
        targets = [Target("custom", os.path.abspath(args.root), args.sources.split(","),
                          [Stage("test", [args.build], [args.test], shell=True)], cmake=False)]
    else:
        known = project_targets()
        names = list(known) if "all" in args.targets else args.targets
        unknown = [n for n in names if n not in known]
        if unknown:
            parser.error(f"unknown target {unknown[0]}: card, trackdata, smf or all")
        targets = [known[n] for n in names]
    if args.stages:
        for t in targets:
            t.stages = t.stages[:args.stages]
    args.out = os.path.abspath(args.out)
    # A termination ends the run as Ctrl-C does: the children too, and a report.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    runner = Runner()
    deadline = time.monotonic() + args.minutes * 60 if args.minutes else None
    complete = True
    for target in targets:
        try:
            complete = run_target(target, args, runner, deadline) and complete
        except KeyboardInterrupt:
            return 130
        if runner.stopping:
            return 130
    return 0 if complete else 1


def print_compare(before, after):
    gone, new, kept = compare(before, after)
    for title, entries in (("noticed now (survivors before, not after)", gone),
                           ("new survivors", new)):
        print(f"{title}: {len(entries)}")
        for header, text in entries:
            print(f"  {header}\n      {text}")
    moved = [(b, a) for b, a in kept if b[0].split(":")[0] != a[0].split(":")[0]]
    print(f"still surviving: {len(kept)}" + (f" ({len(moved)} moved to another file)"
                                             if moved else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
