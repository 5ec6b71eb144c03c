#include "flirt/sig.h"

#include "flirt/varint.h"

#include <zlib.h>

#include <cstring>

namespace flair {

namespace {

// Module flag bits, written after every name (0x01 only after names that are not the last).
constexpr uint8_t kMoreNames = 0x01;
constexpr uint8_t kHasTail = 0x02;
constexpr uint8_t kHasRefs = 0x04;
constexpr uint8_t kMoreInGroup = 0x08;
constexpr uint8_t kMoreGroups = 0x10;

// An unpacked body larger than this is refused: it guards against a small compressed file that
// would unpack to more memory than any real signature needs.
constexpr size_t kMaxUnpackedBody = 256u << 20;

int Key(const std::array<uint8_t, 32>& bytes, const std::array<bool, 32>& variable, size_t i)
{
    return variable[i] ? 256 : bytes[i];
}

int LeafKey(const SigLeaf& leaf, size_t i)
{
    return Key(leaf.pattern, leaf.variable, i);
}

void AppendU8(std::string& out, uint32_t value)
{
    out += static_cast<char>(value & 0xFF);
}

void AppendU16LE(std::string& out, uint32_t value)
{
    AppendU8(out, value);
    AppendU8(out, value >> 8);
}

void AppendU32LE(std::string& out, uint32_t value)
{
    AppendU16LE(out, value);
    AppendU16LE(out, value >> 16);
}

void AppendMask(std::string& out, uint32_t mask, size_t length)
{
    if (length < 0x10)
        AppendShort(out, mask);
    else
        AppendLong(out, mask);
}

// A name byte below 0x20 would read as name flags. Without a branch per byte the compiler
// checks many bytes at once; names run to hundreds of bytes.
bool HasControlByte(const std::string& name)
{
    unsigned bad = 0;
    for (char c : name)
        bad |= static_cast<unsigned>(static_cast<unsigned char>(c) < 0x20);
    return bad != 0;
}

// A module's names, each followed by the module's flags (with kMoreNames where another follows).
bool AppendNames(std::string& out, const SigModule& m, uint8_t flags, std::string& error)
{
    if (m.names.empty()) {
        error = "a module without a name";
        return false;
    }
    uint32_t previous = 0;
    for (size_t j = 0; j < m.names.size(); ++j) {
        const SigName& n = m.names[j];
        if (n.offset < previous) {
            error = "names of module '" + n.name + "' are not in ascending offset order";
            return false;
        }
        if (n.name.empty() || n.flags >= 0x20) {
            error = "an empty name or bad name flags";
            return false;
        }
        if (HasControlByte(n.name)) {
            error = "control byte in name '" + n.name + "'";
            return false;
        }
        AppendLong(out, n.offset - previous);
        previous = n.offset;
        if (n.flags != 0)
            AppendU8(out, n.flags);
        out += n.name;
        AppendU8(out, flags | (j + 1 < m.names.size() ? kMoreNames : 0));
    }
    return true;
}

void AppendTail(std::string& out, const SigModule& m)
{
    AppendLong(out, static_cast<uint32_t>(m.tail.size()));
    for (const SigTailByte& t : m.tail) {
        AppendLong(out, t.offset);
        AppendU8(out, t.value);
    }
}

bool AppendRefs(std::string& out, const SigModule& m, std::string& error)
{
    if (m.refs.size() > 0xFF) {
        error = "more than 255 referenced names in one module";
        return false;
    }
    AppendU8(out, static_cast<uint32_t>(m.refs.size()));
    for (const SigRef& r : m.refs) {
        AppendLong(out, r.offset);
        // The length in one byte up to 0xFF, as the kit writes it; longer names, and the empty
        // name (whose length byte would read as the marker): a zero byte, then the length in
        // long form.
        if (!r.name.empty() && r.name.size() < 0x100) {
            AppendU8(out, static_cast<uint32_t>(r.name.size()));
        } else {
            AppendU8(out, 0);
            AppendLong(out, static_cast<uint32_t>(r.name.size()));
        }
        out += r.name;
    }
    return true;
}

// The module blocks of one leaf.
bool AppendLeaf(std::string& out, const SigLeaf& leaf, std::string& error)
{
    const std::vector<SigModule>& modules = leaf.modules;
    if (modules.empty()) {
        error = "a leaf without modules";
        return false;
    }
    for (size_t k = 0; k < modules.size(); ++k) {
        const SigModule& m = modules[k];
        bool newGroup = k == 0 || modules[k - 1].crcLength != m.crcLength || modules[k - 1].crc != m.crc;
        if (newGroup) {
            AppendU8(out, m.crcLength);
            AppendU8(out, m.crc >> 8);
            AppendU8(out, m.crc);
        }
        uint8_t flags = 0;
        if (!m.tail.empty())
            flags |= kHasTail;
        if (!m.refs.empty())
            flags |= kHasRefs;
        if (k + 1 < modules.size()) {
            const SigModule& next = modules[k + 1];
            flags |= (next.crcLength == m.crcLength && next.crc == m.crc) ? kMoreInGroup : kMoreGroups;
        }
        AppendLong(out, m.length);
        if (!AppendNames(out, m, flags, error))
            return false;
        if (!m.tail.empty())
            AppendTail(out, m);
        if (!m.refs.empty() && !AppendRefs(out, m, error))
            return false;
    }
    return true;
}

// The node for leaves [first, last), all of which agree on the positions before depth.
bool AppendNode(std::string& out, const std::vector<SigLeaf>& leaves, size_t first, size_t last, size_t depth,
                std::string& error)
{
    if (depth == 32) {
        AppendLong(out, 0);
        return AppendLeaf(out, leaves[first], error);
    }
    // Children: runs of leaves with the same element at depth (the leaves are in tree order).
    uint32_t children = 0;
    for (size_t i = first; i < last; ++children) {
        size_t j = i + 1;
        while (j < last && LeafKey(leaves[j], depth) == LeafKey(leaves[i], depth))
            ++j;
        i = j;
    }
    AppendLong(out, children);
    for (size_t i = first; i < last;) {
        size_t j = i + 1;
        while (j < last && LeafKey(leaves[j], depth) == LeafKey(leaves[i], depth))
            ++j;
        const SigLeaf& a = leaves[i];
        const SigLeaf& b = leaves[j - 1];
        size_t end = depth + 1;
        if (j - i > 1) {
            // Sorted, so whatever the first and last share, all between share too.
            while (end < 32 && LeafKey(a, end) == LeafKey(b, end))
                ++end;
        } else {
            // A lone pattern runs to its last fixed byte; trailing variable bytes are not stored.
            for (size_t p = 32; p > depth + 1; --p) {
                if (!a.variable[p - 1]) {
                    end = p;
                    break;
                }
            }
        }
        size_t length = end - depth;
        uint32_t mask = 0;
        for (size_t p = depth; p < end; ++p)
            if (a.variable[p])
                mask |= 1u << (length - 1 - (p - depth));
        AppendU8(out, static_cast<uint32_t>(length));
        AppendMask(out, mask, length);
        for (size_t p = depth; p < end; ++p)
            if (!a.variable[p])
                AppendU8(out, a.pattern[p]);
        bool ok = j - i > 1 ? AppendNode(out, leaves, i, j, end, error) : AppendNode(out, leaves, i, j, 32, error);
        if (!ok)
            return false;
        i = j;
    }
    return true;
}

bool Inflate(const uint8_t* data, size_t size, bool raw, std::string& out, std::string& error)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, raw ? -15 : 15) != Z_OK) {
        error = "cannot start zlib";
        return false;
    }
    out.clear();
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    char buffer[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        if (out.size() > kMaxUnpackedBody) {
            inflateEnd(&stream);
            error = "the compressed body unpacks to more than " + std::to_string(kMaxUnpackedBody >> 20) + " MiB";
            return false;
        }
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            break;  // input exhausted before the stream's end
    }
    size_t left = stream.avail_in;
    inflateEnd(&stream);
    if (status != Z_STREAM_END) {
        error = "the compressed body is damaged or cut short";
        return false;
    }
    if (left != 0) {
        error = std::to_string(left) + " bytes follow the compressed body";
        return false;
    }
    return true;
}

