// brantle-drive: one whole build through Brantle's dialog, with nobody at the screen.
//
//   brantle-drive [--show-console] [--timeout SECONDS] [--screenshot FILE.bmp] ENTRY...
//
// Started in a working folder laid out like dist/ (Brantle.exe, flair68\bin\win\, tempfile\),
// it starts Brantle.exe there, adds each ENTRY (a folder of .lib files or one library), presses
// Generate, answers every message box with OK, waits for the chain to end, optionally saves a
// picture of the dialog, prints the log pane's text (UTF-8) and the boxes it answered, and
// closes the dialog. Exit status: 0 when the build completed (the success text without a
// collision, or the completion box after one), 1 when it did not, 2 when it could not run.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Driver.h"
#include "resource.h"

namespace {

// Compiled as code page 936, as Brantle's own texts are.
const char kComplete[] = "sig文件生成完成!";
const char kSigDone[] = "\r\n---IAD.sig文件生成成功！\r\n生成路径:";

std::string ToUtf8(const std::string& ansi)
{
    if (ansi.empty())
        return ansi;
    int wide = MultiByteToWideChar(936, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring w(wide, L'\0');
    MultiByteToWideChar(936, 0, ansi.data(), static_cast<int>(ansi.size()), &w[0], wide);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string utf8(bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, &utf8[0], bytes, nullptr, nullptr);
    return utf8;
}

// Line ends for a Unix terminal.
std::string WithoutCarriageReturns(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c != '\r')
            out += c;
    }
    return out;
}

void Print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The dialog as the screen shows it, as a 24-bit BMP file.
bool SaveWindowPicture(HWND window, const std::string& path)
{
    RECT rect;
    if (!GetWindowRect(window, &rect))
        return false;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    SelectObject(memory, previous);

    BITMAPINFOHEADER header = {};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    const int stride = (width * 3 + 3) & ~3;
    std::vector<char> pixels(static_cast<size_t>(stride) * height);
    bool ok = GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&header),
                        DIB_RGB_COLORS) == height;
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (!ok)
        return false;

    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;   // "BM"
    file.bfOffBits = sizeof file + sizeof header;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    std::string bytes(reinterpret_cast<const char*>(&file), sizeof file);
    bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(pixels.data(), pixels.size());
    return e2e::WriteBytes(path, bytes);
}

int Usage()
{
    std::fputs("usage: brantle-drive [--show-console] [--timeout SECONDS] [--screenshot FILE.bmp] ENTRY...\n"
               "  run in a folder laid out like dist/; builds IDA.sig from the entries through Brantle's dialog\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    bool showConsole = false;
    DWORD timeoutMs = 300000;
    std::string screenshot;
    std::vector<std::string> entries;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--show-console") {
            showConsole = true;
        } else if (arg == "--timeout" && i + 1 < argc) {
            timeoutMs = static_cast<DWORD>(std::atoi(argv[++i])) * 1000;
        } else if (arg == "--screenshot" && i + 1 < argc) {
            screenshot = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            return Usage();
        } else {
            entries.push_back(arg);
        }
    }
    if (entries.empty())
        return Usage();

    const std::string work = e2e::CurrentFolder();
    e2e::BrantleRun run;
    std::string error;
    if (!e2e::StartBrantle(work, run, error)) {
        std::fprintf(stderr, "brantle-drive: %s\n", error.c_str());
        return 2;
    }
    e2e::SetShowConsole(run.dialog, showConsole);
    for (const std::string& entry : entries) {
        if (!e2e::AddEntry(run.dialog, entry)) {
            std::fprintf(stderr, "brantle-drive: the dialog did not take the entry %s\n", entry.c_str());
            return 2;
        }
    }
    const std::string output = e2e::ControlText(run.dialog, IDC_OUTPUT_PATH);

    // Every box is answered with OK; the chain goes on after an error box until its threads end.
    bool complete = false;
    std::vector<std::string> boxes;
    e2e::ChainEnd end = e2e::GenerateAndWait(run, timeoutMs);
    while (end.ended && end.box.window) {
        boxes.push_back("[" + end.box.caption + "] " + end.box.text);
        if (end.box.text == kComplete)
            complete = true;
        end = e2e::AnswerAndWait(run, end.box, IDOK, timeoutMs);
    }
    if (end.ended && EndsWith(end.log, kSigDone + output))
        complete = true;

    if (!screenshot.empty() && !SaveWindowPicture(run.dialog, screenshot))
        std::fprintf(stderr, "brantle-drive: could not save the picture %s\n", screenshot.c_str());

    Print(ToUtf8(WithoutCarriageReturns(end.log)) + "\n");
    for (const std::string& box : boxes)
        Print(ToUtf8("message box " + box) + "\n");
    if (!end.ended)
        Print("brantle-drive: the chain did not end in time\n");
    std::fflush(stdout);
    e2e::CloseBrantle(run);
    return complete ? 0 : 1;
}
