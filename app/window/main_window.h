#pragma once
// The updater's one window: four equal pages of which one is in front (the
// Connect, Scan, Start and Upgrade pages), the title panel that travels with
// the page shown, the off-page work lists, and all upgrade state.

#include "app/cli/run_outcome.h"
#include "app/window/version_overview.h"
#include "app/window/widgets.h"
#include "firmware/package_init.h"
#include "firmware/slot_state.h"
#include "platform/keep_awake.h"
#include "platform/net/tcp_client.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTabBar>
#include <QElapsedTimer>
#include <QEvent>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <cstdint>
#include <span>

namespace comms {
class TKbrnComms;
}

// Window messages posted to the main window, step number in the event.
inline constexpr int WM_USER = 0x0400;
inline constexpr int Scan_Step_Message = WM_USER + 1;     // 1025: discovery, one port a step
inline constexpr int Upgrade_Step_Message = WM_USER + 2;  // 1026: the upgrade sequencer

// A posted window message: its number is the event type (QEvent::User +
// message), its step the wParam.
class TStep_Event : public QEvent {
public:
    TStep_Event(int message, int step)
        : QEvent(static_cast<QEvent::Type>(QEvent::User + message)), Step(step) {}
    static QEvent::Type Type_Of(int message) { return static_cast<QEvent::Type>(QEvent::User + message); }
    const int Step;
};

// Unit-level state of the main window's unit.
extern QStringList* CommPort_List;  // candidate serial ports of the scan
extern bool USB_Link_Flag;          // true: register access over the serial line
extern bool Update_All_Flag;        // the overview's "ALL" mode
extern std::int32_t Scan_Port_Idx;  // the entry of CommPort_List being tried
// The Modbus TCP port of the network path: 502 on a unit; tests point it at
// a server of their own.
extern std::uint16_t Network_Port;

// Per-slot arrays are indexed by processor slot 1..3 (1 = CPU-1, 2 = CPU-2,
// 3 = HMI); index 0 is unused.
template <typename T>
using Slot_Array = std::array<T, 4>;

// The per-slot fields and package words (PMem_Store, KX_Number, FW_Version,
// New_KX_Number, ...) come from the slot state the firmware code works on.
class TForm3 : public QWidget, public firmware::Slot_State {
    Q_OBJECT
public:
    explicit TForm3(QWidget* parent = nullptr);
    ~TForm3() override;  // FormDestroy

    // ---- state ----
    // The one serial component; a child of the window, so it is destroyed
    // with it, after the outer event loop has returned.
    comms::TKbrnComms* KbrnComms1 = nullptr;
    std::int32_t Base_Slave_Address = 0;
    Qt::CursorShape Save_Cursor = Qt::ArrowCursor;
    bool BL_Active_Flag = false;
    std::int32_t pollcnt = 0;
    std::int32_t CPU_Num = 0;
    std::int32_t Product_Idx = -1;

    // The one port a scan tries instead of the FTDI adapters listed (the
    // command line's --port and --serial): the name it opens (a COM name, a
    // device path or a network URL) and the name its log lines give it.
    // Unset, the scan walks the FTDI adapters listed.
    struct Scan_Target {
        QString Port;
        QString Name;
    };
    std::optional<Scan_Target> Scan_Only;

    // ---- title panel (travels with the page shown) ----
    TGradient_Panel* Title_Panel;
    QLabel* Image2;
    QLabel* Model_Label;

    // ---- Connect page ----
    TGradient_Panel* Connect_Panel;
    QLabel* ConnectLabel1;
    QLabel* AdvSmoothLabel1;
    QPushButton* Connect_ToggleButton;
    QPushButton* Quit_ToggleButton;
    QPushButton* NetConnect_ToggleButton;
    QLineEdit* OV_IP_Addr_Edit;
    QLabel* FW1_Label;
    QLabel* FW2_Label;
    QLabel* FW3_Label;
    QLabel* Label11;  // the program's version

    // ---- Scan page ----
    TGradient_Panel* Scan_Panel;
    QLabel* Label1;
    QProgressBar* Scan_ProgressBar;
    QWidget* Retry_Panel;
    QLabel* Image1;
    QLabel* Scan_Error_Label;
    QPushButton* TryAgain_Button;
    QPushButton* ScanError_Quit_Button;
    QPushButton* Button1;

    // ---- Start page ----
    TGradient_Panel* Start_Panel;
    QLabel* Label4;
    TClickable_Label* Label7;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label5;
    QLabel* CurrentVer1_Label;
    QLabel* CurrentVer2_Label;
    QLabel* CurrentVer3_Label;
    QLabel* NewVer1_Label;
    QLabel* NewVer2_Label;
    QLabel* NewVer3_Label;
    QLabel* CPU1_Err_Image;
    QLabel* CPU2_Err_Image;
    QLabel* HMI_Err_Image;
    QWidget* Shape1;
    QTabBar* TabSet1;
    QListWidget* RevNotes1_ListBox;
    QListWidget* RevNotes2_ListBox;
    QListWidget* RevNotes3_ListBox;
    QLabel* Label8;
    QPushButton* Load_Button;
    QPushButton* Quit_Button;

