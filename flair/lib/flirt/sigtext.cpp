/*
 * Turns a parsed SigFile into text. DumpSig writes either a two-line summary, or the header lines
 * from AppendHeaderLines followed by one line per module. It builds each leaf's pattern string
 * once, and AppendModuleLine puts that string in front of every module of the leaf, so modules
 * sharing a leaf repeat the same pattern.
 */
#include "flirt/sigtext.h"

#include "flirt/pat.h"

namespace flair {

// Sums the modules over every leaf; a file with no leaves gives 0.
size_t CountModules(const SigFile& sig)
{
    size_t count = 0;
    for (const SigLeaf& leaf : sig.leaves)
        count += leaf.modules.size();
    return count;
}

namespace {

void AppendHeaderLines(std::string& out, const SigFile& sig, const std::string& fileName)
{
    out += "file: " + fileName + "\n";
    out += "version: " + std::to_string(sig.version) + "\n";
    out += "library: " + sig.libraryName + "\n";
    out += "modules: " + std::to_string(CountModules(sig)) + "\n";
    out += "leaves: " + std::to_string(sig.leaves.size()) + "\n";
    out += "processor: " + std::to_string(sig.processor) + "\n";
    out += "file formats: ";
    AppendHex(out, sig.fileFormats, 8);
    out += "\nOS types: ";
    AppendHex(out, sig.osTypes, 4);
    out += "\napplication types: ";
    AppendHex(out, sig.appTypes, 4);
    out += "\nfeatures: ";
    AppendHex(out, sig.features, 4);
    out += "\n\n";
}

// One module as a pattern line: the leaf's pattern, CRC length, CRC, length, names (@ local,
// ! collision, {hex} other flags), tail bytes (offset from the module start: value) and references.
void AppendModuleLine(std::string& out, const std::string& pattern, const SigModule& m)
{
    out += pattern;
    out += ' ';
    AppendHex(out, m.crcLength, 2);
    out += ' ';
    AppendHex(out, m.crc, 4);
    out += ' ';
    AppendWideHex(out, m.length);
    for (const SigName& n : m.names) {
        out += " :";
        AppendWideHex(out, n.offset);
        if (n.flags & kNameLocal)
            out += '@';
        if (n.flags & kNameCollision)
            out += '!';
        // Flag bits other than local and collision are shown together in braces. For example,
        // flags 0x12 print as "@{10}": bit 0x02 gives '@' and the remaining 0x10 goes in the
        // braces.
        if (uint8_t other = n.flags & ~(kNameLocal | kNameCollision)) {
            out += '{';
            AppendHex(out, other, 2);
            out += '}';
        }
        out += ' ';
        out += n.name;
    }
    for (const SigTailByte& t : m.tail) {
        out += " (";
        // Tail offsets are stored as counted from after the 32 pattern bytes and the CRC block, so
        // this adds both back. With crcLength 0x10 and offset 5 the printed offset is 0x35. The
        // sum is widened to 64 bits so it cannot wrap.
        AppendWideHex(out, uint64_t{32} + m.crcLength + t.offset);
        out += ": ";
        AppendHex(out, t.value, 2);
        out += ')';
    }
    for (const SigRef& r : m.refs) {
        out += " ^";
        AppendWideHex(out, r.offset);
        out += ' ';
        out += r.name;
    }
    out += '\n';
}

}  // namespace

std::string DumpSig(const SigFile& sig, const std::string& fileName, bool summaryOnly)
{
    std::string out;
    // The summary uses neither fileName nor the leaves.
    if (summaryOnly) {
        out += "library: " + sig.libraryName + "\n";
        out += "modules: " + std::to_string(CountModules(sig)) + "\n";
        return out;
    }
    AppendHeaderLines(out, sig, fileName);
    for (const SigLeaf& leaf : sig.leaves) {
        std::string pattern;
        // A variable position prints as "..", a fixed one as its byte in two hex digits, so the 32
        // positions give 64 characters.
        for (size_t i = 0; i < 32; ++i) {
            if (leaf.variable[i])
                pattern += "..";
            else
                AppendHex(pattern, leaf.pattern[i], 2);
        }
        for (const SigModule& m : leaf.modules)
            AppendModuleLine(out, pattern, m);
    }
    return out;
}

}  // namespace flair
