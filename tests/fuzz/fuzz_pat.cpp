// Any bytes as a pattern file: a clean error, or modules that write back to the same text and
// go through the signature builder and writer into a file our reader gives back unchanged.
#include "pat.h"
#include "sig.h"
#include "sigbuild.h"
#include "sig_roundtrip.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<flair::PatModule> modules;
    std::string error;
    if (!flair::ParsePatText(text, "fuzz.pat", modules, error)) {
        if (error.rfind("fuzz.pat:", 0) != 0 || !modules.empty())
            std::abort();
        return 0;
    }
    std::string written = flair::FormatPatFile(modules);
    std::vector<flair::PatModule> again;
    if (!flair::ParsePatText(written, "again.pat", again, error) || flair::FormatPatFile(again) != written)
        std::abort();

    if (modules.size() > 2000)
        return 0;  // keeps each run short; the builder's cost is measured by the benchmark
    flair::BuildResult result;
    flair::BuildSignature(modules, {}, 10, result);
    if (!result.collisions.empty() || result.leaves.empty())
        return 0;
    flair::SigFile sig;
    sig.leaves = result.leaves;
    // Our builder's trees must be writable.
    if (!CheckSigRoundTrip(sig))
        std::abort();
    return 0;
}
