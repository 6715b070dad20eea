/*
 * Builds the updater's window: four page panels of one size stacked at the origin, a title panel
 * that is re-parented onto whichever page is in front, and off-page lists and memos that hold
 * working data. The constructor builds the controls and then runs FormCreate, which sizes and
 * centres the frameless window, creates the serial component, loads the firmware package into the
 * captions and notes, and shows the Connect page. Later page changes go through Show_Page. Scan
 * and upgrade steps arrive as posted events that event() routes to Scan_Step and Upgrade_Step.
 * Create_Forms and Destroy_Forms build and free the three forms in a fixed order.
 */
#include "app/window/main_window.h"

#include "app/window/gallery.h"
#include "app/window/msg_dlg.h"
#include "app/util/cpu_timer.h"
#include "app/util/gen_lib.h"
#include "comms/kbrn_comms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QScreen>

#include <initializer_list>

TForm3* Form3 = nullptr;
// Created in FormCreate and deleted by the window's destructor, which sets it back to null.
QStringList* CommPort_List = nullptr;
bool USB_Link_Flag = false;
bool Update_All_Flag = false;

namespace {

constexpr int kPageWidth = 417;
constexpr int kPageHeight = 297;
constexpr int kTitleHeight = 40;

const QColor kSilver(192, 192, 192);
const QColor kLime(0, 255, 0);
const QColor kRed(255, 0, 0);

// Exit code of a program whose own package lacks a resource.
constexpr int kExit_Broken_Package = 2;

// Window colour values keep red in the low byte.
QColor To_QColor(firmware::TColor c)
{
    // Red comes from bits 0-7, green from bits 8-15 and blue from bits 16-23, so 0x0000FF gives
    // pure red and 0xFF0000 gives pure blue. The top byte is ignored.
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF));
}

QListWidget* Make_List(QWidget* parent, const char* name, QRect geometry)
{
    auto* l = new QListWidget(parent);
    l->setObjectName(QLatin1String(name));
    l->setGeometry(geometry);
    // Every list made here gets the same dark style, the off-page lists included.
    l->setStyleSheet(QStringLiteral("QListWidget { background: #181818; color: white; border: none; }"));
    return l;
}

QLabel* Make_Picture(QWidget* parent, const char* name, QRect geometry)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setGeometry(geometry);
    return l;
}

}  // namespace

