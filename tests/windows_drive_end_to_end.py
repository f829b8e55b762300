#!/usr/bin/env python3
"""nxt-drive.exe under Wine driving a scripted brick through COM5, which Wine maps to a
pseudo-terminal (tests/windows_scripted_brick.py), with the program's console on another
pseudo-terminal: what a user types there becomes the console's key records, and what the program
writes is read from the screen Wine draws (tests/windows_end_to_end.py), not from the bytes.
Usage: windows_drive_end_to_end.py build-windows/nxt-drive.exe"""
import os
import pty
import re
import select
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from windows_end_to_end import COLUMNS, ROWS, Screen  # noqa: E402
from windows_scripted_brick import GET_DEVICE_INFO, STOP, ScriptedBrick, matches_steps, pair, stops_both  # noqa: E402

PATIENCE_SECONDS = 30
F7, UP = b"\x1b[18~", b"\x1b[A"
START = "Communication start with NXT..."
# Wine reports a program that ended with STATUS_CONTROL_C_EXIT (0xC000013A) by its low byte.
CONTROL_C_EXIT = 0x3A
WINE_DIAGNOSTIC = re.compile(r"wine client error:|[0-9a-f]{4}:(err|fixme|warn):")


class Console:
    """A program (`command`: nxt-drive.exe under Wine, or the Linux program) on a pseudo-terminal
    of its own, as a user's terminal would hold it."""

    def __init__(self, command):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.environ["COLUMNS"], os.environ["LINES"] = str(COLUMNS), str(ROWS)
            # Wine's console takes the terminal over once it reads it; until then the kernel's echo
            # would draw what is typed.
            attributes = termios.tcgetattr(0)
            attributes[3] &= ~termios.ECHO
            termios.tcsetattr(0, termios.TCSANOW, attributes)
            os.execvp(command[0], command)
        self.screen = Screen()
        self.status = None

    def pump(self, seconds):
        """Reads what the program draws for up to `seconds`; false once it ended."""
        ready, _, _ = select.select([self.master], [], [], seconds)
        if not ready:
            return True
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return False
        self.screen.feed(data)
        return bool(data)

    def wait_for_text(self, text):
        deadline = time.monotonic() + PATIENCE_SECONDS
        while text not in self.screen.text() and time.monotonic() < deadline:
            if not self.pump(0.2):
                break
        return text in self.screen.text()

    def type(self, keys):
        os.write(self.master, keys)

    def wait_for_end(self):
        deadline = time.monotonic() + PATIENCE_SECONDS
        while time.monotonic() < deadline and self.pump(0.2):
            pass
        _, status = os.waitpid(self.pid, 0)
        os.close(self.master)
        self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def lines(self):
        """The program's lines on the screen: not Wine's own diagnostics, which its client and
        server write on the same terminal (a thread cut short as the process exits, say)."""
        return [line for line in self.screen.text().split("\n")
                if line.strip() and not WINE_DIAGNOSTIC.match(line)]


class Case:
    def __init__(self, name):
        self.name = name
        self.problems = []
        self.skipped = None  # why it could not run here

    def expect(self, condition, what):
        if not condition:
            self.problems.append(what)


def drive_and_type(program, case, keys_and_telegrams, end, answers_stops=True, arguments=("--brick", "COM5")):
    """Types each key once the brick has all the telegrams the keys before it sent; then `end`.
    Returns the brick's telegrams, the console, the count before the end."""
    brick = ScriptedBrick(answers_stops=answers_stops)
    console = Console(["wine", program] + list(arguments))
    try:
        case.expect(console.wait_for_text(START), "no start line")
        case.expect(brick.wait_for(1), "no GET DEVICE INFO at the open")
        for keys, expected in keys_and_telegrams:
            console.type(keys)
            case.expect(brick.wait_for(expected), "the brick got %d telegrams after %r, not %d"
                        % (len(brick.telegrams), keys, expected))
        before = len(brick.telegrams)
        console.type(end)
        console.wait_for_end()
        return list(brick.telegrams), console, before
    finally:
        brick.close()


def shown(telegrams):
    return [t.hex() for t in telegrams]


def case_keys(program):
    case = Case("8, F7, Up, a shifted A, 4, 6, 5, Enter")
    # Each key once the brick has the pair of the key before: F7, Up and A send the powers again.
    keys = [(b"8", 3), (F7, 5), (UP, 7), (b"A", 9), (b"4", 11), (b"6", 13), (b"5", 15)]
    telegrams, console, _ = drive_and_type(program, case, keys, b"\r")
    drive = pair(-30, -30)
    steps = [[GET_DEVICE_INFO], drive, drive, drive, drive, pair(-30, 30), pair(30, -30), STOP, STOP]
    case.expect(matches_steps(telegrams, steps), "telegrams: %s" % shown(telegrams))
    lines = [START, "Foward", "Turn Left", "Turn Right", "Stop", "Stop"]
    case.expect(console.lines() == lines, "the screen:\n%s" % console.screen.text())
    case.expect(console.status == 0, "status %d, not 0" % console.status)
    return case


def case_stop_not_confirmed(program):
    case = Case("Enter, the stop not confirmed")
    telegrams, console, before = drive_and_type(program, case, [(b"8", 3)], b"\r", answers_stops=False)
    case.expect(stops_both(telegrams[before:]), "the stop: %s" % shown(telegrams[before:]))
    case.expect("the stop did not reach the brick, its motors may still be running" in console.screen.text(),
                "no line for the stop, screen:\n%s" % console.screen.text())
    case.expect(console.status == 1, "status %d, not 1" % console.status)
    return case