struct TreeReader {
    ByteReader& r;
    bool longForm;        // lengths and offsets in long form (version 9 and later)
    bool counts;          // tail and reference counts present (version 8 and later)
    bool texts;           // SigTexts::All
    std::vector<SigLeaf>& leaves;

    bool ReadVw(uint32_t& value) { return longForm ? r.ReadLong(value) : r.ReadShort(value); }

    // A module's names; flags is set to the module flags that follow the last one.
    bool ReadNames(SigModule& m, uint8_t& flags)
    {
        uint64_t offset = 0;
        do {
            uint32_t delta = 0;
            if (!ReadVw(delta))
                return false;
            offset += delta;
            if (offset > 0xFFFFFFFFu)
                return r.Fail("name offset beyond 4 GiB");
            SigName n;
            n.offset = static_cast<uint32_t>(offset);
            uint8_t c = 0;
            if (r.PeekU8(c) && c < 0x20) {
                n.flags = c;
                ++r.pos;
            }
            size_t start = r.pos;
            while (r.pos < r.size && r.data[r.pos] >= 0x20)
                ++r.pos;
            if (texts || (r.pos - start == 1 && r.data[start] == '?'))
                n.name.assign(reinterpret_cast<const char*>(r.data + start), r.pos - start);
            if (!r.ReadU8(flags))
                return false;
            m.names.push_back(std::move(n));
        } while (flags & kMoreNames);
        return true;
    }

