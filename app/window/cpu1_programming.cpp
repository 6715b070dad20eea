// CPU-1's control register and bootloader, as the window's operations: the
// protocol lives in the firmware code; the window lends its serial
// component, its slots and its progress list.
#include "app/window/main_window.h"
#include "app/util/gen_lib.h"
#include "comms/kbrn_comms.h"
#include "firmware/bootloader.h"
#include "link/modbus_rtu.h"

namespace {

// The unit's own function code for its control register (layout of 6).
constexpr std::uint8_t kControl_Function = 103;
// Values of the control register.
constexpr std::uint16_t kCtrl_Boot_Enable = 5316;   // CPU-1 starts its bootloader
constexpr std::uint16_t kCtrl_Upgrade_Mode = 3187;  // the unit enters upgrade mode
constexpr std::uint16_t kCtrl_Restart = 4258;       // the whole unit restarts
constexpr std::uint16_t kBoot_Enable_Timeout = 15;
constexpr std::uint16_t kControl_Timeout = 30;
// The unit takes a moment to act on an upgrade-mode or restart command.
constexpr int kControl_Settle_Ms = 150;

// Once the window has been closed the port stays shut, so no command the
// step would still send reaches the unit. A port that will not open again
// stays closed too: the request that follows fails with its closed-port
// result instead of the error ending the program in the middle of a step.
// The port stays claimed between the close and the reopen, so that a second
// updater looking for a free unit never takes it in between.
void Reopen_At_Line_Speed(comms::TKbrnComms* cport)
{
    cport->Hold_Claim(true);
    cport->CloseComm();
    cport->pBaudRate = 115200;
    if (!Application_Quitting()) {
        try {
            cport->OpenComm();
        } catch (const comms::ECommsError&) {
        }
    }
    cport->Hold_Claim(false);
}

}  // namespace

std::uint32_t TForm3::Get_Firmware_Ver()
{
    return firmware::Get_Firmware_Ver(KbrnComms1);
}

std::uint32_t TForm3::Get_BootLoader_Ver()
{
    return firmware::Get_BootLoader_Ver(KbrnComms1);
}

bool TForm3::Erase_Program_Memory(int n)
{
    return firmware::Erase_Program_Memory(KbrnComms1, *this, n, Progress_ListBox);
}

bool TForm3::Send_Program_Data(int n)
{
    return firmware::Send_Program_Data(KbrnComms1, *this, n, Progress_ListBox);
}

void TForm3::Disable_Boot_Mode()
{
    firmware::Disable_Boot_Mode(KbrnComms1);
}

void TForm3::Reset_Unit()
{
    firmware::Reset_Unit(KbrnComms1);
}

int TForm3::Send_MB_BootEnable(comms::TKbrnComms* cport)
{
    // Closing the port inside another request's wait would pull the line
    // from under that request: refused there, nothing closed, nothing sent.
    if (!cport || cport->Busy_Flag) return -1;
    // The port is opened afresh around the command, so the bootloader that
    // CPU-1 starts after its reply meets a clean line.
    Reopen_At_Line_Speed(cport);
    const int result =
        MB_Write_Single(cport, static_cast<std::uint8_t>(MB_CTRL_Slv), kControl_Function, MB_CTRL_Off,
                        kCtrl_Boot_Enable, kBoot_Enable_Timeout);
    Reopen_At_Line_Speed(cport);
    return result;
}

int TForm3::Send_MB_Upgrade_Mode(comms::TKbrnComms* cport)
{
    const int result = MB_Write_Single(cport, static_cast<std::uint8_t>(MB_CTRL_Slv), kControl_Function,
                                       MB_CTRL_Off, kCtrl_Upgrade_Mode, kControl_Timeout);
    Pumped_Delay(Scaled_Wait(kControl_Settle_Ms));
    return result;
}

int TForm3::Send_MB_Restart(comms::TKbrnComms* cport)
{
    const int result = MB_Write_Single(cport, static_cast<std::uint8_t>(MB_CTRL_Slv), kControl_Function,
                                       MB_CTRL_Off, kCtrl_Restart, kControl_Timeout);
    Pumped_Delay(Scaled_Wait(kControl_Settle_Ms));
    return result;
}
