// All that the worker chain knows of the dialog that starts it: the log, the output path edit
// and the two values Generate records before a chain starts. The dialog (app/) builds on this;
// nothing here knows the dialog's class or its controls.
#pragma once

#include <windows.h>

#include <atomic>

#include "TextString.h"

// Messages the dialog window answers for the chain. They start at WM_APP so that they cannot
// clash with a dialog's own messages.
enum : UINT {
    // The window shows the current g_logText in its log pane (sent by AppendLog and ClearLog).
    WM_APP_SHOW_LOG = WM_APP,
    // The window copies its output path edit into the buffer lParam (char*), of wParam bytes.
    WM_APP_READ_OUTPUT_PATH,
};

// Set by Generate before it starts a worker chain, read by the stages: 1 hides the tools'
// consoles, 0 shows them. Atomic because a second Generate may write while a chain reads.
extern std::atomic<unsigned char> g_hideConsole;
// The dialog the workers log to and read the output path from.
extern std::atomic<HWND> g_dialogWindow;
// The accumulated log. Touch it only through AppendLog, ClearLog and CopyLogText, which take
// its lock.
extern TextString g_logText;

// Appends text unchanged to g_logText and has window show the whole log in its pane. Safe from
// any thread; the lock is never held while the window is asked to redraw.
void AppendLog(HWND window, const char* text);
// Empties g_logText and the log pane of window (the Clear command).
void ClearLog(HWND window);
// A copy of g_logText taken under its lock.
TextString CopyLogText();

// The output path edit of window, into buffer (size bytes, NUL-terminated; zero-filled first,
// so a window that is gone gives the empty text).
void ReadOutputPath(HWND window, char* buffer, int size);
