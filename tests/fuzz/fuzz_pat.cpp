// Any bytes as a pattern file: a clean error, or modules that write back to the same text and
// go through the signature builder (both versions; collisions excluded as listed must be settled
// by a second run) and writer into a file our reader gives back unchanged.
#include "flirt/exc.h"
#include "flirt/pat.h"
#include "flirt/sig.h"
#include "sig_roundtrip.h"
#include "signatures/sigbuild.h"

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
    for (uint8_t version : {uint8_t{9}, uint8_t{10}}) {
        flair::BuildResult result;
        flair::BuildSignature(modules, {}, version, result);
        if (!result.collisions.empty()) {
            // The cycle Brantle runs: every group excluded as listed, and the second run must
            // settle them all.
            std::vector<flair::ExcEntry> exclusions;
            for (size_t g = 0; g < result.collisions.size(); ++g) {
                for (flair::ExcEntry e : result.collisions[g]) {
                    e.group = g;
                    exclusions.push_back(e);
                }
            }
            flair::BuildSignature(modules, exclusions, version, result);
            if (!result.collisions.empty())
                std::abort();
        }
        if (result.leaves.empty())
            continue;
        flair::SigFile sig;
        sig.version = version;
        sig.leaves = result.leaves;
        // Our builder's trees must be writable.
        if (!CheckSigRoundTrip(sig))
            std::abort();
    }
    return 0;
}
