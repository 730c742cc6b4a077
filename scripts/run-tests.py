#!/usr/bin/env python3
"""Runs a build tree's tests and says in a few lines how they went.

    scripts/run-tests.py [--verbose] BUILD_DIR NAME [CTEST_ARG...]

Every line of ctest's goes to BUILD_DIR/Testing/ctest.log (--verbose shows
them too, as they come). Shown: ctest's line and the whole output of each test
that failed, one line for each reason that tests were skipped, and the count,
"NAME: N passed, N failed, N skipped". A reason that names another test of the
run (the ALSA tests skipped here name the one that runs them in an emulated
machine) is followed by that test's result. The exit status is ctest's.
"""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

# Outputs kept whole: a passing test's for the results it reports (the ALSA
# machine's count is at its end), a failing one's to be shown.
KEPT = str(16 << 20)


def run_ctest(build, args, log, junit, verbose):
    command = ["ctest", "--test-dir", build, "--output-on-failure", "--no-tests=error",
               "--test-output-size-passed", KEPT, "--test-output-size-failed", KEPT,
               "--output-junit", junit] + args
    with open(log, "w") as out:
        ctest = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, text=True, errors="replace")
        for line in ctest.stdout:
            out.write(line)
            if verbose:
                sys.stdout.write(line)
                sys.stdout.flush()
        return ctest.wait()


def skip_reason(case, output):
    """The first line of GoogleTest's skip message, or a skipped command's last line."""
    if case.get("status") == "disabled":
        return "disabled"
    lines = [line.strip() for line in output.splitlines()]
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            for message in lines[i + 1:]:
                if message.startswith("[  SKIPPED ]"):
                    break
                if message:
                    return message
    said = [line for line in lines if line and not line.startswith("[")]
    return said[-1] if said else "no reason given"


def inner_counts(output):
    """What a test that runs other tests (GoogleTest's closing lines) says of them."""
    counts = []
    for word, label in (("PASSED", "passed"), ("FAILED", "failed"), ("SKIPPED", "skipped")):
        found = re.search(r"^\[ +%s +\] (\d+) tests?[.,]" % word, output, re.M)
        if found:
            counts.append(found.group(1) + " " + label)
    return ", ".join(counts)


def who(names):
    """The tests of a group: by name alone, or by suite with their count."""
    suites = {}
    for name in names:
        suites.setdefault(name.split(".")[0], []).append(name)
    return ", ".join(tests[0] if len(tests) == 1 else "%s (%d tests)" % (suite, len(tests))
                     for suite, tests in suites.items())


def main():
    argv = sys.argv[1:]
    verbose = bool(argv) and argv[0] == "--verbose"
    if verbose:
        argv = argv[1:]
    if len(argv) < 2:
        sys.exit("usage: run-tests.py [--verbose] BUILD_DIR NAME [CTEST_ARG...]")
    build, name, args = argv[0], argv[1], argv[2:]
    os.makedirs(os.path.join(build, "Testing"), exist_ok=True)
    log = os.path.join(build, "Testing", "ctest.log")
    junit = os.path.abspath(os.path.join(build, "Testing", "junit.xml"))
    if os.path.exists(junit):
        os.remove(junit)
    print("Testing in %s/ (every line: %s)" % (build.rstrip("/"), log), flush=True)
    status = run_ctest(build, args, log, junit, verbose)

    try:
        cases = list(ET.parse(junit).getroot().iter("testcase"))
    except (OSError, ET.ParseError):
        cases = []
    if not cases:
        with open(log, errors="replace") as f:
            sys.stdout.write("".join(f.readlines()[-20:]))
        print("%s: no test ran (ctest's status %d)" % (name, status))
        return status or 1

    lines = {}
    with open(log, errors="replace") as f:
        for line in f:
            found = re.match(r"\s*\d+/\d+ Test +#\d+: (\S+) ", line)
            if found:
                lines[found.group(1)] = line.rstrip("\n")
    # The XML file writes a control character (the recorder's bell) as its code.
    output = {c.get("name"): re.sub(r"\[NON-XML-CHAR-0x([0-9A-F]+)\]",
                                    lambda code: chr(int(code.group(1), 16)),
                                    c.findtext("system-out") or "") for c in cases}
    status_of = {c.get("name"): c.get("status") for c in cases}
    failed = [c for c in cases if c.get("status") not in ("run", "notrun", "disabled")]
    skipped = [c for c in cases if c.get("status") in ("notrun", "disabled")]

    if not verbose:
        for case in failed:
            test = case.get("name")
            print(lines.get(test, test + ": failed"))
            sys.stdout.write(output[test].rstrip("\n") + "\n\n")

    reasons = {}
    for case in skipped:
        test = case.get("name")
        reasons.setdefault(skip_reason(case, output[test]), []).append(test)
    for reason, tests in reasons.items():
        line = "Skipped %s: %s" % (who(tests), reason)
        for other in status_of:
            if other in tests or not re.search(r"(?<![\w.])%s(?![\w.])" % re.escape(other),
                                               reason):
                continue
            result = {"run": "passed", "notrun": "was skipped", "disabled": "was disabled"}
            line += ". %s %s" % (other, result.get(status_of[other], "failed"))
            counts = inner_counts(output[other])
            if counts:
                line += " (%s there)" % counts
        print(line)

    if failed:
        print("Failed: " + ", ".join(case.get("name") for case in failed))
    print("%s: %d passed, %d failed, %d skipped" %
          (name, len(cases) - len(failed) - len(skipped), len(failed), len(skipped)))
    return status


if __name__ == "__main__":
    sys.exit(main())