// Build_Controls must run first, because FormCreate reads the Connect page's size, moves the title
// panel and fills labels that Build_Controls creates.
TForm3::TForm3(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("Orvane Upgrade"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    Build_Controls();
    FormCreate();
}

// Child widgets, the serial component included, are freed by QWidget after this body. The global
// pointer is nulled so that no later reader sees freed memory.
TForm3::~TForm3()
{
    // FormDestroy: the scan's port list goes with the window.
    delete CommPort_List;
    CommPort_List = nullptr;
}

void TForm3::Build_Controls()
{
    const QRect page(0, 0, kPageWidth, kPageHeight);

    // Title panel: logo on the left, the package's product caption on the right.
    Title_Panel = new TGradient_Panel(this, QColor(20, 20, 20), QColor(70, 70, 70));
    Title_Panel->setObjectName(QStringLiteral("Title_Panel"));
    Title_Panel->setGeometry(0, 0, kPageWidth, kTitleHeight);
    // The size-all cursor marks the title panel as the handle for dragging the window.
    Title_Panel->setCursor(Qt::SizeAllCursor);
    // Left empty here; showEvent fills it from the gallery's upgrade logo.
    Image2 = Make_Picture(Title_Panel, "Image2", QRect(4, 4, 202, 31));
    Model_Label = Make_Label(Title_Panel, "Model_Label", QString(), QRect(210, 0, 199, kTitleHeight),
                             Qt::AlignRight | Qt::AlignVCenter);
    QFont titleFont = Model_Label->font();
    titleFont.setPointSize(11);
    titleFont.setBold(true);
    Model_Label->setFont(titleFont);
    // The window watches the title panel's mouse events in eventFilter, which is how the frameless
    // window is dragged.
    Title_Panel->installEventFilter(this);

    // Connect page.
    Connect_Panel = new TGradient_Panel(this);
    Connect_Panel->setObjectName(QStringLiteral("Connect_Panel"));
    Connect_Panel->setGeometry(page);
    ConnectLabel1 = Make_Label(Connect_Panel, "ConnectLabel1", QStringLiteral("Attach the Orvane via USB"),
                               QRect(20, 66, 377, 26), Qt::AlignCenter);
    QFont big = ConnectLabel1->font();
    big.setPointSize(13);
    big.setBold(true);
    ConnectLabel1->setFont(big);
    AdvSmoothLabel1 = Make_Label(Connect_Panel, "AdvSmoothLabel1", QStringLiteral("Press Connect When Ready"),
                                 QRect(20, 94, 377, 20), Qt::AlignCenter);
    Connect_ToggleButton = Make_Button(Connect_Panel, "Connect_ToggleButton", QStringLiteral("Connect via USB"),
                                       QRect(128, 130, 161, 34));
    NetConnect_ToggleButton = Make_Button(Connect_Panel, "NetConnect_ToggleButton",
                                          QStringLiteral("Connect via Network"), QRect(128, 172, 161, 28));
    // The network path starts hidden and disabled, and because it takes no focus (see below) it
    // cannot be reached from the keyboard either.
    NetConnect_ToggleButton->hide();
    NetConnect_ToggleButton->setEnabled(false);
    OV_IP_Addr_Edit = new QLineEdit(Connect_Panel);
    OV_IP_Addr_Edit->setObjectName(QStringLiteral("OV_IP_Addr_Edit"));
    OV_IP_Addr_Edit->setGeometry(128, 204, 161, 22);
    OV_IP_Addr_Edit->setText(QStringLiteral("192.168.1.200"));  // a unit's address as shipped
    OV_IP_Addr_Edit->hide();
    OV_IP_Addr_Edit->setEnabled(false);
    FW1_Label = Make_Label(Connect_Panel, "FW1_Label", QStringLiteral("v?.??"), QRect(12, 226, 260, 16));
    FW2_Label = Make_Label(Connect_Panel, "FW2_Label", QStringLiteral("v?.??"), QRect(12, 242, 260, 16));
    FW3_Label = Make_Label(Connect_Panel, "FW3_Label", QStringLiteral("v?.??"), QRect(12, 258, 260, 16));
    for (QLabel* l : {FW1_Label, FW2_Label, FW3_Label}) Set_Font_Color(l, kSilver);
    Quit_ToggleButton = Make_Button(Connect_Panel, "Quit_ToggleButton", QStringLiteral("Quit"),
                                    QRect(317, 232, 90, 28));
    Label11 = Make_Label(Connect_Panel, "Label11", QString(), QRect(217, 274, 190, 16),
                         Qt::AlignRight | Qt::AlignVCenter);

    // Scan page.
    Scan_Panel = new TGradient_Panel(this);
    Scan_Panel->setObjectName(QStringLiteral("Scan_Panel"));
    Scan_Panel->setGeometry(page);
    Label1 = Make_Label(Scan_Panel, "Label1", QStringLiteral("Scanning for a Orvane device. Please Wait....."),
                        QRect(20, 56, 377, 40), Qt::AlignCenter);
    Label1->setWordWrap(true);
    Scan_ProgressBar = new QProgressBar(Scan_Panel);
    Scan_ProgressBar->setObjectName(QStringLiteral("Scan_ProgressBar"));
    Scan_ProgressBar->setGeometry(40, 104, 337, 20);
    Scan_ProgressBar->setFormat(QStringLiteral("%p%"));
    Scan_ProgressBar->setAlignment(Qt::AlignCenter);
    // Holds the scan's error mark, message and retry buttons; FormCreate hides it at start-up.
    Retry_Panel = new QWidget(Scan_Panel);
    Retry_Panel->setObjectName(QStringLiteral("Retry_Panel"));
    Retry_Panel->setGeometry(20, 134, 377, 110);
    // Its pixmap is the gallery's exclamation mark, set in showEvent.
    Image1 = Make_Picture(Retry_Panel, "Image1", QRect(8, 8, 34, 34));
    Scan_Error_Label = Make_Label(Retry_Panel, "Scan_Error_Label", QString(), QRect(52, 8, 317, 52),
                                  Qt::AlignLeft | Qt::AlignVCenter);
    Scan_Error_Label->setWordWrap(true);
    TryAgain_Button = Make_Button(Retry_Panel, "TryAgain_Button", QStringLiteral("Try Again"),
                                  QRect(64, 70, 110, 28));
    ScanError_Quit_Button = Make_Button(Retry_Panel, "ScanError_Quit_Button", QStringLiteral("Quit"),
                                        QRect(203, 70, 110, 28));
    Button1 = Make_Button(Scan_Panel, "Button1", QStringLiteral("Quit"), QRect(317, 258, 90, 28));
    Button1->hide();
    Button1->setEnabled(false);

    // Start page: the version overview.
    Start_Panel = new TGradient_Panel(this);
    Start_Panel->setObjectName(QStringLiteral("Start_Panel"));
    Start_Panel->setGeometry(page);
    Label4 = Make_Label(Start_Panel, "Label4", QStringLiteral("Current Version "), QRect(100, 48, 140, 18));
    // A clickable label whose clicked signal runs Label7Click, hence the pointing-hand cursor.
    Label7 = new TClickable_Label(Start_Panel);
    Label7->setObjectName(QStringLiteral("Label7"));
    Label7->setGeometry(250, 48, 130, 18);
    Set_Font_Color(Label7, Qt::white);
    Label7->setText(QStringLiteral("Upgrade Version "));
    Label7->setCursor(Qt::PointingHandCursor);
    // Label7 is cast so that the initializer list has the single element type QLabel*.
    for (QLabel* head : {Label4, static_cast<QLabel*>(Label7)}) {
        QFont f = head->font();
        f.setUnderline(true);
        f.setBold(true);
        head->setFont(f);
    }
    // Hidden at start; Set_Update_All is what turns the "ALL" mode, and this label with it, on or
    // off.
    Label8 = Make_Label(Start_Panel, "Label8", QStringLiteral("ALL"), QRect(380, 48, 30, 18));
    Set_Font_Color(Label8, kRed);
    Label8->hide();
    Label2 = Make_Label(Start_Panel, "Label2", QStringLiteral("CPU-1"), QRect(20, 70, 50, 18));
    Label3 = Make_Label(Start_Panel, "Label3", QStringLiteral("CPU-2"), QRect(20, 90, 50, 18));
    Label5 = Make_Label(Start_Panel, "Label5", QStringLiteral("HMI"), QRect(20, 110, 50, 18));
    CurrentVer1_Label = Make_Label(Start_Panel, "CurrentVer1_Label", QStringLiteral("????"), QRect(100, 70, 140, 18));
    CurrentVer2_Label = Make_Label(Start_Panel, "CurrentVer2_Label", QStringLiteral("????"), QRect(100, 90, 140, 18));
    CurrentVer3_Label = Make_Label(Start_Panel, "CurrentVer3_Label", QStringLiteral("????"), QRect(100, 110, 140, 18));
    NewVer1_Label = Make_Label(Start_Panel, "NewVer1_Label", QStringLiteral("????"), QRect(250, 70, 150, 18));
    NewVer2_Label = Make_Label(Start_Panel, "NewVer2_Label", QStringLiteral("????"), QRect(250, 90, 150, 18));
    NewVer3_Label = Make_Label(Start_Panel, "NewVer3_Label", QStringLiteral("????"), QRect(250, 110, 150, 18));
    for (QLabel* l : {CurrentVer1_Label, CurrentVer2_Label, CurrentVer3_Label, NewVer1_Label, NewVer2_Label,
                      NewVer3_Label})
        Set_Font_Color(l, kSilver);
    // Empty 14 by 14 slots beside the processor names, sized for the gallery's error mark; their
    // tooltips say why a slot is marked.
    CPU1_Err_Image = Make_Picture(Start_Panel, "CPU1_Err_Image", QRect(76, 72, 14, 14));
    CPU2_Err_Image = Make_Picture(Start_Panel, "CPU2_Err_Image", QRect(76, 92, 14, 14));
    HMI_Err_Image = Make_Picture(Start_Panel, "HMI_Err_Image", QRect(76, 112, 14, 14));
    Set_Mark_Hint(CPU1_Err_Image, QStringLiteral("Product mismatch"));
    Set_Mark_Hint(CPU2_Err_Image, QStringLiteral("Current firmware is not upgradeable"));
    Set_Mark_Hint(HMI_Err_Image, QStringLiteral("Current firmware is not upgradeable"));
    Shape1 = new QWidget(Start_Panel);
    Shape1->setObjectName(QStringLiteral("Shape1"));
    Shape1->setGeometry(20, 134, 377, 116);
    Shape1->setStyleSheet(QStringLiteral("#Shape1 { border: 1px solid #808080; border-radius: 3px; }"));
    RevNotes1_ListBox = Make_List(Start_Panel, "RevNotes1_ListBox", QRect(22, 136, 373, 90));
    // Placeholder geometry: FormCreate lays the CPU-2 and HMI notes exactly over the CPU-1 notes
    // and hides them.
    RevNotes2_ListBox = Make_List(Start_Panel, "RevNotes2_ListBox", QRect(0, 0, 10, 10));
    RevNotes3_ListBox = Make_List(Start_Panel, "RevNotes3_ListBox", QRect(0, 0, 10, 10));
    TabSet1 = new QTabBar(Start_Panel);
    TabSet1->setObjectName(QStringLiteral("TabSet1"));
    TabSet1->setGeometry(22, 226, 373, 22);
    TabSet1->setShape(QTabBar::RoundedSouth);
    TabSet1->setDrawBase(false);
    // Default tabs, which Apply_Window_Update replaces when the package supplies its own.
    for (const char* tab : {"CPU-1", "CPU-2", "HMI"}) TabSet1->addTab(QLatin1String(tab));
    TabSet1->setStyleSheet(QStringLiteral("QTabBar::tab { color: white; background: #303030; padding: 2px 10px; }"
                                          "QTabBar::tab:selected { background: #606060; }"));
    Load_Button = Make_Button(Start_Panel, "Load_Button", QStringLiteral("Load Firmware"), QRect(148, 258, 120, 28));
    // Hidden at start; Refresh_Update_Flags decides whether "Load Firmware" shows.
    Load_Button->hide();
    Quit_Button = Make_Button(Start_Panel, "Quit_Button", QStringLiteral("Quit"), QRect(317, 258, 90, 28));

    // Upgrade page.
    Upgrade_Panel = new TGradient_Panel(this);
    Upgrade_Panel->setObjectName(QStringLiteral("Upgrade_Panel"));
    Upgrade_Panel->setGeometry(page);
    Progress_ListBox = new TProgress_ListBox(Upgrade_Panel);
    Progress_ListBox->setObjectName(QStringLiteral("Progress_ListBox"));
    Progress_ListBox->setGeometry(10, 46, 397, 206);
    Quit_Button2 = Make_Button(Upgrade_Panel, "Quit_Button2", QStringLiteral("Quit"), QRect(317, 260, 90, 28));
    Quit_Button2->hide();
    // Round-trip figures of the secondary-processor data stream: Label6 shows the elapsed time,
    // Label9 the longest and Label10 the shortest, each in seconds with six decimals.
    Label6 = Make_Label(Upgrade_Panel, "Label6", QString(), QRect(10, 256, 96, 14));
    Label9 = Make_Label(Upgrade_Panel, "Label9", QString(), QRect(10, 270, 96, 14));
    Label10 = Make_Label(Upgrade_Panel, "Label10", QString(), QRect(110, 256, 96, 14));
    Set_Font_Color(Label6, kSilver);
    Set_Font_Color(Label9, kLime);
    Set_Font_Color(Label10, kRed);
    for (QLabel* l : {Label6, Label9, Label10}) l->hide();

    // Off-page work controls: they lie right of the one-page client area and
    // are never seen.
    constexpr int off = kPageWidth + 20;
    // With off at 437, every control placed from here lies past the 417-pixel fixed width, so it
    // is clipped out of view.
    Button3 = new QPushButton(QStringLiteral("Button3"), this);
    Button3->setObjectName(QStringLiteral("Button3"));
    Button3->setGeometry(off, 0, 75, 25);
    Memo2 = new QPlainTextEdit(this);
    Memo2->setObjectName(QStringLiteral("Memo2"));
    Memo2->setGeometry(off, 30, 200, 80);
    Memo3 = new QPlainTextEdit(this);
    Memo3->setObjectName(QStringLiteral("Memo3"));
    Memo3->setGeometry(off, 120, 200, 80);
    ListBox1 = Make_List(this, "ListBox1", QRect(off, 210, 100, 60));
    ListBox2 = Make_List(this, "ListBox2", QRect(off + 100, 210, 100, 60));
    Rev1_ListBox = Make_List(this, "Rev1_ListBox", QRect(off, 280, 60, 40));
    Rev2_ListBox = Make_List(this, "Rev2_ListBox", QRect(off + 70, 280, 60, 40));
    Rev3_ListBox = Make_List(this, "Rev3_ListBox", QRect(off + 140, 280, 60, 40));

    // What the engineer cannot see takes no keyboard focus, so Tab never
    // lands on it and Space or Enter never reaches it: the off-page work
    // controls (a Space on Button3 would show the Start page in the middle of
    // a run) and the controls that are kept hidden and disabled. Button3
    // still takes the mouse click discovery posts to it.
    for (QWidget* w : std::initializer_list<QWidget*>{Button3, Memo2, Memo3, ListBox1, ListBox2, Rev1_ListBox,
                                                      Rev2_ListBox, Rev3_ListBox, Button1, NetConnect_ToggleButton,
                                                      OV_IP_Addr_Edit})
        w->setFocusPolicy(Qt::NoFocus);

    // Every Quit button closes the window, so each one goes through closeEvent and its in-upgrade
    // confirmation.
    for (QPushButton* quit : {Quit_ToggleButton, ScanError_Quit_Button, Quit_Button, Quit_Button2})
        connect(quit, &QPushButton::clicked, this, &TForm3::Quit_ButtonClick);
    connect(Button1, &QPushButton::clicked, this, &TForm3::Button1Click);
    connect(Button3, &QPushButton::clicked, this, &TForm3::Button3Click);
    connect(Label7, &TClickable_Label::clicked, this, &TForm3::Label7Click);
    connect(TabSet1, &QTabBar::currentChanged, this, &TForm3::TabSet1Change);
    connect(Load_Button, &QPushButton::clicked, this, &TForm3::Load_ButtonClick);
    connect(Connect_ToggleButton, &QPushButton::clicked, this, &TForm3::Connect_ToggleButtonClick);
    // Try Again restarts discovery through the same handler as the Connect button.
    connect(TryAgain_Button, &QPushButton::clicked, this, &TForm3::Connect_ToggleButtonClick);
    connect(NetConnect_ToggleButton, &QPushButton::clicked, this, &TForm3::NetConnect_ToggleButtonClick);
}

void TForm3::FormCreate()
{
    // 1-2. The program's version, as "v1.4.2 (b 17)".
    Read_Version_Info();
    Set_Caption(Label11, Version_Caption(Version_Info[2]));

    // 3.
    CPU_Timer_Init();

    // 4. Borderless; the client area is exactly one page. The window opens
    //    in the middle of the screen.
    setWindowFlag(Qt::FramelessWindowHint, true);
    // The window is fixed at one page, 417 by 297, and this fixed size is what clips the off-page
    // controls.
    setFixedSize(Connect_Panel->width(), Connect_Panel->height());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->geometry();
        // On a 1920 by 1080 screen at the origin, this puts the window at (751, 391).
        move(g.left() + (g.width() - width()) / 2, g.top() + (g.height() - height()) / 2);
    }

    // 5.
    CommPort_List = new QStringList();

    // 6. The serial component with the updater's line settings: 115200 8N1,
    //    a 16 KiB receive ring and a 10 ms read interval. Discovery picks and
    //    opens the port.
    KbrnComms1 = new comms::TKbrnComms(this);
    KbrnComms1->pBaudRate = 115200;
    KbrnComms1->pParity = comms::TParity::None;
    KbrnComms1->pDataBits = 8;
    KbrnComms1->pStopBits = comms::TStopBits::sb1;
    KbrnComms1->pRxBuffSize = 0x4000;
    KbrnComms1->pInterCharTime = 10;

    // 7.
    Base_Slave_Address = 1;

    // 8-11. The package's Modbus addresses and EXT_PROC_REV, the three slots
    //    (images, versions, captions, release notes, tabs) and the secondary
    //    processors' programming blocks; the CPU-2 and HMI release notes lie
    //    exactly over the CPU-1 notes.
    RevNotes2_ListBox->setGeometry(RevNotes1_ListBox->geometry());
    RevNotes3_ListBox->setGeometry(RevNotes1_ListBox->geometry());
    RevNotes2_ListBox->hide();
    RevNotes3_ListBox->hide();
    try {
        const firmware::Startup_Result r =
            firmware::Load_Package(*this, firmware::Package(), Current_Version_Texts());
        // The update is applied even when the result carries a fatal message, so the labels show
        // what the load decided before the warning appears.
        Apply_Window_Update(r.Show);
        if (r.Fatal_Message) {
            // Shown once; the program then ends without its event loop.
            Styled_Message_Dlg(*r.Fatal_Message, TMsgDlgType::mtWarning, QMessageBox::Ok);
            // The exit code is only recorded here. Create_Forms returns it, and the caller ends
            // the program instead of running the event loop.
            Startup_Exit_Code = r.Exit_Code;
        }
    } catch (const firmware::Missing_Resource& e) {
        // A package that lacks one of its own resources cannot serve any unit.
        Styled_Message_Dlg(QString::fromStdString(e.what()) + QStringLiteral("\rTerminating Program...."),
                           TMsgDlgType::mtError, QMessageBox::Ok);
        Startup_Exit_Code = kExit_Broken_Package;
    }

    // 12.
    Retry_Panel->hide();

    // 13. Every page at the origin; the title panel on the Connect page.
    for (QWidget* p : Pages()) p->move(0, 0);
    // setParent leaves a widget hidden, so show() must follow every re-parenting; Show_Page does
    // the same.
    Title_Panel->setParent(Connect_Panel);
    Title_Panel->move(0, 0);
    Title_Panel->show();

    // 14.
    Connect_Panel->show();
    // All four pages share one rectangle, so raise decides which page is on top even before the
    // others are hidden.
    Connect_Panel->raise();
    Scan_Panel->hide();
    Start_Panel->hide();
    Upgrade_Panel->hide();
    // Recorded so that the first Show_Page call hides the Connect page.
    shown_page_ = Connect_Panel;
}

