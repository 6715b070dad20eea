#pragma once
// The latency timer of an FTDI USB serial adapter.
//
// A full-speed FTDI chip hands received bytes to the host in USB packets of
// up to 62 data bytes: a packet goes when 62 bytes have gathered or when the
// chip's latency timer runs out, and the timer restarts at every hand-over.
// A short reply therefore reaches the host up to one latency after its last
// byte. The kernel leaves the timer at the chip's 16 ms; at 1 ms the
// updater's thousands of short replies each arrive up to 15 ms sooner.
//
// A program that holds the port may ask for low latency without root
// (ASYNC_LOW_LATENCY through TIOCSSERIAL: ftdi_sio then sets the timer to
// 1 ms); the timer in force is readable, and writable by root, at
// <root>/sys/class/tty/ttyUSB<N>/device/latency_timer.
//
// On Windows the FTDI driver takes the timer from the device's registry
// value "Device Parameters\LatencyTimer" when the port is opened; changing
// it needs administrator rights and a reopen. The updater only reads it
// there: it lowers nothing and so restores nothing, and reports what is in
// force. The adapter's identifier is its device instance identifier.

#include "platform/port_handle.h"

#include <optional>
#include <string>

namespace platform {

struct Latency_Timer {
    // The timer in force in milliseconds after our attempt; nullopt when the
    // device has none (not an FTDI adapter, or no USB adapter at all).
    std::optional<int> ms;
    bool requested = false;  // low latency was asked of the driver
    bool written = false;    // the sysfs file took 1
    // The timer as it was found, before any attempt; nullopt when there is none.
    std::optional<int> found;

    // Whether the attempt changed what the adapter was left with: then the
    // found value is to be given back when the adapter is let go.
    bool Lowered() const { return found && (requested || written); }
};

// The ttyUSB<N> name behind a device path: its own name, or where its links
// lead (by-id and by-path links, the fake tree's links to pseudo-terminals).
// Empty when neither is a ttyUSB name. On Windows: the identifier of the
// registered device whose port name is the path's COM name; empty when none.
std::string Usb_Tty_Of(const std::string& devicePath);

// The timer in force for ttyUSB<N>, read below the device root.
std::optional<int> Read_Latency_Timer(const std::string& identifier);

// Lowers the timer of the adapter open on `port` to 1 ms, but only when it is
// not 1 already (a change while the timer counts can hold one read back by a
// quarter second, and the scan opens ports again and again): first the
// driver's low-latency request, then, where the timer is still above 1 and
// the file takes it, a write of 1. Reports what is in force afterwards.
Latency_Timer Lower_Latency_Timer(Port_Handle port, const std::string& identifier);

// Gives the adapter back the timer `lowered` found, when Lower_Latency_Timer
// changed it: the driver's low-latency request is withdrawn on `port` (the
// port still open; kNo_Port when it is closed already, and then only the file can
// be written), and where the file still says otherwise and takes it, the
// found value is written. Other programs and the next run find the adapter
// as it was. Returns what is in force afterwards.
std::optional<int> Restore_Latency_Timer(Port_Handle port, const std::string& identifier, const Latency_Timer& lowered);

}  // namespace platform
