#include "io/largepages.h"

#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__linux__) && defined(__GLIBC__)
#include <unistd.h>
#define FLAIR_HEAP_SETTING 1
#endif
// A sanitizer's allocator is not glibc's: starting again would only cost time.
#if defined(__SANITIZE_ADDRESS__)
#undef FLAIR_HEAP_SETTING
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#undef FLAIR_HEAP_SETTING
#endif
#endif

namespace flair {

void StartOnLargePages(char** argv)
{
#if defined(FLAIR_HEAP_SETTING)
    const char* kSetting = "glibc.malloc.hugetlb";
    const char* now = std::getenv("GLIBC_TUNABLES");
    if (now != nullptr && std::strstr(now, kSetting) != nullptr)
        return;   // started again already, or the user's own choice
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path - 1)
        return;
    path[length] = '\0';
    // The decision of each signature of a shelf takes tables of megabytes and frees them: kept in
    // the heap rather than handed back (trimmed, or mapped apart and unmapped), they are not
    // faulted in and cleared, two megabytes a page, for the next signature.
    const std::string value = (now != nullptr && *now != '\0' ? std::string(now) + ":" : std::string()) + kSetting +
                              "=1:glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=1073741824";
    if (setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0)
        return;
    execv(path, argv);
    // Not started again (no exec allowed, an emulator): the setting stays, and does no harm.
#else
    (void)argv;
#endif
}

}  // namespace flair
