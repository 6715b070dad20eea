// Secondary-processor programming on the window: the mailbox operations run
// on the window's slot state, with its progress list, its message-pumping
// delay and its interval timer, whose figures go to the hidden labels.
#include "app/window/main_window.h"
#include "app/util/cpu_timer.h"
#include "app/util/gen_lib.h"
#include "firmware/mailbox_programming.h"

#include <QLocale>

namespace {

// Seconds with six decimals ("%.6f") in the user's number format.
QString Seconds_Text(double seconds)
{
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(seconds, 'f', 6);
}

}  // namespace

int TForm3::Send_MB_BootEnable2(comms::TKbrnComms* cport, int n)
{
    return firmware::Send_MB_BootEnable2(cport, *this, n);
}

int TForm3::Send_MB_Erase_Prog(comms::TKbrnComms* cport, int n)
{
    return firmware::Send_MB_Erase_Prog(cport, *this, n);
}

int TForm3::Send_MB_Start_Prog(comms::TKbrnComms* cport, int n)
{
    return firmware::Send_MB_Start_Prog(cport, *this, n);
}

int TForm3::Send_MB_SendProgData2(comms::TKbrnComms* cport, int n)
{
    firmware::Transfer_Hooks hooks;
    hooks.Delay = [](std::int32_t ms) { Pumped_Delay(Scaled_Wait(ms)); };
    hooks.Timer_Reset = CPU_Timer_Reset;
    hooks.Timer_Start = CPU_Timer_Start;
    hooks.Timer_Read = [] {
        // The elapsed reading first: it is what updates longest and shortest.
        firmware::Round_Trip t;
        t.Elapsed = CPU_Timer_Elapsed();
        t.Longest = CPU_Timer_Max();
        t.Shortest = CPU_Timer_Min();
        return t;
    };
    hooks.Show = [this](const firmware::Round_Trip& t) {
        Set_Caption(Label6, Seconds_Text(t.Elapsed));
        Set_Caption(Label9, Seconds_Text(t.Longest));
        Set_Caption(Label10, Seconds_Text(t.Shortest));
    };
    return firmware::Send_MB_SendProgData2(cport, *this, n, *Progress_ListBox, hooks);
}

int TForm3::Get_MB_Status_Words(comms::TKbrnComms* cport, int n, std::array<std::uint16_t, 2>& sw)
{
    return firmware::Get_MB_Status_Words(cport, *this, n, sw);
}
