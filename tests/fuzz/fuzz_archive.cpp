// libFuzzer target: any bytes as a library or object file, through everything pcf does with
// it (archive framing, each member's COFF tables, the pattern builder, the line writer).
// Either the input is refused with a message or its lines come out; nothing else may happen.
#include "flirt/pat.h"
#include "patterns/inputfile.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
    if (flair::ModulesFromFile(data, size, "input", modules, notes, error)) {
        std::string text = flair::FormatPatFile(modules);
        if (text.size() < 5)
            std::abort();   // even an empty pattern file has its end line
        for (const std::string& note : notes) {
            if (note.empty())
                std::abort();   // a skipped part always says why
        }
    } else if (error.empty()) {
        std::abort();       // a refusal always says why
    }
    return 0;
}
