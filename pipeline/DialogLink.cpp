#include "DialogLink.h"

#include "ExclusiveLock.h"

#include <cstring>

std::atomic<unsigned char> g_hideConsole{0};
std::atomic<HWND> g_dialogWindow{nullptr};
TextString g_logText;

namespace {

// Guards g_logText. Held only while the text is changed or copied, never while a message is
// sent: a worker's AppendLog waits for the user-interface thread, and that thread may itself
// be waiting for this lock inside Add or Clear.
SRWLOCK logLock = SRWLOCK_INIT;

// The pane is always written on the user-interface thread, from the log as it is at that
// moment: updates from several threads then cannot leave an older text in the pane.
void ShowLog(HWND window)
{
    SendMessageA(window, WM_APP_SHOW_LOG, 0, 0);
}

}  // namespace

void AppendLog(HWND window, const char* text)
{
    {
        ExclusiveLock hold(logLock);
        g_logText += TextString(text);
    }
    ShowLog(window);
}

void ClearLog(HWND window)
{
    {
        ExclusiveLock hold(logLock);
        g_logText = "";
    }
    ShowLog(window);
}

TextString CopyLogText()
{
    ExclusiveLock hold(logLock);
    return g_logText;
}

void ReadOutputPath(HWND window, char* buffer, int size)
{
    std::memset(buffer, 0, size);
    // A sent message: the dialog copies the edit's text on its own thread, as GetDlgItemTextA
    // from another thread would have it do.
    SendMessageA(window, WM_APP_READ_OUTPUT_PATH, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer));
    buffer[size - 1] = '\0';
}
