// Register access on the window: the same operations over the serial line or
// the network, and the identification of the unit's processors.
#include "app/window/main_window.h"
#include "comms/kbrn_comms.h"
#include "firmware/version_text.h"
#include "link/modbus_rtu.h"
#include "link/modbus_tcp.h"

namespace {

// Reply time-outs: ticks of the serial component's 100 ms timer, and tenths
// of a second on the network.
constexpr std::uint16_t kSerialTimeout = 15;
constexpr std::uint16_t kTcpTimeout = 70;

// The secondary processors' identity registers, fixed numbers of CPU-1's
// slave (not offsets): HMI model and version, CPU-2 model and version.
constexpr std::uint16_t kOther_FW_Register = 8;
constexpr std::uint16_t kOther_FW_Count = 4;
constexpr std::uint8_t kRead = 3;

}  // namespace

int TForm3::PollReg(int address, std::uint8_t fnum, std::uint16_t offset, std::uint16_t count,
                    std::span<std::uint16_t> values)
{
    const auto slave = static_cast<std::uint8_t>(address + Base_Slave_Address - 1);
    if (USB_Link_Flag) return MB_Read_Regs(KbrnComms1, slave, fnum, offset, count, kSerialTimeout, values);
    return MBTCP_Read_Regs(ModbusTCP_Client, slave, fnum, offset, count, kTcpTimeout, values);
}

int TForm3::SendSingle(int address, std::uint8_t fnum, std::uint16_t offset, std::uint16_t datword)
{
    const auto slave = static_cast<std::uint8_t>(address + Base_Slave_Address - 1);
    if (USB_Link_Flag) return MB_Write_Single(KbrnComms1, slave, fnum, offset, datword, kSerialTimeout);
    return MBTCP_Write_Single(ModbusTCP_Client, slave, fnum, offset, datword, kTcpTimeout);
}

int TForm3::SendMulti(int address, std::uint8_t fnum, std::uint16_t offset, std::uint16_t count,
                      std::span<const std::uint16_t> values)
{
    const auto slave = static_cast<std::uint8_t>(address + Base_Slave_Address - 1);
    if (USB_Link_Flag) return MB_Write_Multi(KbrnComms1, slave, fnum, offset, count, values, kSerialTimeout);
    return MBTCP_Write_Multi(ModbusTCP_Client, slave, fnum, offset, count, values, kTcpTimeout);
}

void TForm3::CloseConnection()
{
    if (USB_Link_Flag && KbrnComms1) KbrnComms1->CloseComm();
    else if (ModbusTCP_Client.Connected()) ModbusTCP_Client.Disconnect();
}

void TForm3::Close_Connection()
{
    if (KbrnComms1) KbrnComms1->CloseComm();
}

std::uint16_t TForm3::Get_Firmware_Num()
{
    // Zeroed first: a read that delivers no words never reports old ones.
    std::array<std::uint16_t, 2> id{};
    if (PollReg(MB_FW_Slv, kRead, MB_FW_Off, 2, id) != 1) return 0;
    KX_Number[1] = id[0];
    FW_Version[1] = id[1];
    Set_Caption(CurrentVer1_Label, firmware::New_Version_Text(id[0], id[1]));
    return id[0];
}

bool TForm3::MB_Get_Other_FW_Nums()
{
    std::array<std::uint16_t, kOther_FW_Count> regs{};
    if (MB_Read_Regs(KbrnComms1, static_cast<std::uint8_t>(MB_FW_Slv), kRead, kOther_FW_Register, kOther_FW_Count,
                     kSerialTimeout, regs) != 1)
        return false;
    KX_Number[3] = regs[0];
    FW_Version[3] = regs[1];
    KX_Number[2] = regs[2];
    FW_Version[2] = regs[3];
    return true;
}
