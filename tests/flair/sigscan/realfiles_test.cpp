// The kit's real signatures beside the project (../shared/fixtures): every one is read, its
// scan tree built, and applied to a program without error.
#include "scantestsupport.h"

#include "files.h"

#include <algorithm>

namespace {

std::string SharedFixtures()
{
    const char* source = std::getenv("BRANTLE_SOURCE_DIR");
    std::filesystem::path dir = std::filesystem::path(source != nullptr ? source : ".") / ".." / "shared" / "fixtures";
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? dir.lexically_normal().string() : "";
}

TEST(SigscanRealFiles, EveryRealSignatureReadsAndScans)
{
    std::string root = SharedFixtures();
    if (root.empty()) {
        SHARED_FILES_MISSING("BRANTLE_SOURCE_DIR/../shared/fixtures");
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".sig")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 10u);

    // Code the signatures may or may not name: the real x86 C runtime's bytes make a program
    // with plenty of prologues, and random bytes walk the trees' variable edges.
    std::string code = scantest::ReadFile(root + "/flirt/libcmt-x86/libcmt.lib");
    scantest::Bytes noise = scantest::Body(11, 1 << 16);
    code.append(noise.begin(), noise.end());
    flair::Program program;
    flair::RawProgram(code.size(), 0x400000, flair::Machine::I386, false, program);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::string data, error;
        flair::SigFile file;
        ASSERT_TRUE(flair::ReadWholeFile(path, data, error)) << error;
        ASSERT_TRUE(flair::ParseSig(data, path, file, error)) << error;
        size_t modules = 0;
        for (const flair::SigLeaf& leaf : file.leaves)
            modules += leaf.modules.size();
        std::vector<flair::ScanSignature> sigs(1);
        flair::PrepareSignature(std::move(file), path, sigs[0]);
        ASSERT_EQ(sigs[0].modules.size(), modules);
        flair::ScanResult result;
        flair::ScanProgram(reinterpret_cast<const uint8_t*>(code.data()), program, sigs, result);
        EXPECT_EQ(result.bytesScanned, code.size());
        for (size_t i = 1; i < result.names.size(); ++i)
            ASSERT_LE(result.names[i - 1].address, result.names[i].address);
    }
}

}  // namespace
