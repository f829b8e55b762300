#!/usr/bin/env python3
"""Runs a Windows test program under Wine with its COM5 mapped to a pseudo-terminal, whose other
side sends back every byte it gets. Wine's documented HKLM\\Software\\Wine\\Ports value maps the
port (a bare dosdevices link can be rewritten by Wine's mount manager); the program starts once
the Wine server that wrote the value has ended, so that a new one maps the port. Exits with the program's status.
Usage: windows_com_port_peer.py PROGRAM.exe [ARGUMENTS...]"""
import os
import pty
import select
import subprocess
import sys
import tty

PORT = "COM5"


def main():
    master, slave = pty.openpty()
    tty.setraw(slave)
    subprocess.run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", PORT, "/d", os.ttyname(slave), "/f"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    program = subprocess.Popen(["wine"] + sys.argv[1:], env=dict(os.environ, NXT_TEST_COM_PORT=PORT))
    while program.poll() is None:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                data = os.read(master, 4096)
            except OSError:
                break
            os.write(master, data)
    status = program.wait()
    subprocess.run(["wine", "reg", "delete", r"HKLM\Software\Wine\Ports", "/v", PORT, "/f"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The terminal goes only after the Wine server that holds the port has ended.
    subprocess.run(["wineserver", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(master)
    os.close(slave)
    sys.exit(status)


if __name__ == "__main__":
    main()
