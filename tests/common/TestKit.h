// Small pieces that several Windows test programs need.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The entry names of folder (without "." and "..") in the order the system's search delivers them.
std::vector<std::string> FolderEntries(const std::string& folder);

// Brantle's main dialog among the visible top-level windows of a process, or nullptr.
HWND FindBrantleDialog(DWORD processId);
