// CRC16 and the variable-length integers of signature files.
#include "flirt/crc16.h"
#include "flirt/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace encoding_test {

namespace {

// Takes ints so a byte table can be written as plain literals. Each value is narrowed to uint8_t,
// so only values 0..255 keep their value.
std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    return std::vector<uint8_t>(values.begin(), values.end());
}

TEST(Crc16, KnownVectors)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint16_t expected;   // as a .pat prints it
    };
    const std::string digits = "123456789";
    // The empty case fixes the starting value: no bytes give 0x0000, while a lone 0xFF gives
    // 0x00FF.
    const std::vector<Case> cases = {
        {"ASCII 123456789", std::vector<uint8_t>(digits.begin(), digits.end()), 0x6E90},
        {"empty", {}, 0x0000},
        {"one zero byte", Bytes({0x00}), 0x78F0},
        {"one FF byte", Bytes({0xFF}), 0x00FF},
        // Offsets 32..63 of __EH_prolog3_catch_align; its real pattern line says "20 6562".
        {"real CRC block", Bytes({0x43, 0xF8, 0x50, 0x8B, 0x43, 0xFC, 0x8B, 0x4B, 0xF4, 0x89, 0x6C, 0x24, 0x0C, 0x8D, 0x6C, 0x24,
                                  0x0C, 0xC7, 0x44, 0x24, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x51, 0x53, 0x2B, 0xE0, 0x56, 0x57, 0xA1}),
         0x6562},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flair::Crc16(c.data.data(), c.data.size()), c.expected) << c.what;
}

// The table shows the layout. Below 0x80 both forms use one byte. Up to 0x3FFF they use two
// big-endian bytes with 0x8000 set, so 0x80 becomes 80 80. Past that, the long form uses four
// bytes with 0xC0000000 set (0x4000 becomes C0 00 40 00) up to 0x1FFFFFFF, then 0xFF followed by
// four big-endian bytes. The short form keeps two bytes with 0x8000 set up to 0x7FFF, so 0x4000
// becomes C0 00.
struct VarintCase {
    uint32_t value;
    std::vector<uint8_t> longForm;
    std::vector<uint8_t> shortForm;   // empty: beyond the short form's range
};

// Boundaries of both forms, byte for byte as the real signature tool writes them.
const std::vector<VarintCase> kVarintCases = {
    {0x00, Bytes({0x00}), Bytes({0x00})},
    {0x7F, Bytes({0x7F}), Bytes({0x7F})},
    {0x80, Bytes({0x80, 0x80}), Bytes({0x80, 0x80})},
    {0x3FFF, Bytes({0xBF, 0xFF}), Bytes({0xBF, 0xFF})},
    {0x4000, Bytes({0xC0, 0x00, 0x40, 0x00}), Bytes({0xC0, 0x00})},
    {0x7FFF, Bytes({0xC0, 0x00, 0x7F, 0xFF}), Bytes({0xFF, 0xFF})},
    {0x1FFFFFFF, Bytes({0xDF, 0xFF, 0xFF, 0xFF}), {}},
    {0x20000000, Bytes({0xFF, 0x20, 0x00, 0x00, 0x00}), {}},
    {0xFFFFFFFF, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), {}},
};

// AppendLong and AppendShort write into a std::string, so the expected bytes become a string of
// the same chars for the comparison.
std::string AsString(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(Varint, WritesAndReadsBoundaryValues)
{
    for (const VarintCase& c : kVarintCases) {
        std::string written;
        flair::AppendLong(written, c.value);
        EXPECT_EQ(written, AsString(c.longForm)) << std::hex << "long form of 0x" << c.value;
        flair::ByteReader r{c.longForm.data(), c.longForm.size()};
        uint32_t read = 0;
        EXPECT_TRUE(r.ReadLong(read));
        EXPECT_EQ(read, c.value);
        // AtEnd shows that ReadLong took exactly as many bytes as the form has. A four-byte value
        // read as two would leave bytes behind.
        EXPECT_TRUE(r.AtEnd()) << std::hex << "0x" << c.value;

        // Values above 0x7FFF have no short form, so only the long form is checked for them.
        if (c.shortForm.empty())
            continue;
        written.clear();
        flair::AppendShort(written, c.value);
        EXPECT_EQ(written, AsString(c.shortForm)) << std::hex << "short form of 0x" << c.value;
        flair::ByteReader s{c.shortForm.data(), c.shortForm.size()};
        EXPECT_TRUE(s.ReadShort(read));
        EXPECT_EQ(read, c.value);
        EXPECT_TRUE(s.AtEnd());
    }
}

TEST(Varint, LongFormRoundTripsRandomValues)
{
    // A fixed seed gives the same 20000 values on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int i = 0; i < 20000; ++i) {
        // Spread the values over every width, not just the large ones.
        uint32_t value = random() >> (random() % 32);
        std::string written;
        flair::AppendLong(written, value);
        flair::ByteReader r{reinterpret_cast<const uint8_t*>(written.data()), written.size()};
        uint32_t read = 0;
        ASSERT_TRUE(r.ReadLong(read));
        ASSERT_EQ(read, value);
        ASSERT_TRUE(r.AtEnd());
    }
}

// The leading byte 0xE5 is read like 0xFF: its low bits are dropped, and the next four bytes give
// the value in big-endian order.
TEST(Varint, FourByteFormAcceptsAnyLeadingByteFrom0xE0)
{
    const std::vector<uint8_t> bytes = Bytes({0xE5, 0x12, 0x34, 0x56, 0x78});
    flair::ByteReader r{bytes.data(), bytes.size()};
    uint32_t value = 0;
    EXPECT_TRUE(r.ReadLong(value));
    EXPECT_EQ(value, 0x12345678u);
}

TEST(Varint, CutShortValuesFailWithTheirOffset)
{
    // Each input stops one byte before its form ends: nothing at all, the first of two bytes,
    // three of four, and four of five.
    const std::vector<std::vector<uint8_t>> cut = {
        Bytes({}), Bytes({0x80}), Bytes({0xC0, 0x00, 0x40}), Bytes({0xFF, 0x20, 0x00, 0x00}),
    };
    for (const std::vector<uint8_t>& bytes : cut) {
        flair::ByteReader r{bytes.data(), bytes.size()};
        uint32_t value = 0;
        EXPECT_FALSE(r.ReadLong(value)) << bytes.size() << " bytes";
        EXPECT_NE(r.error.find("unexpected end"), std::string::npos) << r.error;
    }
    // 0x85 opens a two-byte short form whose second byte is missing. The message starts with
    // "offset 1:", the place where that byte should be.
    const std::vector<uint8_t> shortCut = Bytes({0x85});
    flair::ByteReader s{shortCut.data(), shortCut.size()};
    uint32_t value = 0;
    EXPECT_FALSE(s.ReadShort(value));
    EXPECT_EQ(s.error.rfind("offset 1:", 0), 0u) << s.error;
}

}  // namespace

}  // namespace encoding_test
