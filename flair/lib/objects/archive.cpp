#include "objects/archive.h"

#include "io/readbytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace flair {

namespace {

const size_t kHeaderSize = 60;
const char kMagic[] = "!<arch>\n";
const char kThinMagic[] = "!<thin>\n";

bool Fail(std::string& error, uint64_t offset, const std::string& member, const std::string& what)
{
    error.clear();
    if (!member.empty())
        error = "member \"" + Printable(member) + "\": ";
    error += "byte offset " + Hex(offset) + ": " + what;
    return false;
}

// The Size field: decimal digits, then blanks. Anything else is a damaged header.
bool ParseDecimal(const uint8_t* field, size_t width, uint64_t& value)
{
    size_t i = 0;
    value = 0;
    while (i < width && field[i] >= '0' && field[i] <= '9') {
        value = value * 10 + (field[i] - '0');   // at most 10 digits: cannot overflow 64 bits
        ++i;
    }
    if (i == 0)
        return false;
    for (; i < width; ++i) {
        if (field[i] != ' ')
            return false;
    }
    return true;
}

std::string TrimBlanks(const uint8_t* field, size_t width)
{
    size_t end = width;
    while (end > 0 && field[end - 1] == ' ')
        --end;
    return std::string(reinterpret_cast<const char*>(field), end);
}

enum class MemberKind { Object, SymbolIndex, SymbolIndex64, LongNames, LongNameRef, BsdName, OtherSpecial };

MemberKind Classify(const std::string& rawName)
{
    if (rawName == "/")
        return MemberKind::SymbolIndex;
    if (rawName == "//")
        return MemberKind::LongNames;
    if (rawName == "/SYM64/")
        return MemberKind::SymbolIndex64;
    if (rawName.size() > 1 && rawName[0] == '/') {
        bool digits = std::all_of(rawName.begin() + 1, rawName.end(), [](char c) { return c >= '0' && c <= '9'; });
        return digits ? MemberKind::LongNameRef : MemberKind::OtherSpecial;
    }
    if (rawName == "__.SYMDEF" || rawName == "__.SYMDEF SORTED" || rawName == "__.SYMDEF_64")   // BSD symbol indexes
        return MemberKind::OtherSpecial;
    if (rawName.size() > 3 && rawName.compare(0, 3, "#1/") == 0 &&
        std::all_of(rawName.begin() + 3, rawName.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return MemberKind::BsdName;
    return MemberKind::Object;
}

struct RawMember {
    ArchiveMember member;
    MemberKind kind = MemberKind::Object;
};

bool IsMemberStart(const std::vector<uint64_t>& headerOffsets, uint64_t offset)
{
    return std::binary_search(headerOffsets.begin(), headerOffsets.end(), offset);
}

// Counts NUL-terminated names in [p, end) and checks there are at least `count` of them.
bool HasNames(const uint8_t* p, const uint8_t* end, uint64_t count)
{
    // From one NUL to the next by memchr: an index holds thousands of long C++ names.
    uint64_t found = 0;
    while (found < count && p < end) {
        const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
        if (nul == nullptr)
            break;
        p = static_cast<const uint8_t*>(nul) + 1;
        ++found;
    }
    return found >= count;
}

bool CheckSymbolIndex(const uint8_t* data, const RawMember& raw, bool secondLinkerMember,
                      const std::vector<uint64_t>& headerOffsets, std::string& error)
{
    const ArchiveMember& m = raw.member;
    const uint8_t* p = data + m.dataOffset;
    const uint8_t* end = p + m.size;
    const std::string label = raw.kind == MemberKind::SymbolIndex64 ? "/SYM64/" : "/";
    const size_t wordSize = raw.kind == MemberKind::SymbolIndex64 ? 8 : 4;

    if (m.size < wordSize)
        return Fail(error, m.dataOffset, label, "symbol index too short for its count");

    if (!secondLinkerMember) {
        // Count and member offsets big-endian, then the names.
        uint64_t count = wordSize == 8 ? ReadBig64(p) : ReadBig32(p);
        if (count > (m.size - wordSize) / wordSize)
            return Fail(error, m.dataOffset, label, "symbol index claims " + std::to_string(count) + " entries, more than its size holds");
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* entry = p + wordSize + i * wordSize;
            uint64_t target = wordSize == 8 ? ReadBig64(entry) : ReadBig32(entry);
            if (!IsMemberStart(headerOffsets, target))
                return Fail(error, m.dataOffset + wordSize + i * wordSize, label,
                            "symbol index entry " + std::to_string(i) + " points to " + Hex(target) + ", which is not a member header");
        }
        if (!HasNames(p + wordSize + count * wordSize, end, count))
            return Fail(error, m.dataOffset, label, "symbol index has fewer names than entries");
        return true;
    }

    // Microsoft's second linker member, all little-endian: member count, member offsets,
    // symbol count, one 16-bit (1-based) member index per symbol, then the names.
    uint64_t memberCount = ReadLittle32(p);
    if (memberCount > (m.size - 4) / 4 || 4 + memberCount * 4 + 4 > m.size)
        return Fail(error, m.dataOffset, label, "second linker member claims " + std::to_string(memberCount) + " members, more than its size holds");
    for (uint64_t i = 0; i < memberCount; ++i) {
        uint64_t target = ReadLittle32(p + 4 + i * 4);
        if (!IsMemberStart(headerOffsets, target))
            return Fail(error, m.dataOffset + 4 + i * 4, label,
                        "second linker member entry " + std::to_string(i) + " points to " + Hex(target) + ", which is not a member header");
    }
    const uint64_t symbolCountAt = 4 + memberCount * 4;
    uint64_t symbolCount = ReadLittle32(p + symbolCountAt);
    if (symbolCount > (m.size - symbolCountAt - 4) / 2)
        return Fail(error, m.dataOffset + symbolCountAt, label, "second linker member claims " + std::to_string(symbolCount) + " symbols, more than its size holds");
    const uint64_t indicesAt = symbolCountAt + 4;
    for (uint64_t i = 0; i < symbolCount; ++i) {
        uint16_t index = ReadLittle16(p + indicesAt + i * 2);
        if (index == 0 || index > memberCount)
            return Fail(error, m.dataOffset + indicesAt + i * 2, label,
                        "second linker member symbol " + std::to_string(i) + " has member index " + std::to_string(index) + ", out of range");
    }
    if (!HasNames(p + indicesAt + symbolCount * 2, end, symbolCount))
        return Fail(error, m.dataOffset, label, "second linker member has fewer names than symbols");
    return true;
}

// A "/<decimal>" name looked up in the long-names table; false (member.name unchanged) when
// it cannot be.
bool ResolveLongName(const uint8_t* data, const RawMember* longNames, ArchiveMember& m, std::string& problem)
{
    if (longNames == nullptr)
        return Fail(problem, m.headerOffset, m.name, "long member name used before any long-names table (\"//\")");
    uint64_t offset = 0;
    for (size_t k = 1; k < m.name.size(); ++k)
        offset = offset * 10 + (m.name[k] - '0');   // at most 15 digits: no overflow
    if (offset >= longNames->member.size)
        return Fail(problem, m.headerOffset, m.name, "long member name offset " + std::to_string(offset) +
                    " is past the end of the long-names table (" + std::to_string(longNames->member.size) + " bytes)");
    const char* table = reinterpret_cast<const char*>(data + longNames->member.dataOffset);
    uint64_t end = offset;
    while (end < longNames->member.size && table[end] != '\0' && table[end] != '\n')
        ++end;
    if (end == longNames->member.size)
        return Fail(problem, longNames->member.dataOffset + offset, m.name, "long member name does not end inside the long-names table");
    std::string name(table + offset, table + end);
    if (!name.empty() && name.back() == '/')
        name.pop_back();   // GNU ends names with "/\n"
    m.name = name;
    return true;
}

// Pass 1: every member header, each size checked against the bytes present. The members are
// found once this holds; a damaged header here costs the archive.
bool ReadMemberHeaders(const uint8_t* data, size_t size, std::vector<RawMember>& raws, std::string& error)
{
    uint64_t pos = 8;
    while (pos < size) {
        if (size - pos < kHeaderSize)
            return Fail(error, pos, "", "truncated member header: " + std::to_string(size - pos) + " bytes left, a header needs 60");
        const uint8_t* h = data + pos;
        RawMember raw;
        std::string rawName = TrimBlanks(h, 16);
        // For messages before long names are resolved: "name/" shows as "name".
        std::string shownName = rawName.size() > 1 && rawName[0] != '/' && rawName.back() == '/' ? rawName.substr(0, rawName.size() - 1) : rawName;
        if (h[58] != '`' || h[59] != '\n')
            return Fail(error, pos, shownName, "member header does not end with \"`\\n\"");
        uint64_t memberSize = 0;
        if (!ParseDecimal(h + 48, 10, memberSize))
            return Fail(error, pos + 48, shownName, "member size field is not a decimal number");
        raw.member.headerOffset = pos;
        raw.member.dataOffset = pos + kHeaderSize;
        if (memberSize > size - raw.member.dataOffset)
            return Fail(error, pos + 48, shownName, "member size " + std::to_string(memberSize) + " runs past the end of the file (" +
                        std::to_string(size - raw.member.dataOffset) + " bytes left)");
        raw.member.size = memberSize;
        raw.member.name = rawName;
        raw.kind = Classify(rawName);
        raws.push_back(raw);
        pos = raw.member.dataOffset + memberSize;
        if ((memberSize & 1) != 0 && pos < size)
            ++pos;   // pad byte; some writers leave it off the last member
    }
    return true;
}

// BSD ar: "#1/<length>", the name in the first <length> bytes of the data, which the member's
// data then starts after. False, with the problem, when the name is longer than the member.
bool ResolveBsdName(const uint8_t* data, ArchiveMember& m, std::string& problem)
{
    uint64_t length = 0;
    for (size_t k = 3; k < m.name.size(); ++k)
        length = length * 10 + (m.name[k] - '0');   // at most 13 digits: no overflow
    if (length > m.size)
        return Fail(problem, m.headerOffset, m.name, "BSD long member name of " + std::to_string(length) +
                    " bytes is longer than the member (" + std::to_string(m.size) + " bytes)");
    const char* name = reinterpret_cast<const char*>(data + m.dataOffset);
    m.name.assign(name, strnlen(name, static_cast<size_t>(length)));
    m.dataOffset += length;
    m.size -= length;
    return true;
}

// Where each member's header is, in file order: what a symbol index may point to.
std::vector<uint64_t> HeaderOffsets(const std::vector<RawMember>& raws)
{
    std::vector<uint64_t> offsets;
    offsets.reserve(raws.size());
    for (const RawMember& raw : raws)
        offsets.push_back(raw.member.headerOffset);
    return offsets;
}

// Pass 2: names resolved, the index and name tables checked, the object members kept. A
// damaged index or name costs only itself, with a note.
void ResolveMembers(const uint8_t* data, std::vector<RawMember>& raws, std::vector<ArchiveMember>& members,
                    std::vector<std::string>& notes)
{
    const std::vector<uint64_t> headerOffsets = HeaderOffsets(raws);
    members.reserve(raws.size());
    const RawMember* longNames = nullptr;
    size_t symbolIndexCount = 0;
    std::string problem;
    for (size_t i = 0; i < raws.size(); ++i) {
        RawMember& raw = raws[i];
        ArchiveMember& m = raw.member;
        switch (raw.kind) {
        case MemberKind::SymbolIndex:
            // The second "/" in a row is Microsoft's second linker member, with its own layout.
            if (!CheckSymbolIndex(data, raw, symbolIndexCount == 1 && i > 0 && raws[i - 1].kind == MemberKind::SymbolIndex,
                                  headerOffsets, problem))
                notes.push_back(problem + " (symbol index ignored)");
            ++symbolIndexCount;
            break;
        case MemberKind::SymbolIndex64:
            if (!CheckSymbolIndex(data, raw, false, headerOffsets, problem))
                notes.push_back(problem + " (symbol index ignored)");
            break;
        case MemberKind::LongNames:
            if (longNames != nullptr) {
                Fail(problem, m.headerOffset, "//", "a second long-names table");
                notes.push_back(problem + " (ignored)");
                break;
            }
            longNames = &raw;
            break;
        case MemberKind::OtherSpecial:
            break;
        case MemberKind::LongNameRef:
            if (!ResolveLongName(data, longNames, m, problem))
                notes.push_back(problem + " (the member keeps that name)");
            members.push_back(m);
            break;
        case MemberKind::BsdName:
            if (!ResolveBsdName(data, m, problem)) {
                notes.push_back(problem + " (member skipped)");
                break;
            }
            if (m.name == "__.SYMDEF" || m.name == "__.SYMDEF SORTED" || m.name == "__.SYMDEF_64" || m.name == "__.SYMDEF_64 SORTED")
                break;   // the BSD symbol index
            members.push_back(m);
            break;
        case MemberKind::Object: {
            size_t slash = m.name.find('/');
            if (slash != std::string::npos)
                m.name.resize(slash);
            members.push_back(m);
            break;
        }
        }
    }
}

}  // namespace

bool IsArchive(const uint8_t* data, size_t size)
{
    return size >= 8 && (std::memcmp(data, kMagic, 8) == 0 || std::memcmp(data, kThinMagic, 8) == 0);
}

bool ReadArchive(const uint8_t* data, size_t size, std::vector<ArchiveMember>& members, std::vector<std::string>& notes,
                 std::string& error)
{
    members.clear();
    if (size < 8 || std::memcmp(data, kMagic, 8) != 0) {
        if (size >= 8 && std::memcmp(data, kThinMagic, 8) == 0)
            return Fail(error, 0, "", "thin archive: its members live in other files, which is not supported");
        return Fail(error, 0, "", "not an archive (no \"!<arch>\" signature)");
    }
    std::vector<RawMember> raws;
    if (!ReadMemberHeaders(data, size, raws, error))
        return false;
    ResolveMembers(data, raws, members, notes);
    return true;
}

}  // namespace flair