firmware::Slot_Texts TForm3::Current_Version_Texts() const
{
    // Index 0 is an empty string, so slot n maps to index n.
    return {QString(), CurrentVer1_Label->text(), CurrentVer2_Label->text(), CurrentVer3_Label->text()};
}

// Each optional field of the update is applied only when set, so a partial update leaves the other
// captions alone. The local arrays put nullptr at index 0 so that slot n indexes them directly.
void TForm3::Apply_Window_Update(const firmware::Window_Update& u)
{
    if (u.Model_Label) Set_Caption(Model_Label, *u.Model_Label);
    const std::array<QLabel*, 4> fw = {nullptr, FW1_Label, FW2_Label, FW3_Label};
    const std::array<QLabel*, 4> newVer = {nullptr, NewVer1_Label, NewVer2_Label, NewVer3_Label};
    const std::array<QListWidget*, 4> rev = {nullptr, Rev1_ListBox, Rev2_ListBox, Rev3_ListBox};
    const std::array<QListWidget*, 4> notes = {nullptr, RevNotes1_ListBox, RevNotes2_ListBox, RevNotes3_ListBox};
    for (int n = 1; n <= 3; ++n) {
        const auto i = static_cast<std::size_t>(n);
        if (u.FW_Label[i]) Set_Caption(fw[i], *u.FW_Label[i]);
        if (const auto& v = u.NewVer_Label[i]) {
            Set_Caption(newVer[i], v->Text);
            Set_Font_Color(newVer[i], To_QColor(v->Colour));
        }
        if (const auto& lines = u.Release_Notes[i]) {
            // Release notes go to both the off-page Rev list and the visible notes list of the
            // same slot. Each list is cleared first, so repeated loads do not pile up lines.
            for (QListWidget* list : {rev[i], notes[i]}) {
                list->clear();
                list->addItems(*lines);
            }
        }
    }
    // The old tabs are removed from the last one backwards, which keeps the remaining indexes
    // stable until the bar is empty.
    if (u.Tabs) {
        while (TabSet1->count() > 0) TabSet1->removeTab(TabSet1->count() - 1);
        for (const QString& tab : *u.Tabs) TabSet1->addTab(tab);
    }
    // Guarded by the count, so an empty tab list is never set to index 0.
    if (u.Select_First_Tab && TabSet1->count() > 0) TabSet1->setCurrentIndex(0);
}