    bool ReadTail(SigModule& m)
    {
        uint32_t count = 1;
        if (counts && !ReadVw(count))
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            SigTailByte t;
            if (!ReadVw(t.offset) || !r.ReadU8(t.value))
                return false;
            m.tail.push_back(t);
        }
        return true;
    }

    bool ReadRefs(SigModule& m)
    {
        uint8_t count = 1;
        if (counts && !r.ReadU8(count))
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            SigRef ref;
            uint8_t shortLength = 0;
            uint32_t length = 0;
            if (!ReadVw(ref.offset) || !r.ReadU8(shortLength))
                return false;
            length = shortLength;
            if (length == 0 && !ReadVw(length))
                return false;
            if (!texts) {
                if (!r.Skip(length))
                    return false;
                continue;
            }
            if (!r.ReadBytes(length, ref.name))
                return false;
            m.refs.push_back(std::move(ref));
        }
        return true;
    }

    // The module blocks of a leaf: CRC groups of modules, until a module's flags say no more.
    bool ReadModules(SigLeaf& leaf)
    {
        for (;;) {
            uint8_t crcLength = 0;
            uint16_t crc = 0;
            if (!r.ReadU8(crcLength) || !r.ReadU16BE(crc))
                return false;
            for (;;) {
                SigModule m;
                m.crcLength = crcLength;
                m.crc = crc;
                uint8_t flags = 0;
                if (!ReadVw(m.length) || !ReadNames(m, flags))
                    return false;
                if ((flags & kHasTail) && !ReadTail(m))
                    return false;
                if ((flags & kHasRefs) && !ReadRefs(m))
                    return false;
                leaf.modules.push_back(std::move(m));
                if (flags & kMoreInGroup)
                    continue;
                if (flags & kMoreGroups)
                    break;
                return true;
            }
        }
    }

    // One node list at depth; pattern/variable hold the path so far.
    bool ReadNode(size_t depth, std::array<uint8_t, 32>& pattern, std::array<bool, 32>& variable)
    {
        uint32_t children = 0;
        if (!r.ReadLong(children))
            return false;
        if (children == 0) {
            if (depth == 0)
                return r.Fail("the tree has no children at its root");
            SigLeaf leaf;
            leaf.pattern = pattern;
            leaf.variable = variable;
            for (size_t p = depth; p < 32; ++p) {
                leaf.pattern[p] = 0;
                leaf.variable[p] = true;
            }
            if (!ReadModules(leaf))
                return false;
            leaves.push_back(std::move(leaf));
            return true;
        }
        for (uint32_t c = 0; c < children; ++c) {
            uint8_t length = 0;
            if (!r.ReadU8(length))
                return false;
            if (length == 0 || depth + length > 32)
                return r.Fail("edge of " + std::to_string(length) + " bytes at pattern depth " + std::to_string(depth) +
                              " (a pattern has 32 bytes)");
            uint32_t mask = 0;
            if (!(length < 0x10 ? r.ReadShort(mask) : r.ReadLong(mask)))
                return false;
            for (size_t i = 0; i < length; ++i) {
                size_t p = depth + i;
                variable[p] = (mask >> (length - 1 - i)) & 1;
                pattern[p] = 0;
                if (!variable[p] && !r.ReadU8(pattern[p]))
                    return false;
            }
            if (!ReadNode(depth + length, pattern, variable))
                return false;
        }
        return true;
    }
};

