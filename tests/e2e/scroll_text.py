#!/usr/bin/env python3
"""Prints what a terminal shows in ordinary work, a long listing in colour as `ls -lR` over a
big tree gives mixed with a build's long log lines, LINES_PER_S lines a second, until the
file STOP exists; then the screen stands still (the process waits).

  scroll_text.py STOP [LINES_PER_S]
"""
import os
import random
import sys
import time

STOP = sys.argv[1]
RATE = float(sys.argv[2]) if len(sys.argv) > 2 else 40
rnd = random.Random(27)
SYL = ["ka", "lo", "mi", "net", "sr", "vid", "en", "cod", "ar", "tus", "pix", "bu", "fer", "gro", "ul"]
EXT = [("", "34;1"), (".cpp", "0"), (".hpp", "0"), (".sh", "32;1"), (".png", "35;1"), (".tar.gz", "31;1"), (".md", "0"), (".so", "36")]
USERS = ["anna", "root", "build", "www-data"]
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


def name():
    return "".join(rnd.choice(SYL) for _ in range(rnd.randint(1, 4))) + rnd.choice(["", "_", "-"]) * rnd.randint(0, 1)


def line(depth):
    ext, colour = rnd.choice(EXT)
    kind = "d" if ext == "" else "-"
    perm = kind + "".join(rnd.choice(["rwx", "rw-", "r-x", "r--"]) for _ in range(3))
    size = 4096 if kind == "d" else int(rnd.paretovariate(0.6) * 100)
    stamp = f"{rnd.choice(MONTHS)} {rnd.randint(1, 28):2d} {rnd.randint(0, 23):02d}:{rnd.randint(0, 59):02d}"
    return f"{perm} {rnd.randint(1, 9):2d} {rnd.choice(USERS):<8} {rnd.choice(USERS):<8} {size:>10} {stamp} \x1b[{colour}m{name()}{ext}\x1b[0m"


FLAGS = ["-O2", "-g", "-Wall", "-Wextra", "-std=c++20", "-fPIC", "-DNDEBUG", "-pthread", "-Iinclude", "-Isrc", "-I/usr/include/boost"]


def log_line(n):
    src = "/".join(name() for _ in range(rnd.randint(2, 5))) + ".cpp"
    flags = " ".join(rnd.sample(FLAGS, rnd.randint(4, len(FLAGS))))
    pct = f"[{n * 7 % 100:3d}%]"
    pick = rnd.random()
    if pick < 0.7:
        return f"\x1b[32m{pct} Building CXX object CMakeFiles/{name()}.dir/src/{src}.o\x1b[0m  c++ {flags} -c src/{src}"
    if pick < 0.9:
        return f"src/{src}:{rnd.randint(1, 900)}:{rnd.randint(1, 80)}: \x1b[35;1mwarning:\x1b[0m unused variable '{name()}' [-Wunused-variable]  in {name()}::{name()}({name()}&, std::size_t)"
    return f"\x1b[36m{pct} Linking CXX executable {name()}\x1b[0m  c++ {flags} -o {name()} " + " ".join(f"lib{name()}.a" for _ in range(rnd.randint(3, 9)))


def main():
    out = sys.stdout
    path = "."
    next_at = time.monotonic()
    n = 0
    while not os.path.exists(STOP):
        if n % rnd.randint(8, 40) == 0:
            path = path + "/" + name() if path.count("/") < 6 and rnd.random() < 0.6 else "./" + name()
            out.write(f"\n\x1b[1m{path}:\x1b[0m\ntotal {rnd.randint(8, 9000)}\n")
        out.write((log_line(n) if rnd.random() < 0.35 else line(path.count("/"))) + "\n")
        out.flush()
        n += 1
        next_at += 1 / RATE
        time.sleep(max(0, next_at - time.monotonic()))
    out.write("\x1b[?25l")  # no blinking cursor on the still screen
    out.flush()
    while True:
        time.sleep(3600)


main()
