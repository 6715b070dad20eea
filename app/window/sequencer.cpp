// The upgrade sequencer: one step per upgrade step message, each posting its
// successor, from upgrade mode through CPU-1, CPU-2 and the HMI to the
// restart of the unit. Every run ends at step 99, which shows Quit.
#include "app/window/main_window.h"
#include "app/util/gen_lib.h"
#include "comms/kbrn_comms.h"
#include "firmware/bootloader.h"
#include "firmware/mailbox.h"

namespace {

// Steps of the upgrade step message.
enum Step : int {
    Start = 0,
    Model_Check = 1,
    Erase_CPU1 = 2,
    Program_CPU1 = 3,
    Boot_Mode_Off = 4,
    Restart_CPU1 = 5,
    Read_Versions = 6,
    Bootloader_Info = 7,
    Decide_Slot = 10,
    Secondary_Boot = 11,
    Send_Image = 12,
    Start_Erase = 13,
    Follow_Erase = 14,
    Start_Programming = 15,
    Follow_Programming = 16,
    Slot_Done = 17,
    Next_Slot = 20,
    Restart_Unit = 21,
    Verify_Versions = 22,
    End = 99,
};

// Consecutive empty status replies (or polls of an operation that stays in
// progress) before the run is given up.
constexpr int kMax_Polls = 100;
// CPU-1 needs this long after its reset before it answers again.
constexpr int kCPU1_Restart_Ms = 8000;
// The secondary's bootloader needs a moment after the boot-mode command.
constexpr int kBoot_Poll_Ms = 100;
// An erase or a reprogramming whose address does not move for this long is
// taken as stuck (a whole image takes a few seconds).
constexpr int kStall_Ms = 60000;
// After its restart the unit is given this long to answer again before its
// processors are read back, asking again after each pause.
constexpr int kVerify_Wait_Ms = 30000;
constexpr int kVerify_Pause_Ms = 1000;
// A secondary processor reports this model number while its bootloader runs.
constexpr std::uint16_t kSecondary_Bootloader = 6063;

}  // namespace

void TForm3::Status_Watch_Start()
{
    status_address_ = -1;
    status_moved_.start();
}

bool TForm3::Status_Stalled(std::uint16_t address)
{
    // Only a new highest address is progress: a unit whose address changes
    // without getting further (back and forth) must not hold the run for ever.
    if (address > status_address_) {
        status_address_ = address;
        status_moved_.start();
        return false;
    }
    return status_moved_.hasExpired(Scaled_Wait(kStall_Ms));
}

