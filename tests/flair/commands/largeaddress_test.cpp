// The shipped 32-bit tools are large-address-aware: on 64-bit Windows a big batch then gets
// 4 GiB of address space, not 2. Read from the files the win32 preset built (PE header:
// e_lfanew at 0x3C, then "PE\0\0", Machine, ..., Characteristics at +22).
#include "pcftestsupport.h"

#include <cstdlib>

namespace largeaddress_test {

namespace {

const uint16_t kLargeAddressAware = 0x0020;   // IMAGE_FILE_LARGE_ADDRESS_AWARE

struct PeHeader {
    bool valid = false;
    uint16_t machine = 0;
    uint16_t characteristics = 0;
};

PeHeader ReadPeHeader(const std::string& data)
{
    PeHeader header;
    const uint8_t* bytes = pcftest::Bytes(data);
    if (data.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z')
        return header;
    uint32_t pe = bytes[0x3C] | (bytes[0x3D] << 8) | (bytes[0x3E] << 16) | (uint32_t(bytes[0x3F]) << 24);
    if (pe > data.size() || data.size() - pe < 24 || data.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
        return header;
    header.valid = true;
    header.machine = static_cast<uint16_t>(bytes[pe + 4] | (bytes[pe + 5] << 8));
    header.characteristics = static_cast<uint16_t>(bytes[pe + 22] | (bytes[pe + 23] << 8));
    return header;
}

TEST(LargeAddressAwareTest, Win32ToolsHaveTheFlag)
{
    const char* source = std::getenv("BRANTLE_SOURCE_DIR");
    const std::string folder = std::string(source != nullptr ? source : ".") + "/build/win32/dist/flair68/bin/win/";
    const char* ci = std::getenv("CI");
    for (const char* tool : {"pcf.exe", "sigmake.exe", "sigdump.exe"}) {
        SCOPED_TRACE(tool);
        std::string data;
        if (!pcftest::ReadBytes(folder + tool, data)) {
            if (ci != nullptr && std::string(ci) == "true")
                FAIL() << folder << tool << " is missing: build the win32 preset before the tests";
            GTEST_SKIP() << folder << tool << " is not built (cmake --build --preset win32)";
        }
        PeHeader header = ReadPeHeader(data);
        ASSERT_TRUE(header.valid) << "no PE header";
        EXPECT_EQ(header.machine, 0x014C);
        EXPECT_NE(header.characteristics & kLargeAddressAware, 0) << std::hex << header.characteristics;
    }
}

}  // namespace

}  // namespace largeaddress_test
