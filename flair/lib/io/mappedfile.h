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

    // On error returns false and sets error to "<path>: <reason>". everyByte: the caller reads
    // the whole file, so its pages are mapped at once rather than one fault at a time.
    bool Open(const std::string& path, std::string& error, bool everyByte = false);
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    void* mapping_ = nullptr;   // what munmap releases; null when the bytes were read into copy_
    std::string copy_;
};

}  // namespace flair