def case_ctrl_c(program):
    case = Case("Ctrl-C while driving")
    telegrams, console, before = drive_and_type(program, case, [(b"8", 3)], b"\x03")
    case.expect(matches_steps(telegrams[before:], [STOP]), "after Ctrl-C: %s" % shown(telegrams[before:]))
    case.expect(console.status == CONTROL_C_EXIT, "status %d, not %d" % (console.status, CONTROL_C_EXIT))
    return case


def case_piped_keys(program):
    case = Case("keys from a file, then its end")
    keys = "/tmp/nxt-drive-windows-keys-%d" % os.getpid()
    with open(keys, "wb") as file:
        file.write(b"8")
    brick = ScriptedBrick()
    try:
        result = subprocess.run(["wine", program, "--brick", "COM5"], stdin=open(keys, "rb"), capture_output=True,
                                timeout=PATIENCE_SECONDS)
        telegrams = list(brick.telegrams)
    finally:
        brick.close()
        os.unlink(keys)
    # The end comes right after the key: its pair, not written yet when the stop came, may have
    # given way to the stop.
    case.expect(matches_steps(telegrams, [[GET_DEVICE_INFO], pair(-30, -30), STOP]) or
                matches_steps(telegrams, [[GET_DEVICE_INFO], STOP]), "telegrams: %s" % shown(telegrams))
    case.expect(result.stdout.replace(b"\r", b"") == (START + "\nFoward\n").encode(), "stdout %r" % result.stdout)
    case.expect(result.returncode == 0, "status %d, not 0" % result.returncode)
    return case


def case_hold(program):
    # Wine's console makes a key-up record right after each key-down: with --hold a press alone
    # drives, then stops at its release, as 5 does.
    case = Case("--hold: 8 pressed and let go")
    telegrams, console, _ = drive_and_type(program, case, [(b"8", 5)], b"\r", arguments=("--hold", "--brick", "COM5"))
    case.expect(matches_steps(telegrams, [[GET_DEVICE_INFO], pair(-30, -30), STOP, STOP]),
                "telegrams: %s" % shown(telegrams))
    case.expect(console.lines() == [START, "Foward", "Stop", "Stop"], "the screen:\n%s" % console.screen.text())
    case.expect(console.status == 0, "status %d, not 0" % console.status)
    return case


def case_hang_up(program):
    # The port hangs up while driving (the Bluetooth link ended): the loss line; the look opens the
    # port again and asks who answers; the same brick is stopped and waits for a key, which drives.
    case = Case("the port hangs up while driving, then the brick answers again")
    brick = ScriptedBrick()
    console = Console(["wine", program, "--brick", "COM5"])
    try:
        case.expect(console.wait_for_text(START) and brick.wait_for(1), "no start")
        console.type(b"8")
        case.expect(brick.wait_for(3), "no pair for 8")
        if not brick.hang_up():
            console.type(b"\r")
            console.wait_for_end()
            case.skipped = "hanging up a pseudo-terminal (TIOCVHANGUP) needs CAP_SYS_ADMIN; run as root for this case"
            return case
        case.expect(console.wait_for_text("nxt-drive: lost the brick"), "no loss line:\n%s" % console.screen.text())
        back = "nxt-drive: the brick is back; it was stopped; press a key to drive it"
        case.expect(console.wait_for_text(back), "no back line:\n%s" % console.screen.text())
        # The stop goes first, whatever is typed once the line is there.
        steps = [[GET_DEVICE_INFO], pair(-30, -30), [GET_DEVICE_INFO], STOP]
        console.type(b"4")
        steps.append(pair(-30, 30))
        case.expect(brick.wait_until(lambda telegrams: matches_steps(telegrams, steps)), "no pair for 4 after the return")
        console.type(b"\r")
        console.wait_for_end()
        telegrams = list(brick.telegrams)
    finally:
        brick.close()
    steps.append(STOP)
    case.expect(matches_steps(telegrams, steps), "telegrams: %s" % shown(telegrams))
    case.expect(console.status == 0, "status %d, not 0" % console.status)
    return case


def case_missing_port(program):
    # The port is opened after the start line, as Windows connects a Bluetooth port at its open.
    case = Case("--brick COM7, which does not exist")
    console = Console(["wine", program, "--brick", "COM7"])
    console.wait_for_end()
    text = console.screen.text()
    case.expect(text.startswith(START + "\nnxt-drive: cannot open the brick") and "COM7 does not exist" in text,
                "the screen:\n%s" % text)
    case.expect(console.status == 1, "status %d, not 1" % console.status)
    return case


def main():
    program = sys.argv[1]
    failures = 0
    for run in (case_keys, case_stop_not_confirmed, case_ctrl_c, case_piped_keys, case_hold, case_hang_up,
                case_missing_port):
        case = run(program)
        if case.skipped and not case.problems:
            print("SKIPPED: %s: %s" % (case.name, case.skipped))
        elif case.problems:
            failures += 1
            print("FAILED: %s:\n  %s" % (case.name, "\n  ".join(case.problems)))
        else:
            print("ok: %s" % case.name)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