// The title panel moves first, and the new page is shown and raised before the old one is hidden,
// so a page is always in front. Passing the page already shown leaves it visible, since only a
// different page is hidden.
void TForm3::Show_Page(QWidget* page)
{
    Title_Panel->setParent(page);
    Title_Panel->move(0, 0);
    Title_Panel->show();
    page->show();
    page->raise();
    if (shown_page_ && shown_page_ != page) shown_page_->hide();
    shown_page_ = page;
    // Listeners are told of the page only after the switch is complete.
    emit Page_Shown(page);
}

void TForm3::showEvent(QShowEvent* event)
{
    // If the gallery does not exist yet, the two pictures are left as they are.
    if (Gallery_Form) {
        Image1->setPixmap(Gallery_Form->Exclamation_Image->pixmap());
        Image2->setPixmap(Gallery_Form->OV_small_upg_logo->pixmap());
    }
    QWidget::showEvent(event);
}

void TForm3::closeEvent(QCloseEvent* event)
{
    // Closing may happen while a handler sits in a wait that processes
    // events (a pumped delay, a wait for a reply). Nothing is freed here:
    // the port is closed, so a pending wait ends with its closed-port
    // result, and the application is asked to quit. The window and the
    // serial component are destroyed after the outer event loop returns.
    if (Upgrade_Running &&
        Styled_Message_Dlg(QStringLiteral("An upgrade is in progress.\rQuitting now may leave the unit unusable.\r\r"
                                          "Quit anyway?"),
                           TMsgDlgType::mtWarning, QMessageBox::Yes | QMessageBox::No) != mrYes) {
        // Any answer but Yes keeps the window open and the upgrade running.
        event->ignore();
        return;
    }
    // KbrnComms1 is null only if FormCreate has not yet created it.
    if (KbrnComms1) KbrnComms1->CloseComm();
    Request_Application_Quit();
    event->accept();
}

