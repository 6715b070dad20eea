#include "app/window/main_window.h"
#include "app/util/gen_lib.h"
#include "comms/kbrn_comms.h"
#include "tests/comms/pty_fixture.h"
#include "tests/link/rtu_peers.h"

#include <gtest/gtest.h>

namespace {

constexpr unsigned kPort = 3;

// The window's own serial component on a pseudo-terminal whose other end is
// libmodbus serving the identification registers of slave `address`.
class Register_Access : public ::testing::Test {
protected:
    void SetUp() override
    {
        Reset_Application_Quitting();
        ASSERT_EQ(Create_Forms(), 0);
        Form3->KbrnComms1->pCommPort = static_cast<comms::TComport>(kPort - 1);
        ASSERT_TRUE(Form3->KbrnComms1->OpenComm());
        USB_Link_Flag = true;
    }
    void TearDown() override
    {
        slave.reset();
        Destroy_Forms();
        USB_Link_Flag = false;
    }
    void Serve_As(int address)
    {
        slave = std::make_unique<rtupeers::Libmodbus_Slave>(
            unit.UnitFd(), address, std::vector<std::uint16_t>{6100, 230, 0, 0, 0, 0, 0, 0, 6030, 112, 6087, 224});
    }
    testsupport::PtyPair unit;
    testsupport::ScopedComPorts ports{{{kPort, unit.PortPath()}}};
    std::unique_ptr<rtupeers::Libmodbus_Slave> slave;
};

TEST_F(Register_Access, IdentifiesCPU1AndTheSecondaries)
{
    Serve_As(23);
    EXPECT_EQ(Form3->Get_Firmware_Num(), 6100);
    EXPECT_EQ(Form3->KX_Number[1], 6100);
    EXPECT_EQ(Form3->FW_Version[1], 230);
    EXPECT_EQ(Form3->CurrentVer1_Label->text(), QStringLiteral("KX6100 v2.30"));

    // Registers 8/9 are the HMI's, 10/11 CPU-2's, read over the serial line
    // even while the network link is selected.
    USB_Link_Flag = false;
    EXPECT_TRUE(Form3->MB_Get_Other_FW_Nums());
    EXPECT_EQ(Form3->KX_Number[3], 6030);
    EXPECT_EQ(Form3->FW_Version[3], 112);
    EXPECT_EQ(Form3->KX_Number[2], 6087);
    EXPECT_EQ(Form3->FW_Version[2], 224);
}

TEST_F(Register_Access, BaseSlaveAddressShiftsOnlyTheNeutralOperations)
{
    Serve_As(24);  // 23 + 2 - 1
    Form3->Base_Slave_Address = 2;
    EXPECT_EQ(Form3->Get_Firmware_Num(), 6100);
    // The secondaries' read goes to slave 23 unshifted: nobody answers.
    Form3->KX_Number[2] = 1;
    EXPECT_FALSE(Form3->MB_Get_Other_FW_Nums());
    EXPECT_EQ(Form3->KX_Number[2], 1);
}

TEST_F(Register_Access, AFailedReadChangesNothing)
{
    // Nobody answers: both reads fail and leave the fields and the label.
    Form3->KX_Number = {0, 1, 2, 3};
    Form3->FW_Version = {0, 4, 5, 6};
    Form3->CurrentVer1_Label->setText(QStringLiteral("before"));
    EXPECT_EQ(Form3->Get_Firmware_Num(), 0);
    EXPECT_FALSE(Form3->MB_Get_Other_FW_Nums());
    EXPECT_EQ(Form3->KX_Number, (firmware::Per_Slot<std::uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(Form3->FW_Version, (firmware::Per_Slot<std::uint16_t>{0, 4, 5, 6}));
    EXPECT_EQ(Form3->CurrentVer1_Label->text(), QStringLiteral("before"));
}

}  // namespace
