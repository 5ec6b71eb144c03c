// Any bytes as an exclusions file: a clean error, or entries that write back and read the same.
#include "flirt/exc.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Feeds each input through a parse, a rewrite and a second parse; any abort here is a broken
// promise that libFuzzer reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    // Called only so it runs over arbitrary bytes; its result is not checked.
    flair::FindExcHeader(text);
    std::vector<flair::ExcEntry> entries;
    std::string error;
    if (!flair::ParseExcText(text, "fuzz.exc", entries, error)) {
        // A refusal must begin with the file name given and leave no partial entries behind.
        if (error.rfind("fuzz.exc:", 0) != 0 || !entries.empty())
            std::abort();
        return 0;
    }
    std::string written = flair::FormatExcGroup(entries);
    std::vector<flair::ExcEntry> again;
    // The written text must read back to as many entries, matched one by one below, in order.
    if (!flair::ParseExcText(written, "again.exc", again, error) || again.size() != entries.size())
        std::abort();
    for (size_t i = 0; i < entries.size(); ++i) {
        const flair::ExcEntry& a = entries[i];
        const flair::ExcEntry& b = again[i];
        if (a.mark != b.mark || a.name != b.name || a.crcLength != b.crcLength || a.crc != b.crc ||
            a.pattern != b.pattern || a.variable != b.variable)
            std::abort();
    }
    return 0;
}
