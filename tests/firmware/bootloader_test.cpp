#include "comms/kbrn_comms.h"
#include "firmware/bootloader.h"
#include "firmware/package_init.h"
#include "sim/virtual_unit.h"
#include "tests/comms/pty_fixture.h"
#include "tests/firmware/test_package.h"
#include "tests/support/recording_progress.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr unsigned kPort = 4;

// CPU-1 in its bootloader on a virtual unit, and the updater's component
// on the other end of the line, with slot 1 loaded for model 6101.
class Bootloader : public ::testing::Test {
protected:
    void Start(sim::UnitOptions options = {})
    {
        firmware::Package pkg;
        firmware::Load_Package(state, pkg, {});
        firmware::Init_CPU1_Mem(state, pkg, 6101, {});
        // The unit's flash must end up as the committed image file, read
        // here directly rather than through the package loader.
        const QByteArray image = testpkg::Source_File("HFILE_6101");
        options.cpu1.startInBootMode = true;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.constData());
        options.cpu1.image.assign(bytes, bytes + image.size());
        unit = std::make_unique<sim::VirtualUnit>(options);
        unit->start();
        ports = std::make_unique<testsupport::ScopedComPorts>(std::map<unsigned, std::string>{{kPort, unit->slavePath()}});
        port.pCommPort = static_cast<comms::TComport>(kPort - 1);
        port.pBaudRate = 115200;
        port.pRxBuffSize = 0x4000;
        port.pInterCharTime = 10;
        ASSERT_TRUE(port.OpenComm());
    }
    sim::UnitReport Finish()
    {
        port.CloseComm();
        unit->stop();
        return unit->report();
    }
    void TearDown() override
    {
        if (unit) unit->stop();
    }

    firmware::Slot_State state;
    std::unique_ptr<sim::VirtualUnit> unit;
    std::unique_ptr<testsupport::ScopedComPorts> ports;
    comms::TKbrnComms port;
    testsupport::Recording_Progress progress;
};

TEST_F(Bootloader, ProgramsCPU1Whole)
{
    Start();
    EXPECT_EQ(firmware::Get_Firmware_Ver(&port), 6101u);
    EXPECT_EQ(firmware::Get_BootLoader_Ver(&port) >> 16, 6101u);
    progress.Add_Item(QStringLiteral("Erasing Program Memory......"));
    ASSERT_TRUE(firmware::Erase_Program_Memory(&port, state, 1, &progress));
    progress.Add_Item(QStringLiteral("Programming CPU-1......"));
    ASSERT_TRUE(firmware::Send_Program_Data(&port, state, 1, &progress));
    firmware::Disable_Boot_Mode(&port);
    firmware::Reset_Unit(&port);
    const sim::UnitReport r = Finish();

    EXPECT_EQ(r.RequestCount(sim::RequestKind::BootErase), 124u);
    EXPECT_EQ(r.RequestCount(sim::RequestKind::BootWrite), 496u);
    ASSERT_EQ(progress.bars.size(), 2u);
    EXPECT_EQ(progress.bars[0].values.size(), 124u);
    EXPECT_EQ(progress.bars[0].values[0], 0);  // 1 x 100 div 124
    EXPECT_EQ(progress.bars[0].values.back(), 100);
    EXPECT_EQ(progress.bars[1].values.back(), 100);
    EXPECT_EQ(r.processors[0].flashMatchesImage, true);
    EXPECT_EQ(r.processors[0].mode, "application");
    EXPECT_TRUE(r.violations.empty()) << r.violations.front();
}

