// The rules by which the worker stages build command lines, choose files and cut the
// exclusions file. Plain text work with no window or process in it, so it is tested alone.
#pragma once

#include "TextString.h"

// True when the last three bytes of name, with A-Z lowered, are suffix ("lib", "pat", "exc",
// "sig"). A name shorter than three bytes never matches.
bool HasSuffix(const char* name, const char* suffix);

// argument as one command-line argument by the Windows rules: in double quotes, with each run
// of backslashes before a quote (the closing one included) doubled.
TextString QuoteArgument(const char* argument);

// The pattern tool's command line for entry number n: a library file ("...lib", any case) is
// passed as it stands, a folder as "<entry>\*.lib"; the tool path and the entry are quoted.
TextString PatternCommandLine(const char* workingDirectory, const char* entry, int n);

// Where the signature file goes: the output path as read when its last three bytes are "sig"
// (any case), otherwise the path followed by "\IDA.sig" (a trailing backslash stays).
TextString SignatureOutputFile(const char* outputPath);

// The signature tool over every pattern file in the work folder, writing output (quoted).
TextString SignatureCommandLine(const char* workingDirectory, const char* output);

// The marker after which the exclusions file is kept: everything up to the end of its first
// occurrence is cut, which leaves every collision group unmarked, that is, excluded.
extern const char kExclusionsMarker[];
const int kExclusionsMarkerLength = 45;

// Start of what follows the first occurrence of the marker in contents, with its length in
// *remainderLength; null when the marker does not occur.
const char* RemainderAfterMarker(const char* contents, int length, int* remainderLength);
