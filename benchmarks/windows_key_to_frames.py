#!/usr/bin/env python3
"""Key to both frames of its pair: nxt-drive.exe under Wine through COM5 (mapped to a
pseudo-terminal), beside the Linux program through a pseudo-terminal as its serial port; the same
scripted brick, the same typing on each program's own terminal. A key is typed once the pair of
the key before has come and its reply had time to go back.
Usage: windows_key_to_frames.py build-windows/nxt-drive.exe build/nxt-drive [KEYS]"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from windows_drive_end_to_end import START, Console  # noqa: E402
from windows_scripted_brick import ScriptedBrick  # noqa: E402

SETTLE_SECONDS = 0.1


def settle(console):
    """Lets the reply to the last pair go back and the brick's turn-around after it pass."""
    settled = time.monotonic() + SETTLE_SECONDS
    while time.monotonic() < settled:
        console.pump(max(settled - time.monotonic(), 0))


def measure(command, brick, keys):
    """Milliseconds from each key's write to its pair's first and second frame at the brick."""
    console = Console(command)
    firsts, times = [], []
    try:
        if not console.wait_for_text(START) or not brick.wait_for(1):
            raise SystemExit("%s did not open the brick:\n%s" % (" ".join(command), console.screen.text()))
        settle(console)  # the open's reply and the brick's turn-around after it
        for index in range(keys):
            expected = len(brick.telegrams) + 2
            typed = time.perf_counter()
            console.type(b"8" if index % 2 == 0 else b"4")
            if not brick.wait_for(expected):
                raise SystemExit("%s: no pair for key %d" % (" ".join(command), index))
            firsts.append((brick.arrivals[expected - 2] - typed) * 1000)
            times.append((brick.arrivals[expected - 1] - typed) * 1000)
            settle(console)
        console.type(b"\r")
        console.wait_for_end()
    finally:
        brick.close()
    return firsts, times


def report(what, times):
    print("  %-58s median %8.3f ms  max %8.3f ms  (%d keys)" % (what, statistics.median(times), max(times), len(times)))


def main():
    windows_program, linux_program = sys.argv[1], sys.argv[2]
    keys = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    linux_brick = ScriptedBrick(under_wine=False)
    linux = measure([linux_program, "--brick", linux_brick.path], linux_brick, keys)
    wine = measure(["wine", windows_program, "--brick", "COM5"], ScriptedBrick(), keys)
    wine_version = os.popen("wine --version").read().strip()
    print("one key to its pair's frames, the brick behind a pseudo-terminal:")
    for frame, index in (("first", 0), ("second", 1)):
        report("Linux program, serial port: %s frame" % frame, linux[index])
        report("nxt-drive.exe, %s, COM5: %s frame" % (wine_version, frame), wine[index])
        print("  ratio of the medians %.2f" % (statistics.median(wine[index]) / statistics.median(linux[index])))


if __name__ == "__main__":
    main()
