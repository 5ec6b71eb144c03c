// The second and third stages of the worker chain.
#pragma once

#include <windows.h>

#include <string>

// What the signature stage hands to the collision stage (owned by the collision stage).
struct SignatureRun {
    ULONGLONG started;        // system time (FILETIME units) just before sigmake.exe started
    std::string outputFile;   // the signature file it was asked to write
};

// Runs sigmake.exe over every pattern file in the work folder, then starts CollisionStage.
// Started by the pattern stage with a null argument. Returns 0.
DWORD WINAPI SignatureStage(LPVOID parameter);

// Handles the exclusions file that sigmake.exe may have left: cuts it after its marker, runs
// sigmake.exe again and empties the work folder but for IDA.sig. Its argument is a
// SignatureRun made with new. Returns 0.
DWORD WINAPI CollisionStage(LPVOID parameter);

// The current system time in FILETIME units.
ULONGLONG SystemTimeNow();

// True when path is a file whose last write is not older than since. File systems keep write
// times coarsely (FAT to two seconds), so a margin of two seconds counts as "not older".
bool WrittenSince(const char* path, ULONGLONG since);
