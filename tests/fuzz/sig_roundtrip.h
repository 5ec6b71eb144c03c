// Shared by the fuzz targets that write signatures: what our writer accepts, our reader must
// give back unchanged; anything else is a fault, reported by aborting.
#pragma once

#include "flirt/sig.h"

#include <cstdlib>
#include <string>

// Writes sig and reads it back; aborts when the reader refuses it or it comes back different.
// Returns false, without aborting, when the writer itself refuses the tree.
inline bool CheckSigRoundTrip(const flair::SigFile& sig)
{
    std::string bytes, error;
    if (!flair::FormatSig(sig, bytes, error))
        return false;
    flair::SigFile read;
    if (!flair::ParseSig(bytes, "again.sig", read, error) || read.leaves.size() != sig.leaves.size())
        std::abort();
    for (size_t i = 0; i < read.leaves.size(); ++i) {
        if (read.leaves[i].pattern != sig.leaves[i].pattern || read.leaves[i].variable != sig.leaves[i].variable ||
            !(read.leaves[i].modules == sig.leaves[i].modules))
            std::abort();
    }
    return true;
}
