// COM ports that arrive and leave, as Windows announces them: the
// device-interface notifications of the COM port interface class, sent as
// WM_DEVICECHANGE to a message-only window of the thread that made the
// watch. Qt's event loop on that thread dispatches them to the window like
// any other message, so nothing waits or polls here.
#include "platform/device_watch.h"

#include <QMetaObject>

#include <windows.h>
#include <dbt.h>

namespace platform {
namespace {

constexpr wchar_t kWindow_Class[] = L"OrvaneDeviceWatch";

// GUID_DEVINTERFACE_COMPORT: every COM port's interface, FTDI's VCP
// driver's included, whether or not its serial enumerator is on.
constexpr GUID kCom_Port_Interface = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

LRESULT CALLBACK Watch_Window_Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_DEVICECHANGE) return ::DefWindowProcW(window, message, wParam, lParam);
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    auto* watch = reinterpret_cast<Device_Watch*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && header != nullptr &&
        header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE && watch != nullptr) {
        // The caller looks from its own event loop, not from inside the
        // system's send of this message.
        QMetaObject::invokeMethod(watch, [watch] { emit watch->Changed(); }, Qt::QueuedConnection);
    }
    return TRUE;
}

bool Register_Class(HINSTANCE instance)
{
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = Watch_Window_Proc;
    c.hInstance = instance;
    c.lpszClassName = kWindow_Class;
    return ::RegisterClassExW(&c) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

Device_Watch::Device_Watch(QObject* parent) : QObject(parent)
{
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    if (!Register_Class(instance)) return;
    HWND window = ::CreateWindowExW(0, kWindow_Class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (window == nullptr) return;
    window_ = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kCom_Port_Interface;
    // Without the registration the window hears nothing, and the caller's
    // periodic look is all there is.
    notification_ = ::RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

Device_Watch::~Device_Watch()
{
    if (notification_ != nullptr) ::UnregisterDeviceNotification(static_cast<HDEVNOTIFY>(notification_));
    if (window_ != nullptr) ::DestroyWindow(static_cast<HWND>(window_));
}

void Device_Watch::Read_Events() {}

}  // namespace platform
