#include "io/mappedfile.h"

#include "io/files.h"

#include <cstdint>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace flair {

MappedFile::~MappedFile()
{
#if !defined(_WIN32)
    if (mapping_ != nullptr)
        munmap(mapping_, size_);
#endif
}

bool MappedFile::Open(const std::string& path, std::string& error, bool everyByte)
{
    int64_t size = -1;
    FileHandle file = OpenInput(path, size, error);
    if (!file)
        return false;
#if defined(_WIN32)
    (void)everyByte;
#else
    // An ordinary file with bytes in it is mapped; in a 32-bit build one larger than the
    // address space is not cut to it but read below, which then says it cannot be held.
    if (size > 0 && static_cast<uint64_t>(size) <= SIZE_MAX) {
        int flags = MAP_PRIVATE;
#if defined(MAP_POPULATE)
        if (everyByte)
            flags |= MAP_POPULATE;
#endif
        void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, flags, fileno(file.get()), 0);
        if (p != MAP_FAILED) {
            mapping_ = p;
            data_ = static_cast<const uint8_t*>(p);
            size_ = static_cast<size_t>(size);
            return true;
        }
    }
#endif
    // Not mappable (an empty file, a pipe, Windows): read it.
    if (!ReadInput(file.get(), size, path, copy_, error))
        return false;
    data_ = reinterpret_cast<const uint8_t*>(copy_.data());
    size_ = copy_.size();
    return true;
}

}  // namespace flair
