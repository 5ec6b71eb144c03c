// A whole file's bytes for reading, mapped into memory where the system allows it (POSIX) and
// read into memory otherwise. sigscan reads programs of a hundred megabytes and more of which it
// touches the code sections only: mapping spares the copy and the zero-filled buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace flair {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // On error returns false and sets error to "<path>: <reason>".
    bool Open(const std::string& path, std::string& error);
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    void* mapping_ = nullptr;   // what munmap releases; null when the bytes were read into copy_
    std::string copy_;
};

}  // namespace flair