    // ---- Upgrade page ----
    TGradient_Panel* Upgrade_Panel;
    TProgress_ListBox* Progress_ListBox;
    QPushButton* Quit_Button2;
    QLabel* Label6;
    QLabel* Label9;
    QLabel* Label10;

    // ---- off-page controls (outside the one-page client area) ----
    QPushButton* Button3;
    QPlainTextEdit* Memo2;  // the scan log
    QListWidget* ListBox1;
    QListWidget* ListBox2;
    QPlainTextEdit* Memo3;
    QListWidget* Rev1_ListBox;
    QListWidget* Rev2_ListBox;
    QListWidget* Rev3_ListBox;

    // Set when start-up cannot go on (a package the updater does not know):
    // the program ends with it instead of entering its event loop.
    int Startup_Exit_Code = 0;

    // ---- handlers ----
    void FormCreate();
    // Shows what a package load decided: captions, colours, notes, tabs.
    void Apply_Window_Update(const firmware::Window_Update& u);
    firmware::Slot_Texts Current_Version_Texts() const;
    void Quit_ButtonClick();
    void Button1Click();

    // ---- register access over the link USB_Link_Flag selects ----
    // Register-access results: 1 normal reply, 2 exception, 0 none, -1 not
    // sent or mismatched; callers accept only 1. The address sent is
    // `address` + Base_Slave_Address - 1.
    int PollReg(int address, std::uint8_t fnum, std::uint16_t offset, std::uint16_t count,
                std::span<std::uint16_t> values);
    int SendSingle(int address, std::uint8_t fnum, std::uint16_t offset, std::uint16_t datword);
    int SendMulti(int address, std::uint8_t fnum, std::uint16_t offset, std::uint16_t count,
                  std::span<const std::uint16_t> values);
    void CloseConnection();   // the link in use
    void Close_Connection();  // the serial port, whatever the link
    // CPU-1's model number (0 when it does not answer); also its version and
    // CurrentVer1_Label.
    std::uint16_t Get_Firmware_Num();
    // CPU-2's and the HMI's model numbers and versions, always over the
    // serial line; true when they were read.
    bool MB_Get_Other_FW_Nums();
    platform::Tcp_Client ModbusTCP_Client;  // the network link (connect time-out 3000 ms)

    // ---- CPU-1 bootloader and control register ----
    // Identity reads: the model number (above 0xFFFF: no reply), and the
    // bootloader's model << 16 | version (0xFFFFFFFF: no reply).
    std::uint32_t Get_Firmware_Ver();
    std::uint32_t Get_BootLoader_Ver();
    bool Erase_Program_Memory(int n);  // slot n's range, progress on the last line
    bool Send_Program_Data(int n);     // slot n's flagged blocks
    void Disable_Boot_Mode();
    void Reset_Unit();
    // Control-register writes (function 103), always over the serial line;
    // Modbus results, 1 = acknowledged.
    int Send_MB_BootEnable(comms::TKbrnComms* cport);
    int Send_MB_Upgrade_Mode(comms::TKbrnComms* cport);
    int Send_MB_Restart(comms::TKbrnComms* cport);

    // ---- secondary-processor programming (CPU-2, HMI) ----
    // CPU-2 (n = 2) and the HMI (n = 3) through their mailboxes on CPU-1;
    // callers pass KbrnComms1. Register-access results, 1 = success (-1 for
    // another slot). The data stream moves the last progress line's bar and
    // shows its round trips in Label6, Label9 and Label10.
    int Send_MB_BootEnable2(comms::TKbrnComms* cport, int n);
    int Send_MB_Erase_Prog(comms::TKbrnComms* cport, int n);
    int Send_MB_Start_Prog(comms::TKbrnComms* cport, int n);
    int Send_MB_SendProgData2(comms::TKbrnComms* cport, int n);
    // `sw` is zeroed first and holds the two status words only on 1.
    int Get_MB_Status_Words(comms::TKbrnComms* cport, int n, std::array<std::uint16_t, 2>& sw);

    // ---- discovery ----
    void Connect_ToggleButtonClick();     // "Connect via USB" and "Try Again"
    void Attempt_Connection();            // posts scan step 0
    void Scan_Step(int step);             // the scan step message's handler
    void Get_CommPort_List(const QString& mfg_str, bool do_alt_check);
    void Get_CommPort_List_alt();
    void NetConnect_ToggleButtonClick();  // "Connect via Network"
    // Makes `kx` the CPU-1 target and shows it; throws Missing_Resource when
    // the package has no image for it.
    void Init_CPU1_Mem(std::uint16_t kx);

