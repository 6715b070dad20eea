// Finding the unit: the USB scan, one port per scan step, and the network
// path. The first port on which a product of the served manufacturer
// answers wins and stays open.
#include "app/window/main_window.h"
#include "app/window/msg_dlg.h"
#include "app/util/gen_lib.h"
#include "comms/kbrn_comms.h"
#include "firmware/bootloader.h"
#include "link/modbus_tcp.h"
#include "link/product_table.h"
#include "platform/device_registry.h"

#include <QApplication>

std::int32_t Scan_Port_Idx = 0;
std::uint16_t Network_Port = 502;

namespace {

// Steps of the scan step message.
constexpr int kScan_Start = 0;
constexpr int kScan_Next_Port = 1;
constexpr int kScan_Found = 2;

const QString kScanning = QStringLiteral("Scanning for a Orvane device.\rPlease Wait.....");
const QString kScan_Complete = QStringLiteral("Scan Complete.");
const QString kNet_Connecting = QStringLiteral("Attempting to connect to Orvane device.\rPlease Wait.....");
const QString kTimed_Out =
    QStringLiteral("Unable to find a Orvane device.\r(Communications timed out).\rReconnect and try again.");
const QString kUnknown_Device =
    QStringLiteral("Unable to find a Orvane device.\r(Unknown device found).\rReconnect and try again.");
const QString kIncompatible =
    QStringLiteral("Incompatible Orvane device.\r(Wrong Manufacturer).\rUse Correct Upgrade Software.");
// Logged for a model the manufacturer check accepts but the package has no
// CPU-1 image for: refused like a unit of another make.
const QString kNo_Image = QStringLiteral(" no firmware for this model in the package.");
const QString kBoot_Unknown =
    QStringLiteral("Unable to find a Orvane device.\r(Wrong Manufacturer).\rReconnect and try again.");
// Why no unit was found, where the port never let us ask: what the engineer
// can do about it.
const QString kPermission_Denied = QStringLiteral(
    "Unable to open the USB serial port.\r(Permission denied).\rAdd your user to the dialout group and log in again.");
const QString kPort_In_Use = QStringLiteral(
    "Unable to open the USB serial port.\r(In use by another program).\rClose that program and try again.");
// The claim that keeps the port ours through the bootloader hand-over could
// not be made (the system is out of descriptors or refuses sockets): the port
// is never used unguarded.
const QString kCannot_Claim = QStringLiteral(
    "Unable to open the USB serial port.\r(Cannot claim the port).\rClose some programs and try again.");
// A port on the far side of a network (--port socket://... or rfc2217://...):
// what stopped the connection, and what to check.
const QString kHost_Not_Found = QStringLiteral(
    "Unable to reach the network port.\r(Host not found).\rCheck the host name and the network, and try again.");
const QString kConnection_Refused = QStringLiteral(
    "Unable to reach the network port.\r(Connection refused).\rCheck the port number and that the server runs, and try again.");
const QString kNo_Answer = QStringLiteral(
    "Unable to reach the network port.\r(No answer from the host).\rCheck the address and the network, and try again.");
const QString kNot_Rfc2217 = QStringLiteral(
    "Unable to reach the network port.\r(Not an RFC 2217 server).\rUse socket:// for a raw TCP port, or set the server to RFC 2217.");
const QString kNetwork_In_Use = QStringLiteral(
    "Unable to reach the network port.\r(In use by another program).\rClose the other connection to the server and try again.");
const QString kNetwork_Cannot_Claim = QStringLiteral(
    "Unable to reach the network port.\r(Cannot claim the port).\rClose some programs and try again.");
const QString kRound_Trip_Too_Long = QStringLiteral(
    "Unable to reach the network port.\r(Network round trip too long).\rConnect over a faster network, or from nearer the unit.");
const QString kNo_Adapter = QStringLiteral(
    "No USB serial adapter found.\r(No FTDI adapter is plugged in).\rPlug in the Orvane's USB cable and try again.");

// Only FTDI adapters are tried.
const QString kFtdi = QStringLiteral("FTDI");
constexpr int kAlt_Max_Port = 32;

// "COM5" gives 5; anything else (COM0, COMX, no COM) gives -1 or 0.
int Port_Number(const QString& portName)
{
    if (!portName.startsWith(QStringLiteral("COM"))) return -1;
    bool ok = false;
    const int n = portName.mid(3, 99).toInt(&ok, 10);
    return ok ? n : -1;
}

}  // namespace

