// Any bytes as a signature file: a clean error, or a tree that, where our writer can encode it,
// writes to bytes our reader gives back unchanged.
#include "sig.h"
#include "sigtext.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    flair::SigFile sig;
    std::string error;
    if (!flair::ParseSig(bytes, "fuzz.sig", sig, error)) {
        if (error.rfind("fuzz.sig: ", 0) != 0 || !sig.leaves.empty())
            std::abort();
        return 0;
    }
    flair::DumpSig(sig, "fuzz.sig", false);
    if (sig.version < 9)
        sig.version = 10;
    std::string written;
    if (!flair::FormatSig(sig, written, error))
        return 0;  // e.g. leaves out of tree order or empty names: readable, but not ours to write
    flair::SigFile read;
    if (!flair::ParseSig(written, "again.sig", read, error) || read.leaves.size() != sig.leaves.size())
        std::abort();
    for (size_t i = 0; i < read.leaves.size(); ++i) {
        if (read.leaves[i].pattern != sig.leaves[i].pattern || read.leaves[i].variable != sig.leaves[i].variable ||
            !(read.leaves[i].modules == sig.leaves[i].modules))
            std::abort();
    }
    return 0;
}
