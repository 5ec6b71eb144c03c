// Finds, reads and answers the real message boxes that the program under test shows.
// A message box runs its own modal loop on the thread that shows it, so a test answers it
// from another thread: AnswerNextMessageBox starts that thread before the call that shows the box.
#pragma once

#include <windows.h>

#include <future>
#include <string>
#include <vector>

struct MessageBoxInfo {
    HWND window = nullptr;          // nullptr when no box appeared in time
    std::string caption;            // ANSI (code page 936) bytes, as the box shows them
    std::string text;
    HWND owner = nullptr;
    std::vector<int> buttons;       // ids of the visible buttons, left to right (IDOK, IDCANCEL, ...)
    UINT icon = 0;                  // 0, MB_ICONINFORMATION, MB_ICONERROR, MB_ICONWARNING or MB_ICONQUESTION
};

// Waits up to timeoutMs for a message box of the given process and reads it; false on timeout.
bool WaitForMessageBox(MessageBoxInfo& out, DWORD timeoutMs, DWORD processId = GetCurrentProcessId());

// Presses the button with that id (IDOK, IDCANCEL, ...) on the box.
void AnswerMessageBox(const MessageBoxInfo& box, int buttonId);

// On a thread of its own: waits (bounded) for the next message box of the process, reads it,
// answers it with buttonId and hands back what it saw.
std::future<MessageBoxInfo> AnswerNextMessageBox(int buttonId, DWORD timeoutMs = 15000,
                                                 DWORD processId = GetCurrentProcessId());

// True when a message box of the process shows up within timeoutMs (it is left alone).
bool MessageBoxAppears(DWORD timeoutMs, DWORD processId = GetCurrentProcessId());
