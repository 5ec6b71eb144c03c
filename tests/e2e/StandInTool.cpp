// A stand-in for pcf.exe or sigmake.exe: the tests copy it in under the tool's name (or as a
// decoy where a mis-quoted command line would lead). Each run
//   1. appends a line to calls.txt beside itself: its own file name, which run of it this is,
//      whether it was started hidden, the names in tempfile\ of its current folder and its
//      command line exactly as received;
//   2. does what <name>.cfg beside it says, line by line (a line starting "@N " only in run N):
//        sleep MS              wait that long
//        write PATH TEXT       write TEXT (\r, \n, \\ escapes) to PATH, relative to the current folder
//        output TEXT           write TEXT to the file that the last argument names
//        copy FROM TO          copy FROM (relative to the current folder) to TO beside itself
//        exit CODE             the exit code to end with
//        real                  run the real tool (below) now, so later lines see what it wrote
//   3. runs <name>-real.exe beside it, when there is one and no "real" line ran it, with the same
//      arguments, and ends with its exit code;
//   4. appends an end line to calls.txt.
// The line format is read back by ReadToolCalls in Driver.cpp.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string FolderOf(const std::string& path)
{
    size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithoutExe(const std::string& name)
{
    if (name.size() > 4 && lstrcmpiA(name.c_str() + name.size() - 4, ".exe") == 0)
        return name.substr(0, name.size() - 4);
    return name;
}

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One write per line, so runs that overlap do not tear each other's lines.
void AppendLine(const std::string& path, const std::string& line)
{
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    std::string text = line + "\r\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

int RunNumber(const std::string& callsText, const std::string& program)
{
    const std::string key = "begin\t" + program + "\t";
    int count = 0;
    for (size_t at = callsText.find(key); at != std::string::npos; at = callsText.find(key, at + 1)) {
        if (at == 0 || callsText[at - 1] == '\n')
            ++count;
    }
    return count + 1;
}

std::string TempfileNames()
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("tempfile\\*", &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name != "." && name != "..")
                names.push_back(name);
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : "|") + name;
    return joined;
}

std::string Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The command line after the program's own name, with the blanks before the first argument.
std::string ArgumentsOf(const std::string& commandLine)
{
    size_t i = 0;
    if (!commandLine.empty() && commandLine[0] == '"') {
        size_t close = commandLine.find('"', 1);
        i = close == std::string::npos ? commandLine.size() : close + 1;
    } else {
        while (i < commandLine.size() && commandLine[i] != ' ' && commandLine[i] != '\t')
            ++i;
    }
    return commandLine.substr(i);
}

// Runs the real tool with our arguments in our console; its exit code, or 1 when it cannot start.
int RunReal(const std::string& realExe, const std::string& commandLine)
{
    std::string line = "\"" + realExe + "\"" + ArgumentsOf(commandLine);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(realExe.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        return 1;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

}  // namespace

int main()
{
    char selfBuffer[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, selfBuffer, MAX_PATH);
    const std::string self = selfBuffer;
    const std::string folder = FolderOf(self);
    const std::string program = NameOf(self);
    const std::string base = WithoutExe(program);
    const std::string calls = folder + "\\calls.txt";
    const std::string commandLine = GetCommandLineA();

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    const bool hidden = (startup.dwFlags & STARTF_USESHOWWINDOW) && startup.wShowWindow == SW_HIDE;

    const int run = RunNumber(ReadFileText(calls), program);
    AppendLine(calls, "begin\t" + program + "\t" + std::to_string(run) + "\t" + (hidden ? "hidden" : "shown") + "\t" +
                          TempfileNames() + "\t" + commandLine);

    const std::string realExe = folder + "\\" + base + "-real.exe";
    const bool haveReal = GetFileAttributesA(realExe.c_str()) != INVALID_FILE_ATTRIBUTES;
    bool ranReal = false;
    int exitCode = 0;
    std::istringstream config(ReadFileText(folder + "\\" + base + ".cfg"));
    std::string line;
    while (std::getline(config, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > 1 && line[0] == '@') {
            size_t blank = line.find(' ');
            if (blank == std::string::npos || std::atoi(line.c_str() + 1) != run)
                continue;
            line = line.substr(blank + 1);
        }
        std::istringstream words(line);
        std::string action, first, second;
        words >> action >> first;
        if (action == "sleep") {
            Sleep(static_cast<DWORD>(std::atoi(first.c_str())));
        } else if (action == "write") {
            size_t textStart = line.find(first, action.size()) + first.size() + 1;
            std::ofstream(first, std::ios::binary) << Unescape(textStart < line.size() ? line.substr(textStart) : "");
        } else if (action == "output") {
            std::string text = line.size() > action.size() + 1 ? line.substr(action.size() + 1) : "";
            if (__argc > 1)
                std::ofstream(__argv[__argc - 1], std::ios::binary) << Unescape(text);
        } else if (action == "copy") {
            words >> second;
            CopyFileA(first.c_str(), (folder + "\\" + second).c_str(), FALSE);
        } else if (action == "exit") {
            exitCode = std::atoi(first.c_str());
        } else if (action == "real" && haveReal) {
            exitCode = RunReal(realExe, commandLine);
            ranReal = true;
        }
    }

    if (haveReal && !ranReal)
        exitCode = RunReal(realExe, commandLine);

    AppendLine(calls, "end\t" + program + "\t" + std::to_string(run));
    return exitCode;
}