    // ---- the upgrade sequencer ----
    void Upgrade_Step(int step);          // the upgrade step message's handler
    // Between step 0 and step 99: closing the window then asks first.
    bool Upgrade_Running = false;
    // The computer stays awake while an upgrade runs: a sleeping laptop
    // drops the adapter mid-flash.
    std::optional<platform::Keep_Awake> Awake;
    // A line for the run's log (whether sleep is held off), set by whoever
    // keeps that log.
    std::function<void(const QString& line)> OnNote;
    // After a confirmed restart, wait for the unit and read every processor
    // back (the command line's --verify): the run's last list line.
    bool Verify_After_Restart = false;
    // How far each processor's programming got in the latest run: begun
    // means its old program may be gone (CPU-1 erased, a secondary put into
    // boot mode), done that it took the whole image.
    enum class Programming { Untouched, Begun, Done };
    Slot_Array<Programming> Slot_Programming{};
    // What each processor must report once the run is over (its package
    // image's model and version when programmed, else what it reported),
    // set as each one is decided; model 0 for a processor the product lacks.
    outcome::Slot_Reports Expected_Reports{};
    // CPU-1 answered the read after its restart (its version is the one it
    // runs now).
    bool CPU1_Read_After_Restart = false;
    // Set once the versions were read back after the restart: whether each
    // processor reported what it was to have.
    std::optional<bool> Versions_Verified;

    // ---- Start page: the version overview ----
    // Recomputes the update flags, the CPU-2 and HMI marks and whether
    // "Load Firmware" shows.
    void Refresh_Update_Flags();
    // Rewrites the current-version captions and both columns' colours.
    void Update_Version_Labels();
    void Button3Click();           // shows the Start page and runs the CPU-1 gate
    void Label7Click();            // the "ALL" mode, by the Ctrl key
    // The "ALL" mode on or off, its label and the update flags with it (the
    // command line's --all sets it on the Start page).
    void Set_Update_All(bool on);
    void TabSet1Change(int newTab);
    // Shows the Upgrade page and posts upgrade step 0; nothing while a run
    // is posted or under way; kept until discovery's read of the
    // secondaries' versions has ended when pressed during it.
    void Load_ButtonClick();
    overview::Unit_Versions Unit_Versions() const;
    bool Product_Has_HMI() const;

    // Posts a step message (Scan_Step_Message or Upgrade_Step_Message) with
    // its step number to the window.
    void Post_Step(int message, int step);

    // The page switch every handler uses: re-parent the title panel, show the
    // new page, bring it to front, hide the page that was shown.
    void Show_Page(QWidget* page);
    QWidget* Shown_Page() const { return shown_page_; }

    // The pages in their order, for tools that picture them.
    std::array<QWidget*, 4> Pages() const { return {Connect_Panel, Scan_Panel, Start_Panel, Upgrade_Panel}; }

signals:
    // For transcripts and pictures of a run: a page was brought to front, a
    // line was added to the scan log.
    void Page_Shown(QWidget* page);
    void Scan_Logged(const QString& line);

protected:
    bool event(QEvent* event) override;            // the step messages
    void showEvent(QShowEvent* event) override;    // FormShow
    void closeEvent(QCloseEvent* event) override;  // FormClose
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Build_Controls();
    void Port_Attempt();
    // Follows status word 1 of an erase or reprogramming: true when it has
    // not moved for a long time.
    void Status_Watch_Start();
    bool Status_Stalled(std::uint16_t address);
    int status_address_ = -1;
    QElapsedTimer status_moved_;
    void Log_Port(const QString& suffix);
    // Discovery's read of the secondaries' versions is over and the page
    // shows its result: a "Load Firmware" pressed meanwhile takes effect.
    void Secondaries_Read_Ended();
    bool upgrade_posted_ = false;       // step 0 posted, not yet run
    bool reading_secondaries_ = false;  // discovery reads CPU-2's and the HMI's versions
    bool load_deferred_ = false;        // "Load Firmware" pressed during that read
    QWidget* shown_page_ = nullptr;
    QPoint drag_offset_;
    bool dragging_ = false;
};

extern TForm3* Form3;

// Program entry pieces, so that tests and tools build the real window:
// creates TForm3, TGallery_Form and TMsg_Form in that order. Returns 0, or
// the exit code when start-up failed and the program must end without
// entering its event loop (the forms exist and are destroyed as usual).
int Create_Forms();
// Destroys them; called after the outer event loop has returned.
void Destroy_Forms();
