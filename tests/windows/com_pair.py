#!/usr/bin/env python3
"""Two COM ports joined back to back for the Windows tests under Wine.

Wine opens a COM port through the link $WINEPREFIX/dosdevices/comN, which
may lead to a pseudo-terminal. A pseudo-terminal's own pair is one port and
its master, and a master cannot be opened through a link, so this makes two
pseudo-terminals and copies what either master receives to the other: what
one port writes, the other reads, as over a null-modem cable.

    python3 com_pair.py "$WINEPREFIX" com200 com201 &
    # waits until it prints "ready", then:
    ORVANE_TEST_COM_A=COM200 ORVANE_TEST_COM_B=COM201 wine platform_win32_tests.exe

Wine links com1, com2, ... to the machine's own serial devices (/dev/ttyS*,
/dev/ttyUSB*) whenever it starts, over any link already there: the pair
takes numbers far above them.

It runs until it is ended (SIGTERM or SIGINT) and then removes its links.
"""
import os
import select
import signal
import sys
import tty


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    prefix, first, second = sys.argv[1:]
    dosdevices = os.path.join(prefix, "dosdevices")
    os.makedirs(dosdevices, exist_ok=True)
    ends = []
    for name in (first, second):
        master, slave = os.openpty()
        tty.setraw(slave)  # Wine sets its own line settings on open
        link = os.path.join(dosdevices, name.lower())
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.ttyname(slave), link)
        # The slave stays open here, so that the master never reads EIO
        # between two opens of the port.
        ends.append((master, slave, link))

    def finish(*_):
        for _, _, link in ends:
            if os.path.islink(link):
                os.remove(link)
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    print("ready", flush=True)
    masters = [ends[0][0], ends[1][0]]
    while True:
        readable, _, _ = select.select(masters, [], [])
        for fd in readable:
            try:
                data = os.read(fd, 65536)
            except OSError:
                continue
            other = masters[1] if fd == masters[0] else masters[0]
            while data:
                data = data[os.write(other, data):]


if __name__ == "__main__":
    main()
