#!/usr/bin/env python3
"""The devices of nxt-drive.exe under Wine, which has none of them: --list and --gamepad finding
nothing, and --hold's releases from the key records Wine's console makes of a key typed on a
pseudo-terminal (Wine sends the key-up right after the key-down, so a press alone lets go at once).
Usage: windows_devices_end_to_end.py build-windows/nxt-drive.exe build-windows/tests/windows_hold_probe.exe"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from windows_end_to_end import COLUMNS, run  # noqa: E402


def check(name, status, text, expected_status, expected_lines):
    lines = text.splitlines()
    missing = [line for line in expected_lines if not any(line in shown for shown in lines)]
    if status != expected_status or missing:
        print("FAILED: %s: status %d (expected %d), screen:\n%s\n(expected on it: %r)"
              % (name, status, expected_status, text, missing))
        return 1
    print("ok: %s: status %d, on the screen: %r" % (name, status, expected_lines))
    return 0


def check_one_line(name, status, text, expected_status, expected_line):
    """The screen holds exactly the one line, wrapped at the screen's width."""
    rows = text.splitlines() or [""]
    shown = "".join(row.ljust(COLUMNS) for row in rows[:-1]) + rows[-1]
    if status != expected_status or shown != expected_line:
        print("FAILED: %s: status %d (expected %d), screen:\n%s\n(expected only: %r)"
              % (name, status, expected_status, text, expected_line))
        return 1
    print("ok: %s: status %d, one line: %r" % (name, status, expected_line))
    return 0


def main():
    program, probe = sys.argv[1], sys.argv[2]
    failures = 0
    cases = [
        (["--list"], 1, "nxt-drive: no brick found: plug one in by USB (its driver bound to WinUSB), or pair one "
                        "in Windows' Bluetooth settings, which makes its COM port (an unpaired brick has none)"),
        (["--gamepad"], 1, "nxt-drive: no gamepad found: connect an XInput controller, by USB or paired"),
        (["--gamepad=3"], 1, "nxt-drive: no gamepad found in XInput's slot 3: connect one there, or give none for "
                             "the first connected"),
        (["--gamepad=4"], 2, "nxt-drive: --gamepad=4: on Windows a controller is its XInput slot, 0 to 3"),
    ]
    for arguments, expected_status, expected_line in cases:
        status, text = run(program, arguments)
        failures += check_one_line("nxt-drive.exe " + " ".join(arguments), status, text, expected_status,
                                   expected_line)
    status, text = run(probe, [], wait_for="ready", typed=b"8")
    failures += check("the key records of an 8 typed, with --hold's rules", status, text, 0, ["held 8", "let go"])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
