// The worker chain that Generate starts: PipelineThread runs the pattern stage
// (MainDialog::BuildPatterns), which starts SignatureStage, which starts CollisionStage.
#pragma once

#include <windows.h>

// The chain's first thread, started by Generate with a null argument after it has set
// g_hideConsole and g_dialogWindow. Returns 0.
DWORD WINAPI PipelineThread(LPVOID parameter);

// One chain at a time works in the work folder: a chain waits in PipelineThread until the one
// before it has ended, before it reads the entry list. The stage that ends a chain, wherever
// that happens, calls EndChain.
void EndChain();
