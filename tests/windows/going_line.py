#!/usr/bin/env python3
"""A COM port whose line goes away on request, for the Windows tests under Wine.

Wine opens a COM port through the link $WINEPREFIX/dosdevices/comN to a
pseudo-terminal. This holds one and its master, and throws away whatever the
port writes. When the file TRIGGER appears, the line goes as an unplugged
adapter's does: the master closes (the kernel hangs up every open of the
port), a fresh line takes the link, ready for the next case, and TRIGGER
is removed.

    python3 going_line.py "$WINEPREFIX" com7 /tmp/trigger &
    # waits until it prints "ready", then:
    ORVANE_TEST_COM_GOES=COM7 ORVANE_TEST_COM_GOES_TRIGGER='Z:\\tmp\\trigger' wine platform_win32_tests.exe

It runs until it is ended (SIGTERM or SIGINT) and then removes its link.
"""
import os
import select
import signal
import sys
import tty


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    prefix, name, trigger = sys.argv[1:]
    link = os.path.join(prefix, "dosdevices", name.lower())
    os.makedirs(os.path.dirname(link), exist_ok=True)

    def finish(*_):
        if os.path.islink(link):
            os.remove(link)
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)

    def fresh_line():
        master, slave = os.openpty()
        tty.setraw(slave)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.ttyname(slave), link)
        # Ours stays open, so that the line lives between two opens of the port.
        return master, slave

    master, slave = fresh_line()
    print("ready", flush=True)
    while True:
        while not os.path.exists(trigger):
            readable, _, _ = select.select([master], [], [], 0.01)
            if readable:
                try:
                    os.read(master, 65536)
                except OSError:
                    pass
        os.close(master)
        os.close(slave)
        # The next line is in place before the trigger goes.
        master, slave = fresh_line()
        os.remove(trigger)

if __name__ == "__main__":
    main()
