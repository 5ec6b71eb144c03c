/*
 * Resolves sigscan's signature arguments into read signatures and ranks them against one program.
 * SignatureFiles turns folders and wildcards into paths, and ReadSignatures parses each path into
 * a ScanSignature, optionally keeping only names and shape. KeepProgramsProcessor then drops those
 * whose header processor differs from the program's, and RankAndPrint applies each one alone,
 * tallies its evidence and prints the table. When modules were set aside, RankAndPrint reads each
 * file whole again just before its matches are decided. It leaves a signature out of the table if
 * that second read fails or finds different matches.
 */
#include "commands/rank.h"

#include "io/files.h"
#include "io/mappedfile.h"
#include "matching/rank.h"
#include "matching/sigmatch.h"

#include <algorithm>
#include <utility>

namespace flair {

void SignatureFiles(const std::vector<std::string>& arguments, std::vector<std::string>& paths,
                    std::vector<std::string>& problems)
{
    for (const std::string& argument : arguments) {
        std::string error;
        std::vector<std::string> found;
        // A folder is walked for .sig files at any depth; anything else goes through wildcard
        // expansion, which also covers a plain file name.
        if (IsFolder(argument)) {
            if (!FindFilesUnder(argument, ".sig", found, error))
                problems.push_back(error);
            else if (found.empty())
                problems.push_back(argument + ": a folder with no .sig file in it or its folders");
        } else if (!ExpandWildcards(argument, found, error)) {
            problems.push_back(error);
        }
        // Whatever found holds is appended even after a problem line, so paths stays in argument
        // order.
        paths.insert(paths.end(), found.begin(), found.end());
    }
}

namespace {

// The signature at path, whole or with its modules set aside (its texts then not even kept while
// it is read).
bool ReadSignature(const std::string& path, ScanSignature& out, std::string& error, bool aside = false)
{
    MappedFile file;
    SigFile sig;
    // With aside, only names and shape of the texts are parsed (SigTexts::NamesShape), so a shelf
    // of many signatures holds less while it is read.
    if (!file.Open(path, error, true) || !ParseSig({reinterpret_cast<const char*>(file.Data()), file.Size()}, path,
                                                   sig, error, aside ? SigTexts::NamesShape : SigTexts::All))
        return false;
    // The parsed SigFile is moved into the prepared signature, so sig is not used after this.
    if (aside)
        PrepareSignatureAside(std::move(sig), path, out);
    else
        PrepareSignature(std::move(sig), path, out);
    return true;
}

}  // namespace

void ReadSignatures(const std::vector<std::string>& paths, std::vector<ScanSignature>& signatures,
                    std::vector<std::string>& problems, bool modulesAside)
{
    // Reserves room as if every path reads, so push_back below does not reallocate and move
    // earlier signatures.
    signatures.reserve(signatures.size() + paths.size());
    for (const std::string& path : paths) {
        std::string error;
        ScanSignature sig;
        if (!ReadSignature(path, sig, error, modulesAside)) {
            problems.push_back(error);
            // A file that fails is recorded and skipped; the others are still read, so one bad
            // file never empties the list.
            continue;
        }
        signatures.push_back(std::move(sig));
    }
}

void KeepProgramsProcessor(const Program& program, std::vector<ScanSignature>& signatures,
                           std::vector<std::string>& notes)
{
    // Header processor ids are compared with the id the program's machine maps to, not with
    // machine names.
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
    // Replacing the vector discards the moved-from entries of skipped signatures; kept ones stay
    // in their original order.
    signatures = std::move(kept);
}

void RankAndPrint(const uint8_t* data, const Program& program, std::vector<ScanSignature>& signatures, bool json,
                  std::string& out, std::vector<std::string>& problems)
{
    RankTally tally;
    // Indexed like signatures; an entry turns true when the whole re-read fails, so its row can be
    // removed after ranking.
    std::vector<bool> unread(signatures.size(), false);
    // A signature is read whole again when its matches are decided; it must be the file that
    // found them.
    auto whole = [&](uint32_t s, ScanSignature& sig) {
        if (!sig.modules.empty() || sig.facts.empty())
            return true;   // whole already, or nothing set aside
        // A fresh read with aside false, so again carries every module text.
        ScanSignature again;
        std::string error;
        if (!ReadSignature(sig.path, again, error))
            problems.push_back(error + " (read again to be ranked; not ranked)");
        else if (!SameMatches(again, sig))
            problems.push_back(sig.path + ": changed while sigscan read it; not ranked");
        else {
            // The set-aside signature is swapped for the whole one in place, so tallying sees its
            // full modules.
            sig = std::move(again);
            return true;
        }
        unread[s] = true;
        return false;
    };
    ScanEachAlone(data, program, signatures, whole,
                  [&](uint32_t s, ScanResult& alone) { TallySignature(signatures, s, alone, tally); });
    // The tally is weighed against CodeBytes(program), the amount of code in the program.
    std::vector<RankEntry> entries = RankTallied(signatures, tally, CodeBytes(program));
    // Erase-remove by signature index; signatures itself keeps the unread entries, only their
    // table rows go.
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const RankEntry& e) { return unread[e.signature]; }),
                  entries.end());
    out += json ? RankJson(entries, signatures) : RankTable(entries, signatures);
}

}  // namespace flair
