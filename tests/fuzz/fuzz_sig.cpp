// Any bytes as a signature file: a clean error (the same when only where names go is read), or a
// tree that, where our writer can encode it, writes to bytes our reader gives back unchanged;
// and, as sigscan --rank takes it beside a good signature, a rank of both over a program of the
// same bytes and the good signature's code.
#include "flirt/sig.h"
#include "flirt/sigtext.h"
#include "matching/rank.h"
#include "sig_roundtrip.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The good signature's one module: 32 fixed bytes, none of which is its first (so that no match
// of it can overlap the one at the program's end).
std::vector<uint8_t> GoodCode()
{
    std::vector<uint8_t> code(32);
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<uint8_t>(i == 0 ? 0xC7 : 0x10 + i);
    return code;
}

void RankBesideAGoodSignature(flair::SigFile damaged, const uint8_t* data, size_t size)
{
    std::vector<flair::ScanSignature> sigs(2);
    flair::SigFile good;
    good.leaves.emplace_back();
    const std::vector<uint8_t> code = GoodCode();
    std::copy(code.begin(), code.end(), good.leaves[0].pattern.begin());
    flair::SigModule module;
    module.length = 32;
    module.names = {{0, 0, "good"}};
    good.leaves[0].modules.push_back(module);
    flair::PrepareSignature(std::move(good), "good.sig", sigs[0]);
    flair::PrepareSignature(std::move(damaged), "fuzz.sig", sigs[1]);
    std::vector<uint8_t> bytes(data, data + size);
    bytes.insert(bytes.end(), code.begin(), code.end());
    flair::Program program;
    flair::RawProgram(bytes.size(), 0x1000, flair::Machine::I386, false, program);
    std::vector<flair::ScanResult> alone;
    flair::ScanEachAlone(bytes.data(), program, sigs, alone);
    const std::vector<flair::RankEntry> entries = flair::RankSignatures(sigs, alone, bytes.size());
    if (entries.size() != 2 || entries[0].signature == entries[1].signature)
        std::abort();
    for (const flair::RankEntry& e : entries) {
        if (e.uniqueNames > e.names || e.evidence > e.sharedEvidence || e.coveredBytes > bytes.size() ||
            (e.signature == 0 && e.names == 0))
            std::abort();
    }
    const std::string table = flair::RankTable(entries, sigs);
    if (std::count(table.begin(), table.end(), '\n') != 3 || flair::RankJson(entries, sigs).front() != '[')
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    flair::SigFile sig, shape;
    std::string error, shapeError;
    const bool read = flair::ParseSig(bytes, "fuzz.sig", sig, error);
    if (flair::ParseSig(bytes, "fuzz.sig", shape, shapeError, flair::SigTexts::NamesShape) != read ||
        shapeError != error || shape.leaves.size() != sig.leaves.size())
        std::abort();
    if (!read) {
        if (error.rfind("fuzz.sig: ", 0) != 0 || !sig.leaves.empty())
            std::abort();
        return 0;
    }
    flair::DumpSig(sig, "fuzz.sig", false);
    RankBesideAGoodSignature(sig, data, size);
    if (sig.version < 9)
        sig.version = 10;
    // Leaves out of tree order or empty names are readable but not ours to write.
    CheckSigRoundTrip(sig);
    return 0;
}
