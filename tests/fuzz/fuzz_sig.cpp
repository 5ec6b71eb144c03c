// Any bytes as a signature file: a clean error, or a tree that, where our writer can encode it,
// writes to bytes our reader gives back unchanged.
#include "flirt/sig.h"
#include "flirt/sigtext.h"
#include "sig_roundtrip.h"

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
    // Leaves out of tree order or empty names are readable but not ours to write.
    CheckSigRoundTrip(sig);
    return 0;
}
