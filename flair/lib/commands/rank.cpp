#include "commands/rank.h"

#include "io/files.h"
#include "io/mappedfile.h"
#include "matching/rank.h"
#include "matching/sigmatch.h"

#include <utility>

namespace flair {

void SignatureFiles(const std::vector<std::string>& arguments, std::vector<std::string>& paths,
                    std::vector<std::string>& problems)
{
    for (const std::string& argument : arguments) {
        std::string error;
        std::vector<std::string> found;
        if (IsFolder(argument)) {
            if (!FindFilesUnder(argument, ".sig", found, error))
                problems.push_back(error);
            else if (found.empty())
                problems.push_back(argument + ": a folder with no .sig file in it or its folders");
        } else if (!ExpandWildcards(argument, found, error)) {
            problems.push_back(error);
        }
        paths.insert(paths.end(), found.begin(), found.end());
    }
}

void ReadSignatures(const std::vector<std::string>& paths, std::vector<ScanSignature>& signatures,
                    std::vector<std::string>& problems)
{
    signatures.reserve(signatures.size() + paths.size());
    for (const std::string& path : paths) {
        std::string error;
        MappedFile file;
        SigFile sig;
        if (!file.Open(path, error, true) ||
            !ParseSig({reinterpret_cast<const char*>(file.Data()), file.Size()}, path, sig, error)) {
            problems.push_back(error);
            continue;
        }
        signatures.emplace_back();
        PrepareSignature(std::move(sig), path, signatures.back());
    }
}

void KeepProgramsProcessor(const Program& program, std::vector<ScanSignature>& signatures,
                           std::vector<std::string>& notes)
{
    const int processor = IdaProcessor(program.machine);
    std::vector<ScanSignature> kept;
    kept.reserve(signatures.size());
    for (ScanSignature& sig : signatures) {
        if (sig.file.processor == processor) {
            kept.push_back(std::move(sig));
            continue;
        }
        notes.push_back(sig.path + ": skipped, a signature for processor " + std::to_string(sig.file.processor) +
                        " (the program's code is for " + std::to_string(processor) + ", " +
                        MachineName(program.machine) + ")");
    }
    signatures = std::move(kept);
}

void RankAndPrint(const uint8_t* data, const Program& program, const std::vector<ScanSignature>& signatures,
                  bool json, std::string& out)
{
    RankTally tally;
    ScanEachAlone(data, program, signatures,
                  [&](uint32_t s, ScanResult& alone) { TallySignature(signatures, s, alone, tally); });
    const std::vector<RankEntry> entries = RankTallied(signatures, tally, CodeBytes(program));
    out += json ? RankJson(entries, signatures) : RankTable(entries, signatures);
}

}  // namespace flair