void TForm3::Upgrade_Step(int step)
{
    // The processor name of this step's captions.
    const QString N = CPU_Num == 2 ? QStringLiteral("CPU-2") : QStringLiteral("HMI");
    platform::Progress_List& list = *Progress_ListBox;
    const auto slot = static_cast<std::size_t>(std::clamp(CPU_Num, 1, 3));
    bool posted = false;
    auto post = [&](int next) {
        Post_Step(Upgrade_Step_Message, next);
        posted = true;
    };
    auto add_with_bar = [&](const QString& caption) {
        list.Add_Item(caption);
        list.Show_Last_Bar(true);
        list.Set_Last_Bar(0);
        list.Scroll_To_Last();
    };
    // Starts an erase or a reprogramming: its line with a bar at 0, then the
    // command's result (the command has already had its five attempts; a
    // refusal ends the run here).
    auto start_operation = [&](const QString& P, auto send_command, int follow_step) {
        add_with_bar(P + N + QStringLiteral("......"));
        if (send_command() == 1) {
            pollcnt = 0;
            Status_Watch_Start();
            post(follow_step);
        } else {
            ++pollcnt;
            list.Show_Last_Bar(false);
            list.Mark_Last(P + N + QStringLiteral("......Error Detected"));
            post(End);
        }
    };
    // Follows an erase or a reprogramming through the status words.
    auto follow = [&](const QString& P, int self, int next) {
        // With the faster turnaround a reply no longer waits out the read
        // interval; the polls keep the pace they have with it, so that the
        // budget of empty or in-progress replies lasts as long as ever.
        if (KbrnComms1->pFastTurnaround) Pumped_Delay(static_cast<std::int32_t>(KbrnComms1->ReadInterval()));
        std::array<std::uint16_t, 2> sw{};
        if (Get_MB_Status_Words(KbrnComms1, CPU_Num, sw) != 1) {
            list.Show_Last_Bar(false);
            list.Mark_Last(P + N + QStringLiteral("......Error Detected"));
            post(End);
            return;
        }
        switch (firmware::Decode_Status(sw[0], sw[1])) {
        case firmware::Mailbox_Status::None:
            if (++pollcnt < kMax_Polls) post(self);
            break;
        case firmware::Mailbox_Status::Complete:
            pollcnt = 0;
            list.Set_Last_Bar(100);
            list.Mark_Last(P + N + QStringLiteral("......OK"));
            post(next);
            break;
        case firmware::Mailbox_Status::Corrupt:
            pollcnt = 0;
            list.Mark_Last(P + N + QStringLiteral("......Data Corrupt"));
            post(End);
            break;
        case firmware::Mailbox_Status::In_Progress:
            pollcnt = 0;
            if (Status_Stalled(sw[1])) {
                // In progress, but the address has not moved for a long time.
                list.Show_Last_Bar(false);
                list.Mark_Last(P + N + QStringLiteral("......Error Detected (No Progress)"));
                post(End);
            } else {
                list.Set_Last_Bar(firmware::Status_Progress(PMem_Store[slot], sw[1]));
                post(self);
            }
            break;
        }
    };

    // One run at a time: a step 0 that arrives while a run goes on would
    // start a second run on the same CPU_Num and pollcnt, and could put CPU-1
    // into its bootloader while a secondary is programmed through it. It is
    // dropped without a line or a request.
    if (step == Start && Upgrade_Running) return;

    switch (step) {
    case Start:
        Upgrade_Running = true;
        Awake.emplace([this](bool held, const QString& why) {
            if (!OnNote) return;
            OnNote(held ? QStringLiteral("sleep: held off while the upgrade runs")
                        : QStringLiteral("sleep: cannot be held off (%1); the upgrade goes on").arg(why));
        });
        upgrade_posted_ = false;
        Slot_Programming.fill(Programming::Untouched);
        Expected_Reports = {};
        Expected_Reports[1] = PMem_Store[1].Update_Flag ? outcome::Reported{New_KX_Number[1], New_FW_Version[1]}
                                                        : outcome::Reported{KX_Number[1], FW_Version[1]};
        CPU1_Read_After_Restart = false;
        Versions_Verified.reset();
        if (!BL_Active_Flag) Send_MB_Upgrade_Mode(KbrnComms1);
        pollcnt = 0;
        list.Clear();
        if (Update_All_Flag) list.Add_Item(QStringLiteral("Updating All Available CPUs....."));
        Progress_ListBox->setFocus();
        if (!PMem_Store[1].Update_Flag) {
            list.Add_Item(QStringLiteral("CPU-1 Firmware Up To Date."));
            post(Decide_Slot);
        } else {
            list.Add_Item(QStringLiteral("Enabling BootLoader....."));
            list.Scroll_To_Last();
            if (!BL_Active_Flag) Send_MB_BootEnable(KbrnComms1);
            list.Mark_Last(QStringLiteral("Enabling BootLoader.....Done"));
            post(Bootloader_Info);
        }
        break;

    case Bootloader_Info: {
        list.Add_Item(QStringLiteral("Retrieving Bootloader Info......"));
        list.Scroll_To_Last();
        Get_BootLoader_Ver();
        const std::uint32_t r = Get_BootLoader_Ver();  // the second answer counts
        if (r == firmware::BL_No_Identity) {
            list.Mark_Last(QStringLiteral("Retrieving Bootloader Info......Info Unavailable"));
        } else {
            const std::uint32_t version = r % 65536u;
            list.Mark_Last(QStringLiteral("Retrieving Bootloader Info......") +
                           QString::asprintf("KX%d v%d.%.2d", static_cast<int>(r >> 16),
                                             static_cast<int>(version / 100), static_cast<int>(version % 100)));
        }
        post(Model_Check);
        break;
    }

    case Model_Check: {
        list.Add_Item(QStringLiteral("Retrieving Model Number......"));
        list.Scroll_To_Last();
        const std::uint32_t m = Get_Firmware_Ver();
        if (m == KX_Number_Target) {
            list.Mark_Last(QStringLiteral("Retrieving Model Number......OK"));
            post(Erase_CPU1);
        } else {
            list.Mark_Last(m < 65536u ? QStringLiteral("Retrieving Model Number......Error (Incompatible Model)")
                                      : QStringLiteral("Retrieving Model Number......Error (No Reply)"));
            post(End);
        }
        list.Scroll_To_Last();
        break;
    }

    case Erase_CPU1:
        Slot_Programming[1] = Programming::Begun;
        add_with_bar(QStringLiteral("Erasing Program Memory......"));
        if (Erase_Program_Memory(1)) {
            post(Program_CPU1);
        } else {
            list.Mark_Last(QStringLiteral("Erasing Program Memory......Error Detected"));
            post(End);
        }
        break;

    case Program_CPU1:
        add_with_bar(QStringLiteral("Sending New Firmware......"));
        if (Send_Program_Data(1)) {
            post(Boot_Mode_Off);
        } else {
            list.Mark_Last(QStringLiteral("Sending New Program Data......Error Detected"));
            post(End);
        }
        break;

    case Boot_Mode_Off:
        list.Add_Item(QStringLiteral("Disabling Boot Mode......"));
        list.Scroll_To_Last();
        Disable_Boot_Mode();
        list.Mark_Last(QStringLiteral("Disabling Boot Mode......Done"));
        post(Restart_CPU1);
        break;

    case Restart_CPU1:
        list.Add_Item(QStringLiteral("Restarting CPU-1......"));
        list.Scroll_To_Last();
        Reset_Unit();
        Pumped_Delay(Scaled_Wait(kCPU1_Restart_Ms));
        list.Mark_Last(QStringLiteral("Restarting CPU-1......Done"));
        Slot_Programming[1] = Programming::Done;
        post(Read_Versions);
        break;

    case Read_Versions:
        CPU1_Read_After_Restart = Get_Firmware_Num() != 0;
        MB_Get_Other_FW_Nums();
        Refresh_Update_Flags();
        Update_Version_Labels();
        post(Decide_Slot);
        break;

    case Decide_Slot:
        if (slot == 2 || Product_Has_HMI()) {
            Expected_Reports[slot] =
                PMem_Store[slot].Update_Flag ? outcome::Reported{New_KX_Number[slot], New_FW_Version[slot]}
                                             : outcome::Reported{KX_Number[slot], FW_Version[slot]};
        }
        // A secondary that reported nothing did not answer CPU-1: that is no
        // "up to date" (the HMI of a product without one is left alone). Nor
        // is one that needs the update but gave no model.
        if ((KX_Number[slot] == 0 && FW_Version[slot] == 0 && (slot == 2 || Product_Has_HMI())) ||
            (PMem_Store[slot].Update_Flag && KX_Number[slot] == 0)) {
            list.Add_Item(N + QStringLiteral(" Not Responding. Upgrade Aborted"));
            post(Next_Slot);
        } else if (!PMem_Store[slot].Update_Flag) {
            list.Add_Item(N + QStringLiteral(" Firmware Up To Date."));
            post(Next_Slot);
        } else if (KX_Number[slot] == kSecondary_Bootloader) {
            Slot_Programming[slot] = Programming::Begun;
            list.Add_Item(N + QStringLiteral(" Already In Boot Mode."));
            post(Send_Image);
        } else {
            Slot_Programming[slot] = Programming::Begun;
            list.Add_Item(QStringLiteral("Enabling ") + N + QStringLiteral(" Boot Mode......"));
            post(Secondary_Boot);
        }
        list.Scroll_To_Last();
        break;

    case Secondary_Boot: {
        const QString caption = QStringLiteral("Enabling ") + N + QStringLiteral(" Boot Mode......");
        if (Send_MB_BootEnable2(KbrnComms1, CPU_Num) != 1) {
            list.Mark_Last(caption + QStringLiteral("Error Detected (1)"));
            post(End);
            break;
        }
        Pumped_Delay(Scaled_Wait(kBoot_Poll_Ms));
        std::array<std::uint16_t, 2> sw{};
        if (Get_MB_Status_Words(KbrnComms1, CPU_Num, sw) != 1) {
            list.Mark_Last(caption + QStringLiteral("Error Detected (2)"));
            post(End);
        } else {
            switch (firmware::Decode_Status(sw[0], sw[1])) {
            case firmware::Mailbox_Status::Complete:
                list.Mark_Last(caption + QStringLiteral("Done"));
                post(Send_Image);
                break;
            case firmware::Mailbox_Status::Corrupt:
                // Boot mode refused: nothing more can be done for this processor.
                list.Mark_Last(caption + QStringLiteral("Error Detected (3)"));
                post(End);
                break;
            case firmware::Mailbox_Status::None:
            case firmware::Mailbox_Status::In_Progress:
                // Nothing yet, or still on its way into boot mode: ask again.
                // Both count towards the limit, so a processor that never
                // gets there ends the run instead of leaving it without Quit.
                if (++pollcnt < kMax_Polls) post(Secondary_Boot);
                break;
            }
        }
        break;
    }

    case Send_Image:
        pollcnt = 0;
        add_with_bar(QStringLiteral("Sending New Firmware for ") + N + QStringLiteral("......"));
        if (Send_MB_SendProgData2(KbrnComms1, CPU_Num) == 1) {
            post(Start_Erase);
        } else {
            list.Show_Last_Bar(false);
            list.Mark_Last(QStringLiteral("Sending New Firmware for ") + N + QStringLiteral("......Error Detected"));
            post(End);
        }
        break;

    case Start_Erase:
        start_operation(QStringLiteral("Erasing "), [&] { return Send_MB_Erase_Prog(KbrnComms1, CPU_Num); },
                        Follow_Erase);
        break;

    case Follow_Erase:
        follow(QStringLiteral("Erasing "), Follow_Erase, Start_Programming);
        break;

    case Start_Programming:
        start_operation(QStringLiteral("Reprogramming "), [&] { return Send_MB_Start_Prog(KbrnComms1, CPU_Num); },
                        Follow_Programming);
        break;

    case Follow_Programming:
        follow(QStringLiteral("Reprogramming "), Follow_Programming, Slot_Done);
        break;

    case Slot_Done:
        Slot_Programming[slot] = Programming::Done;
        post(Next_Slot);
        break;

    case Next_Slot:
        ++CPU_Num;
        if (CPU_Num < 4) {
            post(Decide_Slot);
        } else {
            list.Add_Item(QStringLiteral("Restarting System...."));
            list.Scroll_To_Last();
            post(Restart_Unit);
        }
        break;

    case Restart_Unit:
        if (Send_MB_Restart(KbrnComms1) == 1) {
            list.Mark_Last(outcome::kRestart_Done);
            if (Verify_After_Restart) {
                list.Add_Item(outcome::kVerifying);
                list.Scroll_To_Last();
                post(Verify_Versions);
                break;
            }
        } else {
            // Everything is programmed, but the unit did not take the restart:
            // the engineer is told to power-cycle it.
            list.Mark_Last(QStringLiteral("Restarting System....Error Detected"));
        }
        post(End);
        break;

    case Verify_Versions: {
        // The unit restarts: ask until CPU-1 and the secondaries behind it
        // answer again, or the wait is over (a closed port ends it at once).
        QElapsedTimer waited;
        waited.start();
        outcome::Slot_Reports read{};
        const auto answered = [&] {
            for (std::size_t i = 1; i <= 3; ++i)
                if (Expected_Reports[i].Model != 0 && read[i].Model == 0) return false;
            return true;
        };
        for (;;) {
            read = {};
            if (Get_Firmware_Num() != 0) {
                read[1] = {KX_Number[1], FW_Version[1]};
                if (MB_Get_Other_FW_Nums()) {
                    for (std::size_t i = 2; i <= 3; ++i) read[i] = {KX_Number[i], FW_Version[i]};
                }
            }
            if (answered() || !KbrnComms1->IsOpen() || waited.hasExpired(Scaled_Wait(kVerify_Wait_Ms))) break;
            Pumped_Delay(Scaled_Wait(kVerify_Pause_Ms));
        }
        // What was read is what the unit runs now; a processor that said
        // nothing is unknown.
        for (std::size_t i = 1; i <= 3; ++i) {
            KX_Number[i] = read[i].Model;
            FW_Version[i] = read[i].Model == 0 ? 0 : read[i].Version;
        }
        const outcome::Verification v = outcome::Verify(Expected_Reports, read);
        Versions_Verified = v.Passed;
        list.Mark_Last(outcome::kVerifying + v.Ending);
        list.Scroll_To_Last();
        post(End);
        break;
    }

    case End:
        Upgrade_Running = false;
        Awake.reset();
        Quit_Button2->setVisible(true);
        Quit_Button2->setEnabled(true);
        Quit_Button2->setFocus();
        break;

    default:
        break;
    }

    // Common end check.
    if (pollcnt >= kMax_Polls) {
        pollcnt = 0;
        list.Add_Item(QStringLiteral("Error detected. Terminating upgrade."));
        list.Scroll_To_Last();
        if (step != End && !posted) post(End);
    }
}
