#!/usr/bin/env python3
"""Instructions per iteration, per function, from callgrind.

Runs `per_iteration --one LIBRARY PROBLEM N K` under valgrind's callgrind at
two iteration counts K1 < K2 and prints, for the functions whose exclusive
instruction count grew, the growth divided by K2 - K1: what one more
iteration costs, the run's setup and the program's start cancelled out.
Inlined code is counted where callgrind places it: under the source file it
comes from and the function it was inlined into.

  profile.py BINARY LIBRARY PROBLEM N [K1 K2] [--top T]
"""
import os
import re
import subprocess
import sys
import tempfile

LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$")


def counts(binary, args):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary,
                        "--one"] + args, check=True, capture_output=True)
        text = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no", "--tree=none", "--inclusive=no", out], check=True,
                              capture_output=True, text=True).stdout
    table, total = {}, 0
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        value = int(m.group(1).replace(",", ""))
        name = m.group(2)
        if name.startswith("PROGRAM TOTALS"):
            total = value
            continue
        name = re.sub(r"\s*\[[^\]]*\]$", "", name)
        table[name] = table.get(name, 0) + value
    return total, table


def short(name, width=110):
    file, _, function = name.partition(":")
    function = re.sub(r"\(anonymous namespace\)::", "", function)
    function = re.sub(r"valley::(wolfe::|api::)?", "", function)
    function = re.sub(r"<[^<>]*(<[^<>]*>[^<>]*)*>", "<..>", function)
    label = os.path.basename(file) + ": " + function
    return label if len(label) <= width else label[: width - 3] + "..."


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--top")]
    top = 25
    for a in sys.argv[1:]:
        if a.startswith("--top="):
            top = int(a.split("=", 1)[1])
    if len(args) < 4:
        sys.exit(__doc__)
    binary, library, problem, n = args[:4]
    k1, k2 = (int(args[4]), int(args[5])) if len(args) >= 6 else (10, 20)
    t1, a = counts(binary, [library, problem, n, str(k1)])
    t2, b = counts(binary, [library, problem, n, str(k2)])
    per = (t2 - t1) / (k2 - k1)
    rows = []
    for name in set(a) | set(b):
        d = (b.get(name, 0) - a.get(name, 0)) / (k2 - k1)
        if d > 0:
            rows.append((d, name))
    rows.sort(reverse=True)
    print(f"{library}, {problem}, n = {n}: {per:,.0f} instructions per iteration "
          f"(K = {k1} and {k2})")
    for d, name in rows[:top]:
        print(f"{d:12,.0f}  {100 * d / per:5.1f}%  {short(name)}")


if __name__ == "__main__":
    main()
