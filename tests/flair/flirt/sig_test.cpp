// The signature-file reader and writer, and its readable dump.
#include "flirt/sig.h"
#include "flirt/sigtext.h"
#include "sigtestsupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sig_test {

namespace {

void ExpectEverySignatureWritesBackByteForByte(const std::string& dir)
{
    std::vector<std::string> files = sigtest::FilesBelow(dir, ".sig");
    ASSERT_FALSE(files.empty()) << dir;
    for (const std::string& path : files) {
        std::string data = sigtest::ReadFile(path);
        flair::SigFile sig;
        std::string error, written;
        ASSERT_TRUE(flair::ParseSig(data, path, sig, error)) << error;
        // The writer refuses a file with no leaves, so every fixture must have at least one.
        EXPECT_FALSE(sig.leaves.empty()) << path;
        ASSERT_TRUE(flair::FormatSig(sig, written, error)) << path << ": " << error;
        // same counts the matching leading bytes, so the message gives the first offset that
        // differs. When one text is a prefix of the other, it is the shorter text's length.
        size_t same = 0;
        while (same < written.size() && same < data.size() && written[same] == data[same])
            ++same;
        EXPECT_TRUE(written == data) << path << ": first difference at offset " << same;
    }
}

// Read for where names go only, a signature keeps all but the texts: the names "?" stay, the
// others are empty, and no reference is kept.
void ExpectEverySignatureReadsToTheSameShape(const std::string& dir)
{
    std::vector<std::string> files = sigtest::FilesBelow(dir, ".sig");
    ASSERT_FALSE(files.empty()) << dir;
    size_t unnamed = 0, refs = 0;
    for (const std::string& path : files) {
        const std::string data = sigtest::ReadFile(path);
        flair::SigFile all, shape;
        std::string error;
        ASSERT_TRUE(flair::ParseSig(data, path, all, error)) << error;
        // In NamesShape mode, every field but the texts must match a full read. The expected
        // module is built from the full read: references are cleared, and names other than "?" are
        // emptied.
        ASSERT_TRUE(flair::ParseSig(data, path, shape, error, flair::SigTexts::NamesShape)) << error;
        EXPECT_EQ(shape.libraryName, all.libraryName) << path;
        ASSERT_EQ(shape.leaves.size(), all.leaves.size()) << path;
        for (size_t l = 0; l < all.leaves.size(); ++l) {
            const flair::SigLeaf& a = all.leaves[l];
            const flair::SigLeaf& s = shape.leaves[l];
            ASSERT_TRUE(s.pattern == a.pattern && s.variable == a.variable) << path << " leaf " << l;
            ASSERT_EQ(s.modules.size(), a.modules.size()) << path << " leaf " << l;
            for (size_t m = 0; m < a.modules.size(); ++m) {
                flair::SigModule expected = a.modules[m];
                refs += expected.refs.size();
                expected.refs.clear();
                for (flair::SigName& n : expected.names) {
                    unnamed += n.name == "?" ? 1 : 0;
                    n.name = n.name == "?" ? "?" : "";
                }
                ASSERT_TRUE(s.modules[m] == expected) << path << " leaf " << l << " module " << m;
            }
        }
    }
    // The directory must hold at least one "?" name or reference, so the comparison tests more
    // than plain names.
    EXPECT_GT(unnamed + refs, 0u) << dir << ": no name or reference to leave out";
}

TEST(SigFile, EveryRealSignatureReadsToItsEndAndWritesBackByteForByte)
{
    SIGTEST_REQUIRE_FIXTURES(dir);
    ExpectEverySignatureWritesBackByteForByte(dir);
}

TEST(SigFile, EveryRealSignatureReadForWhereNamesGoKeepsAllButTheTexts)
{
    SIGTEST_REQUIRE_FIXTURES(dir);
    ExpectEverySignatureReadsToTheSameShape(dir);
    SIGTEST_REQUIRE_CORPUS(dirs);
    for (const std::string& corpus : dirs)
        ExpectEverySignatureReadsToTheSameShape(corpus);
}

// Versions 9 and 10, with referenced names of 0x80 bytes and more.
TEST(SigFile, EveryCorpusSignatureReadsToItsEndAndWritesBackByteForByte)
{
    SIGTEST_REQUIRE_CORPUS(dirs);
    for (const std::string& dir : dirs)
        ExpectEverySignatureWritesBackByteForByte(dir);
}

// The smallest real signature: header fields as documented for it, then one edge of 6 fixed
// bytes (the trailing variable bytes are not stored) and a leaf with one module.
const std::string kBoostName = "?clone_current_exception_non_intrusive@exception_detail@boost@@YAHAEAPEBVclone_base@12@@Z";
const std::string kBoostLibrary = "Boost.Exception 1.70 x64 (MSVC 14, /MT)";

std::string BoostSignatureBytes()
{
    // The header is 22 + 12 + 1 + 10 = 0x2D bytes, with the library name's length as a single byte
    // at 0x22. The name starts at 0x2D, the offset the later tests use for the body and the tree.
    std::string header("IDASGN\x0A\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00", 22);
    header += std::string(12, '\0');
    header += static_cast<char>(kBoostLibrary.size());
    header += std::string("\x00\x00\x01\x00\x00\x00\x20\x00\x00\x00", 10);
    std::string tree("\x01\x06\x00\xB8\x03\x00\x00\x00\xC3\x00\x00\x00\x00\x06\x00", 15);
    return header + kBoostLibrary + tree + kBoostName + std::string(1, '\0');
}

flair::SigFile BoostSignature()
{
    flair::SigFile sig;
    sig.libraryName = kBoostLibrary;
    flair::SigLeaf leaf;
    const uint8_t code[] = {0xB8, 0x03, 0x00, 0x00, 0x00, 0xC3};
    for (size_t i = 0; i < 32; ++i) {
        // Bytes 6..31 are variable and hold 0 in the pattern, as the writer expects of variable
        // bytes.
        leaf.variable[i] = i >= 6;
        leaf.pattern[i] = i < 6 ? code[i] : 0;
    }
    flair::SigModule m;
    m.length = 6;
    m.names.push_back({0, 0, kBoostName});
    leaf.modules.push_back(m);
    sig.leaves.push_back(leaf);
    return sig;
}

TEST(SigFile, WritesTheDocumentedLayout)
{
    std::string written, error;
    ASSERT_TRUE(flair::FormatSig(BoostSignature(), written, error)) << error;
    // The SigFile sets neither version nor file formats. The bytes written and read back show
    // version 10 and formats 0xFFFFFFFF.
    EXPECT_EQ(written, BoostSignatureBytes());

    flair::SigFile read;
    ASSERT_TRUE(flair::ParseSig(written, "boost.sig", read, error)) << error;
    EXPECT_EQ(read.version, 10);
    EXPECT_EQ(read.fileFormats, 0xFFFFFFFFu);
    EXPECT_EQ(read.libraryName, kBoostLibrary);
    ASSERT_EQ(read.leaves.size(), 1u);
    EXPECT_EQ(read.leaves[0].pattern, BoostSignature().leaves[0].pattern);
    EXPECT_EQ(read.leaves[0].variable, BoostSignature().leaves[0].variable);
    EXPECT_EQ(read.leaves[0].modules, BoostSignature().leaves[0].modules);
}

// A referenced name's length is one byte up to 0xFF, as the real tool writes it; a zero byte
// marks a long name (0x100 bytes and more) whose length follows in long form. Found by fuzzing:
// an empty name must take the long form too, or the reader takes the next bytes for its length.
TEST(SigFile, ReferencedNamesOfEveryLengthRoundTrip)
{
    struct Case {
        size_t length;
        std::string lengthBytes;   // as written before the name
    };
    // Lengths 1..0xFF take one byte. Length 0, and lengths from 0x100 up, take a zero byte and
    // then the length in long form. 0x100 gives 81 00, and 300 = 0x12C gives 81 2C.
    const std::vector<Case> cases = {
        {0, std::string("\x00\x00", 2)},     {1, "\x01"},     {0x7F, "\x7F"},
        {0x80, "\x80"},                       {0x8F, "\x8F"},  {0xFF, "\xFF"},
        {0x100, std::string("\x00\x81\x00", 3)}, {300, std::string("\x00\x81\x2C", 3)},
    };
    for (const Case& c : cases) {
        flair::SigFile sig = BoostSignature();
        const std::string name(c.length, 'r');
        sig.leaves[0].modules[0].refs.push_back({0x10, name});
        // A copy of the module named "second" follows the reference. If the length were read
        // wrong, its bytes would be taken as part of the name.
        sig.leaves[0].modules.push_back(sig.leaves[0].modules[0]);
        sig.leaves[0].modules[1].names[0].name = "second";
        std::string written, error;
        ASSERT_TRUE(flair::FormatSig(sig, written, error)) << error;
        // Reference offset 0x10, then the length, then the name; the first module's comes first.
        std::string expected = std::string(1, '\x10') + c.lengthBytes + name + std::string("\x06\x00second", 8);
        EXPECT_NE(written.find(expected), std::string::npos) << "name length " << c.length;
        flair::SigFile read;
        ASSERT_TRUE(flair::ParseSig(written, "refs.sig", read, error)) << "name length " << c.length << ": " << error;
        ASSERT_EQ(read.leaves.size(), 1u);
        EXPECT_EQ(read.leaves[0].modules, sig.leaves[0].modules) << "name length " << c.length;
    }
}

TEST(SigFile, CompressedBodyRoundTrips)
{
    SIGTEST_REQUIRE_FIXTURES(dir);
    std::string path = dir + "/lua50/lua50.sig";
    flair::SigFile plain;
    std::string error, packed;
    ASSERT_TRUE(flair::ParseSig(sigtest::ReadFile(path), path, plain, error)) << error;
    flair::SigFile zipped = plain;
    // The leaves are the same as in the plain read; only the compressed flag is added to the
    // features.
    zipped.features |= flair::kFeatureCompressed;
    ASSERT_TRUE(flair::FormatSig(zipped, packed, error)) << error;

    // The body after the 0x2D-byte header and the name is a zlib stream (header byte 0x78).
    size_t bodyStart = 0x2D + plain.libraryName.size();
    ASSERT_GT(packed.size(), bodyStart);
    EXPECT_EQ(static_cast<uint8_t>(packed[bodyStart]), 0x78);
    // The compressed file must also be smaller than the plain one.
    EXPECT_LT(packed.size(), sigtest::ReadFile(path).size());

    flair::SigFile read;
    ASSERT_TRUE(flair::ParseSig(packed, "packed.sig", read, error)) << error;
    // Features read back as exactly the compressed flag, so the plain file had no other feature
    // set.
    EXPECT_EQ(read.features, flair::kFeatureCompressed);
    ASSERT_EQ(read.leaves.size(), plain.leaves.size());
    for (size_t i = 0; i < read.leaves.size(); ++i) {
        EXPECT_EQ(read.leaves[i].pattern, plain.leaves[i].pattern) << "leaf " << i;
        EXPECT_EQ(read.leaves[i].modules, plain.leaves[i].modules) << "leaf " << i;
    }
}

std::string RawDeflate(const std::string& data)
{
    // windowBits -15 makes zlib write raw deflate with no zlib header or checksum. deflateBound
    // sizes the output so that a single Z_FINISH call completes the stream.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(SigFile, ReadsOlderVersions)
{
    // Version 8: header without the third ctype CRC (name at 0x2B), short-form lengths, a tail
    // count. Module length 0x4000 is "C0 00" in short form (it would be 4 bytes in long form).
    std::string v8("IDASGN\x08\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00", 22);
    v8 += std::string(12, '\0');
    v8 += std::string("\x01\x00\x00\x01\x00\x00\x00\x20\x00", 9);
    v8 += "L";
    v8 += std::string("\x01\x01\x00\xC3"                  // root: 1 child, edge of 1 fixed byte C3
                      "\x00"                              // leaf
                      "\x00\x00\x00"                      // CRC length 0, CRC 0
                      "\xC0\x00"                          // module length 0x4000 (short form)
                      "\x00" "f" "\x02"                   // name "f" at 0; tail follows
                      "\x01" "\x05" "\x90",               // 1 tail byte: offset 5, value 90
                      16);
    flair::SigFile sig;
    std::string error;
    ASSERT_TRUE(flair::ParseSig(v8, "v8.sig", sig, error)) << error;
    EXPECT_EQ(sig.version, 8);
    EXPECT_EQ(sig.libraryName, "L");
    ASSERT_EQ(sig.leaves.size(), 1u);
    ASSERT_EQ(sig.leaves[0].modules.size(), 1u);
    const flair::SigModule& m = sig.leaves[0].modules[0];
    // The length comes from the two short-form bytes C0 00. In version 10 the long form would need
    // four bytes.
    EXPECT_EQ(m.length, 0x4000u);
    ASSERT_EQ(m.names.size(), 1u);
    EXPECT_EQ(m.names[0].name, "f");
    ASSERT_EQ(m.tail.size(), 1u);
    EXPECT_EQ(m.tail[0].offset, 5u);
    EXPECT_EQ(m.tail[0].value, 0x90);

    // Version 6, compressed: header up to the leaf count (name at 0x29), raw deflate without
    // zlib header. The body of the boost file reads the same in every version.
    std::string boost = BoostSignatureBytes();
    std::string body = boost.substr(0x2D + kBoostLibrary.size());
    // The first 0x29 bytes of the version 10 header are kept. The version byte at 6 becomes 6, and
    // the feature byte at 0x10 becomes the compressed flag. The name and the deflated body follow
    // directly.
    std::string v6 = boost.substr(0, 0x29);
    v6[6] = 6;
    v6[0x10] = static_cast<char>(flair::kFeatureCompressed);
    v6 += kBoostLibrary + RawDeflate(body);
    flair::SigFile old;
    ASSERT_TRUE(flair::ParseSig(v6, "v6.sig", old, error)) << error;
    ASSERT_EQ(old.leaves.size(), 1u);
    EXPECT_EQ(old.leaves[0].modules, BoostSignature().leaves[0].modules);
}

TEST(SigFile, DamagedFilesGiveAnErrorNamingTheFile)
{
    const std::string good = BoostSignatureBytes();
    // Each case copies the good file and overwrites the bytes at one offset.
    auto patched = [&](size_t offset, const std::string& bytes) {
        std::string data = good;
        data.replace(offset, bytes.size(), bytes);
        return data;
    };
    // The tree starts right after the library name, and its second byte is the first edge's
    // length.
    const size_t tree = 0x2D + kBoostLibrary.size();
    struct Case {
        const char* what;
        std::string data;
        std::string expected;   // part of the error text
    };
    // Offsets used: 0 magic, 6 version, 0x25 leaf count, 0x29 pattern length, and tree + 1 the
    // first edge length. In the last case the feature byte at 0x10 is changed so the reader takes
    // the plain tree as compressed and refuses it.
    const std::vector<Case> cases = {
        {"wrong magic", patched(0, "IDASIG"), "offset 0: not a signature file"},
        {"version 4", patched(6, std::string(1, '\x04')), "version 4 is not supported"},
        {"version 11", patched(6, std::string(1, '\x0B')), "version 11 is not supported"},
        {"pattern length 64", patched(0x29, std::string(1, '\x40')), "pattern length 64 is not supported"},
        {"leaf count off by one", patched(0x25, std::string(1, '\x02')), "the header counts 2 leaves, the tree has 1"},
        {"byte after the tree", good + "x", "1 bytes follow the tree"},
        {"edge past 32 bytes", patched(tree + 1, std::string(1, '\x21')), "edge of 33 bytes at pattern depth 0"},
        {"edge of no bytes", patched(tree + 1, std::string(1, '\x00')), "edge of 0 bytes"},
        {"root without children", good.substr(0, tree) + std::string("\x00\x00\x00\x00\x01\x00\x61\x00", 8),
         "the tree has no children at its root"},
        {"compressed body that is not zlib", patched(0x10, std::string(1, '\x10')), "the compressed body is damaged"},
    };
    for (const Case& c : cases) {
        flair::SigFile sig;
        std::string error;
        EXPECT_FALSE(flair::ParseSig(c.data, "bad.sig", sig, error)) << c.what;
        EXPECT_EQ(error.rfind("bad.sig: ", 0), 0u) << c.what << ": " << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
        // A refused file leaves no leaves in the SigFile.
        EXPECT_TRUE(sig.leaves.empty()) << c.what;
    }
}

// Cut short anywhere, a file is refused, with the same error whether its texts are kept or not.
TEST(SigFile, EveryCutShortRealFileIsRefused)
{
    auto expectEveryCutRefused = [](const std::string& name, const std::string& data) {
        ASSERT_FALSE(data.empty()) << name;
        // Every prefix from empty up to one byte short is refused. The message must be the same in
        // NamesShape mode, which has to step over the texts by their lengths.
        for (size_t size = 0; size < data.size(); ++size) {
            flair::SigFile sig, shape;
            std::string error, shapeError;
            EXPECT_FALSE(flair::ParseSig(data.substr(0, size), "cut.sig", sig, error)) << name << " cut at " << size;
            EXPECT_EQ(error.rfind("cut.sig: ", 0), 0u) << error;
            EXPECT_FALSE(flair::ParseSig(data.substr(0, size), "cut.sig", shape, shapeError,
                                         flair::SigTexts::NamesShape));
            EXPECT_EQ(shapeError, error) << name << " cut at " << size;
        }
    };
    // Referenced names in every length form, with a name after them.
    flair::SigFile refs = BoostSignature();
    // Lengths 0, 5, 0x90 and 0x120 cover the zero marker for an empty name, a one-byte length
    // below and above 0x80, and the long form. A second module follows them.
    for (size_t length : {size_t(0), size_t(5), size_t(0x90), size_t(0x120)})
        refs.leaves[0].modules[0].refs.push_back({static_cast<uint32_t>(0x10 + length), std::string(length, 'r')});
    refs.leaves[0].modules.push_back(refs.leaves[0].modules[0]);
    refs.leaves[0].modules[1].names[0].name = "second";
    std::string written, error;
    ASSERT_TRUE(flair::FormatSig(refs, written, error)) << error;
    expectEveryCutRefused("references", written);
    SIGTEST_REQUIRE_FIXTURES(dir);
    for (const char* name : {"/pairs/__EH_prolog3.sig", "/pairs/d3dxof61.sig", "/pairs/dinput8.sig"})
        expectEveryCutRefused(name, sigtest::ReadFile(dir + name));
}

TEST(SigFile, WriterRefusesWhatItCannotEncode)
{
    struct Case {
        const char* what;
        flair::SigFile sig;
    };
    // Each case breaks one rule the writer keeps.
    std::vector<Case> cases;
    cases.push_back({"no leaves", flair::SigFile()});
    cases.push_back({"version 8", BoostSignature()});
    cases.back().sig.version = 8;
    cases.push_back({"name with a control byte", BoostSignature()});
    cases.back().sig.leaves[0].modules[0].names[0].name = "a\x01";
    cases.push_back({"module without a name", BoostSignature()});
    cases.back().sig.leaves[0].modules[0].names.clear();
    cases.push_back({"leaves out of order", BoostSignature()});
    cases.back().sig.leaves.push_back(cases.back().sig.leaves[0]);
    // The second leaf's pattern starts with 0x10, below the first leaf's 0xB8, so the leaves are
    // out of order.
    cases.back().sig.leaves[1].pattern[0] = 0x10;
    cases.push_back({"library name of 256 bytes", BoostSignature()});
    // The library name's length is a single header byte, so 256 bytes do not fit.
    cases.back().sig.libraryName.assign(256, 'n');
    for (const Case& c : cases) {
        std::string out, error;
        EXPECT_FALSE(flair::FormatSig(c.sig, out, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(SigDump, PrintsOneLinePerModuleAndASummary)
{
    flair::SigFile sig = BoostSignature();
    flair::SigModule second;
    second.crcLength = 2;
    second.crc = 0xBEEF;
    second.length = 0x40;
    // In the dump, kNameLocal prints '@' and kNameCollision prints '!'. Other flag values print in
    // braces, as "{01}". Offset 0x8000 prints with 8 digits.
    second.names = {{0, flair::kNameLocal, "_a"}, {0x10, flair::kNameCollision, "?"}, {0x8000, 0x01, "_b"}};
    second.tail = {{3, 0x8B}};
    second.refs = {{0x22, "_target"}};
    sig.leaves[0].modules.push_back(second);

    // With false, the dump gives the summary, a blank line, and one line per module in .pat style.
    std::string text = flair::DumpSig(sig, "boost.sig", false);
    const std::string pattern = "B803000000C3" + std::string(52, '.');
    EXPECT_NE(text.find("library: " + kBoostLibrary + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("modules: 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\n" + pattern + " 00 0000 0006 :0000 " + kBoostName + "\n"), std::string::npos) << text;
    // Tail byte 3 after a 2-byte CRC block sits at module offset 32 + 2 + 3 = 0x25.
    EXPECT_NE(text.find(pattern + " 02 BEEF 0040 :0000@ _a :0010! ? :00008000{01} _b (0025: 8B) ^0022 _target\n"),
              std::string::npos)
        << text;
    // With true, only the library line and the module count are printed.
    EXPECT_EQ(flair::DumpSig(sig, "boost.sig", true), "library: " + kBoostLibrary + "\nmodules: 2\n");
}

}  // namespace

}  // namespace sig_test