// At least the size of the encoded tree, so that it is written into one block: growing a
// string of megabytes step by step copies it again and again. A node has at most two edges
// per leaf below it (an edge: length, mask, up to 32 bytes; then a count of children).
size_t BodySizeBound(const SigFile& sig)
{
    size_t bound = 2 * 48 * sig.leaves.size();
    for (const SigLeaf& leaf : sig.leaves) {
        for (const SigModule& m : leaf.modules) {
            bound += 3 + 5 + 5 + 1 + 6 * m.tail.size();   // CRC group, length, counts, tail bytes
            for (const SigName& n : m.names)
                bound += 5 + 1 + n.name.size() + 1;
            for (const SigRef& r : m.refs)
                bound += 5 + 6 + r.name.size();
        }
    }
    return bound;
}

}  // namespace

int ComparePatterns(const std::array<uint8_t, 32>& aBytes, const std::array<bool, 32>& aVariable,
                    const std::array<uint8_t, 32>& bBytes, const std::array<bool, 32>& bVariable)
{
    for (size_t i = 0; i < 32; ++i) {
        int a = Key(aBytes, aVariable, i);
        int b = Key(bBytes, bVariable, i);
        if (a != b)
            return a - b;
    }
    return 0;
}

namespace {

// What the format cannot hold, or the tree needs, checked before anything is written.
bool CheckWritable(const SigFile& sig, std::string& error)
{
    if (sig.version != 9 && sig.version != 10) {
        error = "only versions 9 and 10 are written";
        return false;
    }
    if (sig.leaves.empty()) {
        error = "no modules to write";
        return false;
    }
    if (sig.libraryName.size() > 0xFF) {
        error = "the library name is longer than 255 bytes";
        return false;
    }
    for (size_t i = 1; i < sig.leaves.size(); ++i) {
        const SigLeaf& a = sig.leaves[i - 1];
        const SigLeaf& b = sig.leaves[i];
        if (ComparePatterns(a.pattern, a.variable, b.pattern, b.variable) >= 0) {
            error = "leaves out of tree order or with equal patterns";
            return false;
        }
    }
    return true;
}

// The header, up to and with the library name.
void AppendHeader(std::string& out, const SigFile& sig)
{
    out = "IDASGN";
    AppendU8(out, sig.version);
    AppendU8(out, sig.processor);
    AppendU32LE(out, sig.fileFormats);
    AppendU16LE(out, sig.osTypes);
    AppendU16LE(out, sig.appTypes);
    AppendU16LE(out, sig.features);
    AppendU16LE(out, 0);                 // module count of version 5 files
    AppendU16LE(out, 0);                 // ctype CRC
    out.append(12, '\0');                // ctype name
    AppendU8(out, static_cast<uint32_t>(sig.libraryName.size()));
    AppendU16LE(out, 0);                 // alternative ctype CRC
    AppendU32LE(out, static_cast<uint32_t>(sig.leaves.size()));
    AppendU16LE(out, 32);                // pattern length
    if (sig.version >= 10)
        AppendU16LE(out, 0);             // third ctype CRC
    out += sig.libraryName;
}

}  // namespace

bool FormatSig(const SigFile& sig, std::string& out, std::string& error)
{
    out.clear();
    if (!CheckWritable(sig, error))
        return false;
    AppendHeader(out, sig);

    // An uncompressed body goes straight behind the header: a big signature is not copied again.
    const bool compressed = (sig.features & kFeatureCompressed) != 0;
    std::string body;
    std::string& tree = compressed ? body : out;
    tree.reserve(tree.size() + BodySizeBound(sig));
    if (!AppendNode(tree, sig.leaves, 0, sig.leaves.size(), 0, error)) {
        out.clear();
        return false;
    }
    if (!compressed)
        return true;
    uLongf size = compressBound(static_cast<uLong>(body.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(body.data()),
                  static_cast<uLong>(body.size()), Z_BEST_COMPRESSION) != Z_OK) {
        error = "zlib cannot compress the body";
        out.clear();
        return false;
    }
    packed.resize(size);
    out += packed;
    return true;
}

