#!/usr/bin/env python3
"""nxt-drive.exe under Wine with its console on a pseudo-terminal. Wine draws its console with
escape sequences between the characters, so the test reads the screen those bytes draw, not the
bytes. Usage: windows_end_to_end.py build-windows/nxt-drive.exe VERSION"""
import os
import pty
import re
import select
import subprocess
import sys
import time

PATIENCE_SECONDS = 60
ROWS, COLUMNS = 25, 80
# The sequences Wine's console draws with: cursor moves, erasing, colours, modes.
SEQUENCE = re.compile(rb"\x1b\[([?0-9;]*)([@-~])|\x1b\][^\x07]*\x07|\x1b[()][0-9A-Za-z]|\x1b[=>78]")


class Screen:
    """A small terminal: enough of ECMA-48 to show what Wine's console draws."""

    def __init__(self):
        self.cells = [[" "] * COLUMNS for _ in range(ROWS)]
        self.row = self.column = 0

    def put(self, character):
        if self.column >= COLUMNS:
            self.column = 0
            self.line_feed()
        self.cells[self.row][self.column] = character
        self.column += 1

    def line_feed(self):
        if self.row == ROWS - 1:
            self.cells.pop(0)
            self.cells.append([" "] * COLUMNS)
        else:
            self.row += 1

    def control(self, parameters, final):
        private = parameters.startswith(b"?")
        numbers = [int(n) if n else 0 for n in parameters.lstrip(b"?").split(b";")] if parameters else []
        first = numbers[0] if numbers else 0
        if private or final == b"m":
            return
        if final == b"H" or final == b"f":
            self.row = min(max((numbers[0] if numbers else 1) - 1, 0), ROWS - 1)
            self.column = min(max((numbers[1] if len(numbers) > 1 else 1) - 1, 0), COLUMNS - 1)
        elif final == b"C":
            self.column = min(self.column + max(first, 1), COLUMNS - 1)
        elif final == b"D":
            self.column = max(self.column - max(first, 1), 0)
        elif final == b"A":
            self.row = max(self.row - max(first, 1), 0)
        elif final == b"B":
            self.row = min(self.row + max(first, 1), ROWS - 1)
        elif final == b"G":
            self.column = min(max(first, 1) - 1, COLUMNS - 1)
        elif final == b"K":
            start, end = {0: (self.column, COLUMNS), 1: (0, self.column + 1), 2: (0, COLUMNS)}.get(first, (0, 0))
            for column in range(start, end):
                self.cells[self.row][column] = " "
        elif final == b"J":
            rows = {0: range(self.row + 1, ROWS), 1: range(0, self.row), 2: range(ROWS)}.get(first, range(0))
            for row in rows:
                self.cells[row] = [" "] * COLUMNS
            if first == 0:
                self.control(b"0", b"K")

    def feed(self, data):
        position = 0
        while position < len(data):
            match = SEQUENCE.match(data, position)
            if match:
                if match.group(2):
                    self.control(match.group(1), match.group(2))
                position = match.end()
                continue
            byte = data[position]
            position += 1
            if byte == 0x0D:
                self.column = 0
            elif byte == 0x0A:
                self.line_feed()
            elif byte == 0x08:
                self.column = max(self.column - 1, 0)
            elif byte >= 0x20 and byte != 0x7F:
                self.put(chr(byte))

    def text(self):
        return "\n".join("".join(row).rstrip() for row in self.cells).strip("\n")


def run(program, arguments, wait_for=None, typed=b""):
    """Runs the program on a new pseudo-terminal until it ends, typing `typed` once `wait_for` is on
    its screen. Returns its status and its screen."""
    pid, master = pty.fork()
    if pid == 0:
        os.environ["COLUMNS"], os.environ["LINES"] = str(COLUMNS), str(ROWS)
        os.execvp("wine", ["wine", program] + arguments)
    screen = Screen()
    deadline = time.monotonic() + PATIENCE_SECONDS
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if not ready:
            continue
        try:
            data = os.read(master, 65536)
        except OSError:  # the program ended and its terminal hung up
            break
        if not data:
            break
        screen.feed(data)
        if wait_for is not None and wait_for in screen.text():
            os.write(master, typed)
            wait_for = None
    _, status = os.waitpid(pid, 0)
    os.close(master)
    return os.waitstatus_to_exitcode(status), screen.text()


def main():
    program = sys.argv[1]
    version = sys.argv[2]
    cases = [
        # Longer than the screen: its last line is the one left on it.
        (["--help"], 0, "See README.txt for pairing, the COM port, WinUSB and every message."),
        (["--version"], 0, "nxt-drive " + version),
        (["--bogus"], 2, "nxt-drive: unknown option '--bogus'; see 'nxt-drive --help'"),
        (["--power", "0"], 2, "nxt-drive: --power wants a whole number from 1 to 100, not '0'"),
        ([], 1, "nxt-drive: no brick found"),
    ]
    failures = 0
    for arguments, expected_status, expected_text in cases:
        status, text = run(program, arguments)
        name = "nxt-drive.exe " + " ".join(arguments)
        if status != expected_status or expected_text not in text:
            failures += 1
            print("FAILED: %s: status %d (expected %d), screen:\n%s\n(expected on it: %r)"
                  % (name, status, expected_status, text, expected_text))
        else:
            print("ok: %s: status %d, on the screen: %r" % (name, status, expected_text))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
