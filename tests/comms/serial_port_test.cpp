// The POSIX serial layer under the component: port names, and line settings
// that reach the device.
#include "platform/serial_port.h"
#include "tests/comms/pty_fixture.h"

#include <gtest/gtest.h>

#include <termios.h>

namespace {

TEST(SerialPortNames, ComNamesMapToUsbAdaptersAndPathsStayAsGiven)
{
    struct Case {
        const char* name;
        unsigned number;
        const char* path;
    };
    const Case cases[] = {
        {"COM1", 1, "/dev/ttyUSB0"},          {"COM9", 9, "/dev/ttyUSB8"},
        {"\\\\.\\COM10", 10, "/dev/ttyUSB9"}, {"com3", 3, "/dev/ttyUSB2"},
        {"COM0", 0, "COM0"},                  {"COM1a", 0, "COM1a"},
        {"COM-1", 0, "COM-1"},                {"COM65536", 0, "COM65536"},
        {"/dev/pts/3", 0, "/dev/pts/3"},      {"/dev/serial/by-id/usb-FTDI-if00", 0, "/dev/serial/by-id/usb-FTDI-if00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::PortNumberOf(c.name), c.number) << c.name;
        EXPECT_EQ(platform::Port_Device_Path(c.name), c.path) << c.name;
    }
    for (const char* name : {"COM", "LPT1", "\\\\.\\COM", ""}) EXPECT_EQ(platform::PortNumberOf(name), 0U) << name;
}

TEST(SerialPortLine, ControlFlagsEncodeDataBitsStopBitsAndParity)
{
    constexpr std::uint32_t kShape = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | CLOCAL | CREAD;
    struct Case {
        platform::LineSettings set;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {{115200, 8, 0, 0}, CS8 | CLOCAL | CREAD},
        {{9600, 7, 2, 2}, CS7 | CSTOPB | PARENB | CLOCAL | CREAD},
        {{9600, 5, 0, 1}, CS5 | PARENB | PARODD | CLOCAL | CREAD},
        {{9600, 6, 1, 3}, CS6 | CSTOPB | PARENB | PARODD | CMSPAR | CLOCAL | CREAD},  // mark
        {{9600, 8, 0, 4}, CS8 | PARENB | CMSPAR | CLOCAL | CREAD},                    // space
        {{9600, 9, 0, 0}, CS6 | CLOCAL | CREAD},  // no such size: the line keeps its own
    };
    // Start from a line with every flag this writes set the other way.
    const std::uint32_t current = CS6 | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | HUPCL;
    for (const auto& c : cases) {
        const auto f = platform::ControlFlagsFor(c.set, current);
        EXPECT_EQ(f & kShape, c.flags) << int{c.set.dataBits} << "/" << int{c.set.parity};
        EXPECT_EQ(f & HUPCL, std::uint32_t{HUPCL});  // flags it does not own stay
    }
}

// A pseudo-terminal keeps the speed and the stop bits it is given (it forces
// 8 data bits and no parity, so those are checked on the flags above).
TEST(SerialPortLine, SpeedAndStopBitsReachTheDevice)
{
    testsupport::PtyPair unit;
    testsupport::ScopedComPorts map{{{1, unit.PortPath()}}};
    platform::SerialPort port;
    ASSERT_EQ(port.Open("COM1"), platform::OpenResult::Ok);
    struct Case {
        std::uint32_t baud;
        std::uint8_t stopBits, readBack;
    };
    // 250000 is no classic rate; 1.5 stop bits go out as two.
    for (const auto c : {Case{115200, 0, 0}, Case{9600, 2, 2}, Case{250000, 0, 0}, Case{1200, 1, 2}}) {
        port.Configure({c.baud, 8, c.stopBits, 0});
        const auto got = platform::ReadLineSettings(unit.PortFd());
        EXPECT_EQ(got.baudRate, c.baud);
        EXPECT_EQ(got.stopBits, c.readBack) << c.baud;
    }
}

}  // namespace
