#include "io/mappedfile.h"

#include "io/files.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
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
#if defined(_WIN32)
    (void)everyByte;
#else
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        struct stat info;
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            int flags = MAP_PRIVATE;
#if defined(MAP_POPULATE)
            if (everyByte)
                flags |= MAP_POPULATE;
#endif
            void* p = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, flags, fd, 0);
            if (p != MAP_FAILED) {
                close(fd);
                mapping_ = p;
                data_ = static_cast<const uint8_t*>(p);
                size_ = static_cast<size_t>(info.st_size);
                return true;
            }
        }
        close(fd);
    }
#endif
    // Not mappable (an empty file, a pipe, Windows): read it.
    if (!ReadWholeFile(path, copy_, error))
        return false;
    data_ = reinterpret_cast<const uint8_t*>(copy_.data());
    size_ = copy_.size();
    return true;
}

}  // namespace flair