void TForm3::Post_Step(int message, int step)
{
    // Posted, not sent: the step runs from the event loop after the current handler returns, and
    // Qt owns the event and deletes it after delivery.
    QCoreApplication::postEvent(this, new TStep_Event(message, step));
}

bool TForm3::event(QEvent* e)
{
    // Each message maps to QEvent::User plus its number, so Scan_Step_Message 1025 arrives as type
    // 2025. Both step events are consumed here.
    if (e->type() == TStep_Event::Type_Of(Scan_Step_Message)) {
        Scan_Step(static_cast<TStep_Event*>(e)->Step);
        return true;
    }
    if (e->type() == TStep_Event::Type_Of(Upgrade_Step_Message)) {
        Upgrade_Step(static_cast<TStep_Event*>(e)->Step);
        return true;
    }
    return QWidget::event(e);
}

void TForm3::Quit_ButtonClick()
{
    close();
}

void TForm3::Button1Click()
{
    close();
}

bool TForm3::eventFilter(QObject* watched, QEvent* event)
{
    // The window has no frame: it is dragged by its title panel.
    if (watched == Title_Panel) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton) {
                dragging_ = true;
                // The offset is the cursor's distance from the window's top-left corner. Pressing
                // at (500, 300) with the window at (400, 250) stores (100, 50), and a move to
                // (600, 320) then puts the window at (500, 270).
                drag_offset_ = me->globalPosition().toPoint() - frameGeometry().topLeft();
                // The press is consumed so that the panel itself does not receive it.
                return true;
            }
            break;
        }
        case QEvent::MouseMove:
            if (dragging_) {
                move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - drag_offset_);
                return true;
            }
            break;
        case QEvent::MouseButtonRelease:
            // A release only clears the flag and is passed on, so a release without a press does
            // no harm.
            dragging_ = false;
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Form3 is built first, and its FormCreate, run inside the constructor, has already set
// Startup_Exit_Code by the time it is returned. The gallery follows, then the message form as
// Form3's child.
int Create_Forms()
{
    QApplication::setApplicationName(QStringLiteral("Orvane Firmware Updater"));
    Form3 = new TForm3();
    Gallery_Form = new TGallery_Form();
    // The message form belongs to the main window: it comes up centred on it.
    Msg_Form = new TMsg_Form(Form3);
    return Form3->Startup_Exit_Code;
}

void Destroy_Forms()
{
    // Msg_Form is Form3's child, so it is deleted and nulled before Form3; deleting Form3 first
    // would free it and leave the global dangling.
    delete Msg_Form;
    Msg_Form = nullptr;
    delete Gallery_Form;
    Gallery_Form = nullptr;
    delete Form3;
    Form3 = nullptr;
}
