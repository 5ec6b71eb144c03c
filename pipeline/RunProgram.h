// Starts the tools. Each runs in a console of its own, hidden or shown; its output is never
// captured, and a stage learns that it has ended only by waiting on it.
#pragma once

#include <windows.h>

// Starts commandLine (its first token names the program) with a new console, hidden when
// hidden is exactly 1, and returns at once. *out (when given) receives the process record;
// after a failed start it holds no handles. The caller owns the handles of a started tool.
bool RunProgram(const char* commandLine, int hidden, PROCESS_INFORMATION* out);

// Waits, with no time limit, until the started tool's primary thread has ended, then closes
// both handles of the record. A record without handles (the tool never started) is not waited on.
void WaitForTool(PROCESS_INFORMATION& pi);
