#include "MessageBoxWatcher.h"

#include <algorithm>
#include <cstdlib>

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

struct SystemIcon {
    LPCSTR id;
    UINT kind;
};
const SystemIcon kSystemIcons[] = {{IDI_ASTERISK, MB_ICONINFORMATION},
                                   {IDI_HAND, MB_ICONERROR},
                                   {IDI_EXCLAMATION, MB_ICONWARNING},
                                   {IDI_QUESTION, MB_ICONQUESTION}};
// An icon like none of the system ones: never equal to a single kind.
const UINT kUnknownIcon = MB_ICONINFORMATION | MB_ICONERROR;

// A box of this process: its icon handle is one of the shared system icons.
UINT IconByHandle(HWND iconControl)
{
    HICON shown = reinterpret_cast<HICON>(SendMessageA(iconControl, STM_GETICON, 0, 0));
    for (const auto& icon : kSystemIcons)
        if (LoadIconA(nullptr, icon.id) == shown)
            return icon.kind;
    return kUnknownIcon;
}

// A box of another process, whose icon handles mean nothing here: the icon is told from its
// pixels on the screen. Each system icon is drawn here over the same background and the
// closest picture wins, if it differs in under a tenth of the pixels.
UINT IconByPixels(HWND box, HWND iconControl)
{
    RECT rect;
    if (!GetWindowRect(iconControl, &rect))
        return 0;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0)
        return 0;

    // Another program's window (a test running beside this one) may lie over the box.
    SetWindowPos(box, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    Sleep(20);
    HDC screen = GetDC(nullptr);
    HDC shown = CreateCompatibleDC(screen);
    HDC drawn = CreateCompatibleDC(screen);
    HBITMAP shownBitmap = CreateCompatibleBitmap(screen, width, height);
    HBITMAP drawnBitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ oldShown = SelectObject(shown, shownBitmap);
    HGDIOBJ oldDrawn = SelectObject(drawn, drawnBitmap);
    BitBlt(shown, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    const COLORREF background = GetPixel(shown, 0, 0);

    UINT best = kUnknownIcon;
    long bestMisses = static_cast<long>(width) * height / 10;
    for (const auto& icon : kSystemIcons) {
        HBRUSH brush = CreateSolidBrush(background);
        RECT all = {0, 0, width, height};
        FillRect(drawn, &all, brush);
        DeleteObject(brush);
        DrawIconEx(drawn, 0, 0, LoadIconA(nullptr, icon.id), width, height, 0, nullptr, DI_NORMAL);
        long misses = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                COLORREF a = GetPixel(shown, x, y), b = GetPixel(drawn, x, y);
                if (std::abs(GetRValue(a) - GetRValue(b)) + std::abs(GetGValue(a) - GetGValue(b)) +
                        std::abs(GetBValue(a) - GetBValue(b)) > 48)
                    ++misses;
            }
        }
        if (misses < bestMisses) {
            bestMisses = misses;
            best = icon.kind;
        }
    }
    SelectObject(shown, oldShown);
    SelectObject(drawn, oldDrawn);
    DeleteObject(shownBitmap);
    DeleteObject(drawnBitmap);
    DeleteDC(shown);
    DeleteDC(drawn);
    ReleaseDC(nullptr, screen);
    return best;
}

UINT IconKind(HWND box, DWORD processId)
{
    HWND iconControl = IconControl(box);
    if (!iconControl || !IsWindowVisible(iconControl))
        return 0;
    // Whether the box shows an icon at all its control tells any process.
    if (!SendMessageA(iconControl, STM_GETICON, 0, 0))
        return 0;
    if (processId == GetCurrentProcessId())
        return IconByHandle(iconControl);
    // The box may still be painting itself: look again for a while.
    UINT kind = kUnknownIcon;
    for (int tries = 0; tries < 20 && kind == kUnknownIcon; ++tries) {
        kind = IconByPixels(box, iconControl);
        if (kind == kUnknownIcon)
            Sleep(50);
    }
    return kind;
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
            out.icon = IconKind(search.found, processId);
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