void TForm3::Connect_ToggleButtonClick()
{
    USB_Link_Flag = true;
    Retry_Panel->hide();
    Set_Caption(Label1, kScanning);
    Show_Page(Scan_Panel);
    Scan_ProgressBar->setValue(0);
    Attempt_Connection();
}

void TForm3::Attempt_Connection()
{
    Post_Step(Scan_Step_Message, kScan_Start);
}

void TForm3::Log_Port(const QString& suffix)
{
    const QString line = (Scan_Only ? Scan_Only->Name : QStringLiteral("COM") + CommPort_List->value(Scan_Port_Idx)) + suffix;
    Memo2->appendPlainText(line);
    emit Scan_Logged(line);
}

void TForm3::Scan_Step(int step)
{
    switch (step) {
    case kScan_Start:
        Update_All_Flag = false;
        Label8->hide();
        KX_Number[2] = FW_Version[2] = KX_Number[3] = FW_Version[3] = 0;
        Set_Caption(CurrentVer2_Label, QStringLiteral("Unknown"));
        Set_Caption(CurrentVer3_Label, QStringLiteral("Unknown"));
        Set_Caption(Scan_Error_Label, kTimed_Out);
        Scan_Port_Idx = 0;
        if (Scan_Only) {
            *CommPort_List = QStringList{Scan_Only->Name};
        } else {
            Get_CommPort_List(kFtdi, false);
            if (CommPort_List->isEmpty()) Set_Caption(Scan_Error_Label, kNo_Adapter);
        }
        Scan_ProgressBar->setMaximum(CommPort_List->isEmpty() ? 1 : static_cast<int>(CommPort_List->size()));
        Scan_ProgressBar->setValue(1);
        Port_Attempt();
        break;
    case kScan_Next_Port:
        ++Scan_Port_Idx;
        // Past the last port the position would be one above the maximum:
        // the bar shows it full.
        Scan_ProgressBar->setValue(std::min(Scan_Port_Idx + 1, Scan_ProgressBar->maximum()));
        Port_Attempt();
        break;
    case kScan_Found: {
        // A click on the off-page Button3 shows the Start page with its checks.
        const QPointF at(Button3->width() / 2.0, Button3->height() / 2.0);
        QCoreApplication::postEvent(Button3, new QMouseEvent(QEvent::MouseButtonPress, at, Button3->mapToGlobal(at),
                                                             Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(Button3, new QMouseEvent(QEvent::MouseButtonRelease, at, Button3->mapToGlobal(at),
                                                             Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
        break;
    }
    default:
        break;
    }
}

void TForm3::Port_Attempt()
{
    if (Application_Quitting()) return;  // the window is closed: no port opens again
    if (Scan_Port_Idx >= CommPort_List->size()) {
        Set_Caption(Label1, kScan_Complete);
        Retry_Panel->show();
        TryAgain_Button->setFocus();
        return;
    }
    KbrnComms1->pBaudRate = 115200;
    KbrnComms1->UpdateDCB();
    // The one port named on the command line opens by its name; a listed
    // port by its number.
    if (Scan_Only) {
        KbrnComms1->pPortName = Scan_Only->Port.toStdString();
    } else {
        KbrnComms1->pPortName.clear();
        KbrnComms1->pCommPort = static_cast<comms::TComport>(CommPort_List->at(Scan_Port_Idx).toInt() - 1);
    }
    bool opened = false;
    try {
        opened = KbrnComms1->OpenComm();
    } catch (const comms::ECommsError&) {
        // A listed port that is no serial device: the scan goes on with the
        // next port rather than stalling on a page with no button.
        opened = false;
    }
    if (!opened) {
        // A missing device or a name that is no serial device keeps the
        // label as it is.
        switch (KbrnComms1->LastOpenResult()) {
        case platform::OpenResult::PermissionDenied: Set_Caption(Scan_Error_Label, kPermission_Denied); break;
        case platform::OpenResult::InUse: Set_Caption(Scan_Error_Label, kPort_In_Use); break;
        case platform::OpenResult::CannotClaim: Set_Caption(Scan_Error_Label, kCannot_Claim); break;
        case platform::OpenResult::HostNotFound: Set_Caption(Scan_Error_Label, kHost_Not_Found); break;
        case platform::OpenResult::ConnectionRefused: Set_Caption(Scan_Error_Label, kConnection_Refused); break;
        case platform::OpenResult::NoAnswer: Set_Caption(Scan_Error_Label, kNo_Answer); break;
        case platform::OpenResult::NotRfc2217: Set_Caption(Scan_Error_Label, kNot_Rfc2217); break;
        case platform::OpenResult::NetworkInUse: Set_Caption(Scan_Error_Label, kNetwork_In_Use); break;
        case platform::OpenResult::NetworkCannotClaim: Set_Caption(Scan_Error_Label, kNetwork_Cannot_Claim); break;
        case platform::OpenResult::RoundTripTooLong: Set_Caption(Scan_Error_Label, kRound_Trip_Too_Long); break;
        default: break;
        }
        Log_Port(QStringLiteral(" unable to open."));
        Post_Step(Scan_Step_Message, kScan_Next_Port);
        return;
    }

    // A unit the manufacturer check accepts but for which the package has no
    // CPU-1 image is refused like a unit of another make: the Start page is
    // never shown with an empty CPU-1 slot as the target.
    // Every refusal: the reason on the error label, the port's log line,
    // the port closed, the next port.
    auto refuse = [this](const QString& why, const QString& suffix) {
        Set_Caption(Scan_Error_Label, why);
        Log_Port(suffix);
        KbrnComms1->CloseComm();
        Post_Step(Scan_Step_Message, kScan_Next_Port);
        Log_Port(QStringLiteral(" closed."));
    };
    // A unit of a known product: its make checked, its CPU-1 image loaded,
    // the port's "found" line and the Start page. False when it was refused.
    auto accept = [&](std::uint16_t kx, const QString& found) {
        if (!devlink::Check_OV_Manufacturer(Product_Idx)) {
            refuse(kIncompatible, QStringLiteral(" Wrong Manufacturer."));
            return false;
        }
        try {
            Init_CPU1_Mem(kx);
        } catch (const firmware::Missing_Resource&) {
            refuse(kIncompatible, kNo_Image);
            return false;
        }
        Log_Port(found);
        Post_Step(Scan_Step_Message, kScan_Found);
        return true;
    };

    Log_Port(QStringLiteral(" open."));
    std::uint16_t model = Get_Firmware_Num();
    Product_Idx = devlink::Find_OV_Product(model);
    if (Product_Idx == -1 && model != 0) Set_Caption(Scan_Error_Label, kUnknown_Device);

    if (Product_Idx != -1) {
        if (!accept(model, QStringLiteral(" found OV."))) return;
        BL_Active_Flag = false;
        // The Start page may come up during this read (its wait handles the
        // click posted above); "Load Firmware" pressed meanwhile waits for it.
        reading_secondaries_ = true;
        MB_Get_Other_FW_Nums();
        Refresh_Update_Flags();
        Update_Version_Labels();
        Secondaries_Read_Ended();
        return;
    }

    // The application did not answer with a known model: ask the bootloader.
    Log_Port(QStringLiteral(" OV not found(1)."));
    KbrnComms1->pBaudRate = 115200;
    KbrnComms1->UpdateDCB();
    if (Get_BootLoader_Ver() == firmware::BL_No_Identity) {
        refuse(kUnknown_Device, QStringLiteral(" OV not found(2)."));
        return;
    }
    const std::uint32_t bootModel = Get_Firmware_Ver();
    // No reply (above 0xFFFF) finds no product either.
    Product_Idx = bootModel > 0xFFFF ? -1 : devlink::Find_OV_Product(static_cast<std::int32_t>(bootModel));
    if (Product_Idx == -1) {
        refuse(kBoot_Unknown, QStringLiteral(" Unknown KX number.(B)"));
        return;
    }
    model = static_cast<std::uint16_t>(bootModel);
    if (!accept(model, QStringLiteral(" found OV. (B)"))) return;
    KX_Number[1] = model;
    FW_Version[1] = 0;
    BL_Active_Flag = true;
    Refresh_Update_Flags();
    Update_Version_Labels();
    Set_Caption(CurrentVer1_Label, QStringLiteral("KX%1 v?.??").arg(model));
}

void TForm3::Init_CPU1_Mem(std::uint16_t kx)
{
    const firmware::Init_Result r = firmware::Init_CPU1_Mem(*this, firmware::Package(), kx, Current_Version_Texts());
    Apply_Window_Update(r.Show);
}

void TForm3::Get_CommPort_List(const QString& mfg_str, bool do_alt_check)
{
    CommPort_List->clear();
    ListBox2->clear();
    Memo3->clear();
    bool failed = false;

    if (const auto ids = platform::Serial_Device_Identifiers()) {
        for (const std::string& id : *ids) Memo3->appendPlainText(QString::fromStdString(id));
        for (const std::string& id : *ids) {
            // A device that went away while listed ends the enumeration.
            const auto portName = platform::Device_Port_Name(id);
            if (!portName) {
                failed = true;
                break;
            }
            const QString mfg = QString::fromStdString(platform::Device_Manufacturer(id).value_or(std::string()));
            ListBox2->addItem(mfg);
            ListBox2->addItem(QString::fromStdString(*portName));
            const int n = Port_Number(QString::fromStdString(*portName));
            if (n > 0 && (mfg_str.isEmpty() || mfg.contains(mfg_str, Qt::CaseSensitive))) {
                CommPort_List->append(QString::number(n));
                ListBox1->addItem(QString::number(n));
            }
        }
    } else {
        failed = true;
    }
    if (do_alt_check && failed) Get_CommPort_List_alt();
}

void TForm3::Get_CommPort_List_alt()
{
    CommPort_List->clear();
    ListBox1->clear();
    for (int n = 1; n <= kAlt_Max_Port; ++n) {
        if (platform::Com_Port_Exists(QStringLiteral("COM%1").arg(n).toStdString())) {
            CommPort_List->append(QString::number(n));
            ListBox1->addItem(QString::number(n));
        }
    }
}

void TForm3::NetConnect_ToggleButtonClick()
{
    const QString address = OV_IP_Addr_Edit->text();
    USB_Link_Flag = false;
    Retry_Panel->hide();
    Set_Caption(Label1, kNet_Connecting);
    Show_Page(Scan_Panel);
    Scan_ProgressBar->setValue(0);

    // Right after the attempt and before any dialog.
    auto settle = [this] {
        if (Msg_Form) {
            Msg_Form->hide();
            Msg_Form->repaint();
        }
        setCursor(Save_Cursor);
    };
    const QString not_responding = address + QStringLiteral(" is not responding. Please Select Another IP Address.");
    try {
        // The window keeps handling its events while the client connects; a
        // close meanwhile ends the connect at once.
        ModbusTCP_Client.Connect(address.toStdString(), Network_Port, 3000, [] { return Application_Quitting(); });
        settle();
        if (Application_Quitting()) {
            ModbusTCP_Client.Disconnect();
            return;
        }
        if (!ModbusTCP_Client.Connected()) {
            Styled_Message_Dlg(not_responding, TMsgDlgType::mtError, QMessageBox::Ok);
            return;
        }
        const std::uint16_t model = Get_Firmware_Num();
        if (devlink::Find_OV_Product(model) != -1) {
            MBTCP_Transaction_ID = 1;
            return;
        }
        Styled_Message_Dlg(model == 0 ? QStringLiteral("No Reply From Unit. Terminating Connection...")
                                      : QStringLiteral("This unit is not a Orvane.\rTerminating Connection..."),
                           TMsgDlgType::mtError, QMessageBox::Ok);
        CloseConnection();
    } catch (const platform::Tcp_Error&) {
        settle();
        if (Application_Quitting()) return;  // closed while connecting: nothing more to say
        Styled_Message_Dlg(not_responding, TMsgDlgType::mtError, QMessageBox::Ok);
    }
}
