#pragma once

// Work-folder routines of the pipeline stages. ListDirectory, ReadWholeFile and WriteWholeFile
// report a failure themselves in a message box with no owner window (MB_OK, no icon), shown on
// the calling thread, and then return a plain failure result. The texts are ANSI code page bytes.

#include <string>
#include <vector>

// Appends the names of the entries matching pattern (e.g. "C:\\work\\tempfile\\*.*"), files and
// folders alike but without "." and "..", after the names already in the list. False, after
// "目录下的文件为空!!!", when the search cannot start (nothing matches, or no such folder).
bool ListDirectory(const char* pattern, std::vector<std::string>& names);

// The whole file in a block from malloc (caller frees it with free()), its size stored in *size.
// An empty file gives a valid, non-null block of size 0. On failure returns null after a message
// and leaves *size alone.
char* ReadWholeFile(const char* path, int* size);

// Creates or empties path and writes length bytes of data as its whole content. False after a
// message when the file cannot be opened or nothing was written (a length of 0 included, which
// leaves the file empty).
bool WriteWholeFile(const char* data, int length, const char* path);

// Deletes folder with everything in it, read-only entries included, except the entry whose full
// path (folder + "\\" + name, compared byte for byte) equals spare, which may be null; nothing is
// spared below the top folder. Stops at the first file or subfolder that cannot be removed.
// Nonzero only when the folder itself was removed. Shows nothing.
int RemoveDirectoryTree(const char* folder, const char* spare);
