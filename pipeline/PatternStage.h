// The first stage of the worker chain (pcf.exe once per entry) and the gate that lets one chain
// at a time work in the work folder. The chain's thread, PipelineThread, and the dialog's
// BuildPatterns (app/) hand their work to these.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// A chain waits here, before it reads the entry list, until the one before it has ended.
void WaitForChainTurn();
// Ends a chain and lets the next one start; called by whichever stage ends the chain.
void EndChain();

// Runs pcf.exe for each entry in turn, logging to dialogWindow, then starts SignatureStage.
// With no entries it says so in a message box and ends the chain.
void RunPatternStage(HWND dialogWindow, const std::vector<std::string>& entries);
