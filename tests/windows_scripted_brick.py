"""A brick on the other side of a pseudo-terminal that Wine maps to a COM port: it takes the
telegrams a program writes to the port (each after its 2-byte length) and answers as a brick does,
GET DEVICE INFO with its name and address, SETOUTPUTSTATE and GETOUTPUTSTATE with their replies.
Used by the Windows end-to-end tests and the benchmark."""
import atexit
import fcntl
import os
import pty
import select
import subprocess
import threading
import time
import tty

PORT = "COM5"
TIOCVHANGUP = 0x5437  # linux/include/uapi/asm-generic/ioctls.h
ADDRESS = bytes([0x00, 0x16, 0x53, 0x0A, 0x0B, 0x0C])
GET_DEVICE_INFO = bytes([0x01, 0x9B])
PORT_A, PORT_C = 0, 2


def output_command(port, power, reply_wanted):
    """A SETOUTPUTSTATE telegram as the program sends it: motor on and braked, regulated, running."""
    return bytes([0x00 if reply_wanted else 0x80, 0x04, port, power & 0xFF, 0x03, 0x00, 0x00, 0x20, 0, 0, 0, 0])


def pair(a, c):
    """A pair as the brick receives it: port A's frame asks for no reply, port C's for one."""
    return [output_command(PORT_A, a, False), output_command(PORT_C, c, True)]


# A stop as the brick gets it: the stop pair; or, asked for while the reply to the pair before was
# still on its way, the pair asking no reply and then the powers asked for on A and C.
STOP = "stop"
STOP_WHILE_OWED = [output_command(PORT_A, 0, False), output_command(PORT_C, 0, False),
                   bytes([0x00, 0x06, PORT_A]), bytes([0x00, 0x06, PORT_C])]


def matches_steps(telegrams, steps):
    """Whether `telegrams` are `steps` in order: each a list of telegrams, or STOP in either form."""
    position = 0
    for step in steps:
        if step == STOP:
            if telegrams[position:position + 4] == STOP_WHILE_OWED:
                position += 4
                continue
            step = pair(0, 0)
        if telegrams[position:position + len(step)] != step:
            return False
        position += len(step)
    return position == len(telegrams)


def stops_both(telegrams):
    """The first two telegrams stop A and C, a reply asked for or not."""
    return [bytes([0x80]) + t[1:] for t in telegrams[:2]] == [bytes([0x80]) + t[1:] for t in pair(0, 0)]


# The path Wine's COM5 is mapped to for the whole run: a link to the current brick's terminal.
LINK = "/tmp/nxt-drive-com5-%d" % os.getpid()
_mapped = False


def _map_com5_once():
    """Maps COM5 to LINK (Wine's documented HKLM\\Software\\Wine\\Ports value), once a run; a new
    Wine server maps it, so the one that wrote the value ends first. Undone at the run's end."""
    global _mapped
    if _mapped:
        return
    subprocess.run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", PORT, "/d", LINK, "/f"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _mapped = True
    atexit.register(_unmap_com5)


def _unmap_com5():
    subprocess.run(["wine", "reg", "delete", r"HKLM\Software\Wine\Ports", "/v", PORT, "/f"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if os.path.lexists(LINK):
        os.unlink(LINK)


class ScriptedBrick:
    """Points Wine's COM5 at a new pseudo-terminal (or, `under_wine` False, leaves its path for the
    Linux program) and answers on it. `answers_stops` False: a stop
    pair's reply never comes (the brick is out of reach at the end)."""

    def __init__(self, answers_stops=True, under_wine=True):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        # Without Wine, the Linux program opens the terminal itself, by this path.
        self.path = os.ttyname(self.slave)
        self.under_wine = under_wine
        self.answers_stops = answers_stops
        self.telegrams = []
        self.arrivals = []  # when each telegram's last byte came, time.perf_counter()
        self.powers = {PORT_A: 0, PORT_C: 0}
        self.changed = threading.Condition()
        self.ending = False
        self.holder = None
        if under_wine:
            self._hold_the_terminal()
            self._map_port()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _hold_the_terminal(self):
        """Makes the port's terminal the controlling terminal of a session of its own, which ignores
        the hang-up's SIGHUP: else the first session leader that opens it takes it, and that is
        Wine's server, whom a hang-up then signals (and who dumps its objects on the console)."""
        self.holder = subprocess.Popen(["setsid", "sh", "-c", 'trap "" HUP; exec sleep 1000000 < "$0"', self.path],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _map_port(self):
        # COM5 stays mapped to one link for the whole run; each brick points the link at its own
        # terminal, so that Wine's server is started anew only once.
        _map_com5_once()
        staged = LINK + ".new"
        if os.path.lexists(staged):
            os.unlink(staged)
        os.symlink(self.path, staged)
        os.replace(staged, LINK)

    def close(self):
        self.ending = True
        self.thread.join()
        if self.under_wine:
            # The program and Wine's server let the terminal go before it closes.
            subprocess.run(["wineserver", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.holder is not None:
            self.holder.kill()
            self.holder.wait()
        os.close(self.master)
        os.close(self.slave)

    def hang_up(self):
        """Hangs the port up as rfcomm does when the Bluetooth link ends: every open file of it, the
        program's too, and the brick's own. Returns false where this user may not (it needs
        CAP_SYS_ADMIN)."""
        try:
            fcntl.ioctl(self.slave, TIOCVHANGUP)
        except PermissionError:
            return False
        # The brick's own file of the port went with it; a new one keeps the terminal there.
        os.close(self.slave)
        self.slave = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.slave)
        return True

    def wait_for(self, count, patience=30):
        """Waits until `count` telegrams came; returns whether they did."""
        return self.wait_until(lambda telegrams: len(telegrams) >= count, patience)

    def wait_until(self, done, patience=30):
        """Waits until `done(telegrams)` holds; returns whether it did."""
        deadline = time.monotonic() + patience
        with self.changed:
            while not done(self.telegrams):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
        return True

    def _answer(self, telegram):
        if telegram == GET_DEVICE_INFO:
            name = b"NXT".ljust(15, b"\0")
            return bytes([0x02, 0x9B, 0x00]) + name + ADDRESS + bytes([0]) + bytes(8)
        if len(telegram) >= 4 and telegram[1] == 0x04:
            self.powers[telegram[2]] = telegram[3]  # a motor takes its power, asked for a reply or not
        if len(telegram) < 2 or telegram[0] != 0x00:
            return None
        opcode = telegram[1]
        if opcode == 0x04:
            if telegram[3] == 0 and not self.answers_stops:
                return None
            return bytes([0x02, 0x04, 0x00])
        if opcode == 0x06:
            if not self.answers_stops:
                return None
            port = telegram[2]
            return bytes([0x02, 0x06, 0x00, port, self.powers.get(port, 0), 0x03, 0, 0, 0x20]) + bytes(16)
        return bytes([0x02, opcode, 0x00])

    def _serve(self):
        pending = b""
        while not self.ending:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if not ready:
                continue
            try:
                pending += os.read(self.master, 4096)
            except OSError:
                continue
            now = time.perf_counter()
            while len(pending) >= 2:
                length = pending[0] | pending[1] << 8
                if len(pending) < 2 + length:
                    break
                telegram, pending = pending[2:2 + length], pending[2 + length:]
                # Recorded before it is answered: whatever the answer makes the program do comes after.
                with self.changed:
                    self.telegrams.append(telegram)
                    self.arrivals.append(now)
                    self.changed.notify_all()
                answer = self._answer(telegram)
                if answer is not None:
                    os.write(self.master, bytes([len(answer), 0]) + answer)
