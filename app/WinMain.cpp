#include <windows.h>

#include "MainDialog.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    g_hInstance = instance;
    g_mainDialog = new MainDialog;
    g_mainDialog->RunModal();
    // Worker threads may still be running and using *g_mainDialog and g_logText. ExitProcess
    // stops every other thread before any static object is torn down, so neither is ever used
    // after it is gone; that is also why the dialog object is not deleted here. Tools already
    // started are processes of their own and run on.
    ExitProcess(0);
}