namespace {

// The header up to and with the library name, into out and leafCount; on error returns false
// with the reason in what, or what left empty where the reader's own error tells.
bool ReadHeader(ByteReader& r, SigFile& out, uint32_t& leafCount, std::string& what)
{
    std::string magic;
    if (!r.ReadBytes(6, magic) || magic != "IDASGN") {
        what = "offset 0: not a signature file (no IDASGN mark)";
        return false;
    }
    uint8_t version = 0;
    if (!r.ReadU8(version))
        return false;
    if (version < 5 || version > 10) {
        what = "offset 6: version " + std::to_string(version) + " is not supported (5 to 10 are)";
        return false;
    }
    out.version = version;
    uint16_t oldCount = 0, ctypeCrc = 0, ctypeAlt = 0, patternLength = 32, ctype3 = 0;
    std::string ctypeName;
    uint8_t nameLength = 0;
    if (!r.ReadU8(out.processor) || !r.ReadU32LE(out.fileFormats) || !r.ReadU16LE(out.osTypes) ||
        !r.ReadU16LE(out.appTypes) || !r.ReadU16LE(out.features) || !r.ReadU16LE(oldCount) ||
        !r.ReadU16LE(ctypeCrc) || !r.ReadBytes(12, ctypeName) || !r.ReadU8(nameLength) || !r.ReadU16LE(ctypeAlt))
        return false;
    if (version >= 6 && !r.ReadU32LE(leafCount))
        return false;
    if (version < 6)
        leafCount = oldCount;
    if (version >= 8 && !r.ReadU16LE(patternLength))
        return false;
    if (version >= 10 && !r.ReadU16LE(ctype3))
        return false;
    if (patternLength != 32) {
        what = "offset 41: pattern length " + std::to_string(patternLength) + " is not supported (32 is)";
        return false;
    }
    return r.ReadBytes(nameLength, out.libraryName);
}

// The tree of body into out.leaves, which must end the body and hold leafCount leaves; on
// error returns false with the reason in what.
bool ReadTree(ByteReader& body, uint32_t leafCount, SigTexts texts, SigFile& out, std::string& what)
{
    TreeReader tree{body, out.version >= 9, out.version >= 8, texts == SigTexts::All, out.leaves};
    // Room for the leaves the header counts, as far as the body can hold them (a leaf takes a
    // few bytes at least): growing by doubling moves every leaf read so far.
    out.leaves.reserve(std::min<size_t>(leafCount, body.size / 4));
    std::array<uint8_t, 32> pattern{};
    std::array<bool, 32> variable{};
    if (!tree.ReadNode(0, pattern, variable)) {
        what = body.error + ((out.features & kFeatureCompressed) ? " (of the unpacked body)" : "");
        return false;
    }
    if (!body.AtEnd()) {
        what = "offset " + std::to_string(body.pos) + ": " + std::to_string(body.size - body.pos) +
               " bytes follow the tree";
        return false;
    }
    if (leafCount != out.leaves.size()) {
        what = "the header counts " + std::to_string(leafCount) + " leaves, the tree has " +
               std::to_string(out.leaves.size());
        return false;
    }
    return true;
}

}  // namespace

bool ParseSig(std::string_view data, const std::string& fileName, SigFile& out, std::string& error, SigTexts texts)
{
    out = SigFile();
    out.leaves.clear();
    ByteReader r;
    r.data = reinterpret_cast<const uint8_t*>(data.data());
    r.size = data.size();
    auto fail = [&](const std::string& what) {
        error = fileName + ": " + (what.empty() ? r.error : what);
        out.leaves.clear();
        return false;
    };
    uint32_t leafCount = 0;
    std::string what;
    if (!ReadHeader(r, out, leafCount, what))
        return fail(what);

    std::string unpacked;
    ByteReader body = r;
    if (out.features & kFeatureCompressed) {
        if (!Inflate(r.data + r.pos, r.size - r.pos, out.version <= 6, unpacked, what))
            return fail("offset " + std::to_string(r.pos) + ": " + what);
        body.data = reinterpret_cast<const uint8_t*>(unpacked.data());
        body.size = unpacked.size();
        body.pos = 0;
    }
    if (!ReadTree(body, leafCount, texts, out, what)) {
        error = fileName + ": " + what;
        out.leaves.clear();
        return false;
    }
    return true;
}

}  // namespace flair
