#include "MessageBoxWatcher.h"

#include <algorithm>

namespace {

// Every message box carries a static icon control, shown or hidden; the ids differ between
// Windows (20) and Wine (1088). Ordinary dialogs of the program (and the folder picker) have none.
const int kIconControlIds[] = {20, 1088};

bool IsDialogClass(HWND window)
{
    char name[32] = {0};
    GetClassNameA(window, name, sizeof name);
    return lstrcmpA(name, "#32770") == 0;
}

HWND IconControl(HWND box)
{
    for (int id : kIconControlIds) {
        HWND control = GetDlgItem(box, id);
        if (control && (GetWindowLongA(control, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
            return control;
    }
    return nullptr;
}

std::string WindowText(HWND window)
{
    int length = GetWindowTextLengthA(window);
    std::string text(length + 1, '\0');
    int got = GetWindowTextA(window, &text[0], length + 1);
    text.resize(got > 0 ? got : 0);
    return text;
}

struct Search {
    DWORD processId;
    HWND found;
};

BOOL CALLBACK FindBox(HWND window, LPARAM param)
{
    auto* search = reinterpret_cast<Search*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->processId && IsWindowVisible(window) && IsDialogClass(window) && IconControl(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

UINT IconKind(HWND iconControl)
{
    if (!iconControl || !IsWindowVisible(iconControl))
        return 0;
    HICON shown = reinterpret_cast<HICON>(SendMessageA(iconControl, STM_GETICON, 0, 0));
    if (!shown)
        return 0;
    const struct { LPCSTR id; UINT kind; } kinds[] = {
        {IDI_ASTERISK, MB_ICONINFORMATION}, {IDI_HAND, MB_ICONERROR},
        {IDI_EXCLAMATION, MB_ICONWARNING},  {IDI_QUESTION, MB_ICONQUESTION}};
    for (const auto& k : kinds)
        if (LoadIconA(nullptr, k.id) == shown)
            return k.kind;
    return MB_ICONINFORMATION | MB_ICONERROR;  // an icon we do not know: never equal to a single kind
}

BOOL CALLBACK CollectButton(HWND child, LPARAM param)
{
    char name[32] = {0};
    GetClassNameA(child, name, sizeof name);
    if (lstrcmpiA(name, "Button") == 0 && IsWindowVisible(child))
        reinterpret_cast<std::vector<HWND>*>(param)->push_back(child);
    return TRUE;
}

std::vector<int> ButtonIds(HWND box)
{
    std::vector<HWND> buttons;
    EnumChildWindows(box, CollectButton, reinterpret_cast<LPARAM>(&buttons));
    std::sort(buttons.begin(), buttons.end(), [](HWND a, HWND b) {
        RECT ra, rb;
        GetWindowRect(a, &ra);
        GetWindowRect(b, &rb);
        return ra.left < rb.left;
    });
    std::vector<int> ids;
    for (HWND b : buttons)
        ids.push_back(GetDlgCtrlID(b));
    return ids;
}

std::string BoxText(HWND box)
{
    // The text is the one static control that is not the icon.
    HWND icon = IconControl(box);
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char name[32] = {0};
        GetClassNameA(child, name, sizeof name);
        if (child != icon && lstrcmpiA(name, "Static") == 0)
            return WindowText(child);
    }
    return std::string();
}

}  // namespace

bool WaitForMessageBox(MessageBoxInfo& out, DWORD timeoutMs, DWORD processId)
{
    const DWORD start = GetTickCount();
    for (;;) {
        Search search{processId, nullptr};
        EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
        if (search.found) {
            // Give the box a moment to finish laying itself out (its buttons and icon).
            Sleep(50);
            out.window = search.found;
            out.caption = WindowText(search.found);
            out.text = BoxText(search.found);
            out.owner = GetWindow(search.found, GW_OWNER);
            out.buttons = ButtonIds(search.found);
            out.icon = IconKind(IconControl(search.found));
            return true;
        }
        if (GetTickCount() - start >= timeoutMs)
            return false;
        Sleep(20);
    }
}

void AnswerMessageBox(const MessageBoxInfo& box, int buttonId)
{
    HWND button = GetDlgItem(box.window, buttonId);
    PostMessageA(box.window, WM_COMMAND, MAKEWPARAM(buttonId, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

std::future<MessageBoxInfo> AnswerNextMessageBox(int buttonId, DWORD timeoutMs, DWORD processId)
{
    return std::async(std::launch::async, [=] {
        MessageBoxInfo info;
        if (WaitForMessageBox(info, timeoutMs, processId))
            AnswerMessageBox(info, buttonId);
        return info;
    });
}

bool MessageBoxAppears(DWORD timeoutMs, DWORD processId)
{
    MessageBoxInfo info;
    return WaitForMessageBox(info, timeoutMs, processId);
}
