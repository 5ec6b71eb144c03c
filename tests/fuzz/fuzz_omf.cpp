// libFuzzer target: any bytes as an OMF library or object. Whatever ReadOmf accepts must be safe
// to use as it promises: every fixup inside its piece's bytes, every external a fixup names in
// range, notes located in the file; the modules built from each module are written as pattern
// lines.
#include "flirt/pat.h"
#include "objects/omf/omf.h"
#include "patterns/omfmodules.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!flair::IsOmf(data, size))
        return 0;
    std::vector<std::string> notes;
    std::string error;
    std::vector<flair::PatModule> modules;
    auto take = [&](flair::OmfModule& module) {
        for (const flair::OmfPiece& piece : module.pieces) {
            for (const flair::OmfFixup& fixup : piece.fixups) {
                if (fixup.width == 0 || fixup.offset > piece.bytes.size() || fixup.width > piece.bytes.size() - fixup.offset)
                    std::abort();
                if (fixup.external > module.externals.size())
                    std::abort();
            }
        }
        modules.clear();
        flair::BuildOmfModules(module, modules);
        for (const flair::PatModule& m : modules) {
            if (m.names.empty())
                std::abort();
            flair::FormatPatLine(m);
        }
    };
    if (!flair::ReadOmf(data, size, "fuzz", take, notes, error)) {
        if (error.rfind("fuzz: byte offset 0x", 0) != 0)
            std::abort();
        return 0;
    }
    for (const std::string& note : notes)
        if (note.rfind("fuzz: ", 0) != 0 || note.find("byte offset 0x") == std::string::npos)
            std::abort();
    return 0;
}