TEST_F(Bootloader, FailuresGiveTheFailureValues)
{
    sim::UnitOptions o;
    o.faults = {{sim::FaultType::Corrupt, sim::RequestKind::BootModel, 1},
                {sim::FaultType::Drop, sim::RequestKind::BootVersion, 1},
                {sim::FaultType::Drop, sim::RequestKind::BootErase, 3}};
    Start(o);
    EXPECT_EQ(firmware::Get_Firmware_Ver(&port), 0xFFFF0000u);  // bad checksum
    EXPECT_EQ(firmware::Get_Firmware_Ver(&port), 6101u);
    EXPECT_EQ(firmware::Get_BootLoader_Ver(&port), 0xFFFFFFFFu);  // no reply
    progress.Add_Item(QStringLiteral("Erasing"));
    EXPECT_FALSE(firmware::Erase_Program_Memory(&port, state, 1, &progress));
    EXPECT_EQ(progress.bars[0].values.size(), 2u);  // stopped at the third block, no retry
    port.CloseComm();
    EXPECT_EQ(firmware::Get_Firmware_Ver(&port), 0xFFFF0000u);
    EXPECT_FALSE(firmware::Send_Program_Data(&port, state, 1, &progress));
}

// Behind an FTDI adapter a reply reaches the updater in the chip's USB
// packets: at 1 ms with the bytes on a slow wire, one packet per millisecond
// (a byte or so each); at 16 ms whole, at the first run-out after its last
// byte. With the updater's 10 ms read interval, and with the faster
// turnaround that hands every packet on as it comes, every such reply still
// completes its request with the unit's values, also after noise.
TEST_F(Bootloader, RepliesInAdapterPacketsStillComplete)
{
    const struct {
        const char* latency;
        bool fast;
    } cases[] = {{"1\n", false}, {"16\n", false}, {"1\n", true}, {"16\n", true}};
    for (const auto& c : cases) {
        const char* latency = c.latency;
        SCOPED_TRACE(std::string(latency) + (c.fast ? " fast" : ""));
        port.pFastTurnaround = c.fast;
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("latency_timer"));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(latency);
        f.close();
        sim::UnitOptions o;
        o.adapterLatencyFile = file.toStdString();
        o.emulateWire = true;
        o.baud = 9600;  // 1.04 ms a byte: an 11-byte reply spans ten 1 ms hand-overs
        o.faults = {{sim::FaultType::Garbage, sim::RequestKind::BootModel, 1}};
        Start(o);
        EXPECT_EQ(firmware::Get_BootLoader_Ver(&port), (6101u << 16) | 105u);
        EXPECT_EQ(firmware::Get_Firmware_Ver(&port), 6101u);  // after four bytes of noise
        const sim::UnitReport r = Finish();
        // The chip hands each reply over at the first run-out of its timer
        // after the reply's last byte: later than that byte, and never more
        // than one latency, as the file sets it, after it.
        unsigned answered = 0;
        for (const unsigned n : r.requests) answered += n;
        answered -= r.unanswered;
        ASSERT_GT(answered, 0u);
        EXPECT_GT(r.floor.adapterMs, 0.0);
        EXPECT_LE(r.floor.adapterMs, answered * std::atof(latency));
        EXPECT_TRUE(r.violations.empty());
        ports.reset();  // gives the port names back before the next unit takes them
        unit.reset();
    }
}

TEST(BootloaderRanges, EmptyAndShortRanges)
{
    comms::TKbrnComms closed;  // nothing is sent: every request would fail
    firmware::Slot_State s;
    testsupport::Recording_Progress progress;
    progress.Add_Item(QStringLiteral("x"));
    // No flagged block: nothing sent, success.
    s.PMem_Store[1].Prog_Mem_Start = 0x0800;
    s.PMem_Store[1].Max_Prog_Addr = 0xFFFF;
    EXPECT_TRUE(firmware::Send_Program_Data(&closed, s, 1, &progress));
    // Inverted range: nothing to erase.
    s.PMem_Store[1].Max_Prog_Addr = 0x07FF;
    EXPECT_TRUE(firmware::Erase_Program_Memory(&closed, s, 1, &progress));
    EXPECT_TRUE(progress.bars[0].values.empty());
    EXPECT_EQ(firmware::Progress_Percent(1, 0), 100);  // shorter than one erase block
    EXPECT_EQ(firmware::Progress_Percent(62, 124), 50);
}

}  // namespace
