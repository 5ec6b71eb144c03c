// Static libraries: the "ar" archive as Microsoft's librarian and GNU ar (mingw-w64, llvm-ar)
// write it.
//
//   "!<arch>\n", then members. Each member is a 60-byte header
//     Name[16] Date[12] UID[6] GID[6] Mode[8] Size[10] "`\n"
//   followed by Size bytes of data and one pad byte when Size is odd.
//
// Special members, all with names that start with "/":
//   "/"        symbol index. Microsoft libraries have two: the first linker member
//              (count and member offsets big-endian, then the names) and the second one
//              (little-endian member offsets, symbol count, 16-bit member indices, names).
//              GNU ar writes only the first form. "/SYM64/" is its 64-bit variant.
//   "//"       long member names. "/<decimal>" in a Name field is an offset into it; a name
//              there ends with NUL (Microsoft) or "/\n" (GNU).
//   others     "/<ECSYMBOLS>/" and the like: skipped.
// A GNU short name ends with "/"; a Microsoft one may too. BSD ar (Apple's libraries) writes
// "#1/<length>" instead: the name is the first <length> bytes of the member's data, padded with
// NULs so that the object after it starts 8-aligned; its symbol indexes "__.SYMDEF",
// "__.SYMDEF SORTED" and "__.SYMDEF_64" are skipped.
//
// Every header, size, table and name offset is checked against the bytes present; the member
// list returned can then be used without further checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flair {

struct ArchiveMember {
    std::string name;          // resolved through the long-names table
    uint64_t headerOffset = 0; // where its 60-byte header starts in the archive
    uint64_t dataOffset = 0;   // where its data starts
    uint64_t size = 0;         // data size
};

bool IsArchive(const uint8_t* data, size_t size);

// Lists the members that may hold objects (special members are checked, then left out).
// Only members that cannot be found (a header or size that does not fit) are an error: then it
// returns false with error = "[member "<name>": ]byte offset 0x...: what is wrong". A damaged
// symbol index or long name is noted in notes in the same form and reading goes on (an index is
// not needed; the member keeps its raw "/<offset>" name). The caller adds the file name.
bool ReadArchive(const uint8_t* data, size_t size, std::vector<ArchiveMember>& members, std::vector<std::string>& notes,
                 std::string& error);

}  // namespace flair
