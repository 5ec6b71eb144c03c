// The worker chain's entry thread and the pattern stage's member: the dialog's side of the
// chain. The stages themselves are in pipeline/ and see the dialog only through DialogLink.h.

#include "MainDialog.h"
#include "PatternStage.h"

DWORD WINAPI PipelineThread(LPVOID)
{
    WaitForChainTurn();
    MainDialog* dialog = g_mainDialog;
    HWND dialogWindow = g_dialogWindow;
    dialog->BuildPatterns(dialogWindow);
    dialog->ClearEntries();
    return 0;
}

void MainDialog::BuildPatterns(HWND dialogWindow)
{
    // A copy: the user may add or clear entries while the tools run.
    RunPatternStage(dialogWindow, CopyEntries());
}
