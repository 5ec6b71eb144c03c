// Files and temporary folders for the portable tests (header only, no Win32).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace testfiles {

// The whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole file into data; false when it cannot be opened.
inline bool ReadBytes(const std::string& path, std::string& data)
{
    data.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    data = text.str();
    return true;
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "brantle-test")
    {
        std::filesystem::path base = std::filesystem::temp_directory_path();
        for (unsigned i = 0;; ++i) {
            path_ = base / (prefix + "-" + std::to_string(std::rand()) + "-" + std::to_string(i));
            if (std::filesystem::create_directory(path_))
                break;
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    std::string Path() const { return path_.string(); }

    // The names of the files in it, sorted.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

#ifndef _WIN32
// Bytes behind a pipe, named as a shell's "<(...)" names one: /dev/fd/N. The writing end is
// closed once the bytes are in, so a reader meets the end right after them; they must fit the
// pipe's buffer (raised to 1 MiB). Valid() is false where the system refused.
class PipeInput {
public:
    explicit PipeInput(const std::string& bytes)
    {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
        size_t done = 0;
        if (static_cast<long>(bytes.size()) < fcntl(ends[1], F_GETPIPE_SZ)) {
            while (done < bytes.size()) {
                ssize_t n = write(ends[1], bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
        }
        close(ends[1]);
        if (done == bytes.size())
            fd_ = ends[0];
        else
            close(ends[0]);
    }
    ~PipeInput()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    PipeInput(const PipeInput&) = delete;
    PipeInput& operator=(const PipeInput&) = delete;

    bool Valid() const { return fd_ >= 0; }
    std::string Path() const { return "/dev/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};
#endif

// Whether a program is on PATH (a test whose fixture is missing while its tools are there fails:
// that is a fault of the build, not a machine without the tools).
inline bool OnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::FILE* file = std::fopen((folders.substr(start, end - start) + "/" + program).c_str(), "rb");
        if (file != nullptr) {
            std::fclose(file);
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace testfiles
