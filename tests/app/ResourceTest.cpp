// The resources of the built Brantle.exe, read from the file itself: which resources exist,
// in which language, and the dialog template field by field.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ProgramPath.h"
#include "resource.h"

namespace {

// Dialog and icons are looked up in PRC Chinese and the manifest in US English. Load and Languages
// are always called with one of these two values.
const WORD kChinesePrc = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);  // 2052
const WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);           // 1033

// Resource ids as numbers; a named resource would be a fault, kept as -1.
int IdOf(LPCSTR name)
{
    // IS_INTRESOURCE holds when only the low 16 bits of the pointer are set; the pointer value
    // itself is then the id, so MAKEINTRESOURCEA(101) gives back 101.
    return IS_INTRESOURCE(name) ? static_cast<int>(reinterpret_cast<ULONG_PTR>(name)) : -1;
}

// Each enumeration callback appends to the vector passed through param and returns TRUE, so the
// enumeration goes on over every entry.
BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR param)
{
    reinterpret_cast<std::vector<WORD>*>(param)->push_back(language);
    return TRUE;
}

BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR param)
{
    reinterpret_cast<std::vector<int>*>(param)->push_back(IdOf(name));
    return TRUE;
}

BOOL CALLBACK CollectType(HMODULE, LPSTR type, LONG_PTR param)
{
    reinterpret_cast<std::vector<int>*>(param)->push_back(IdOf(type));
    return TRUE;
}

class ProgramResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        // LOAD_LIBRARY_AS_DATAFILE maps the executable for reading its resources only; none of its
        // code runs.
        module = LoadLibraryExA(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        // An ASSERT in SetUp keeps the test body from running with a null module.
        ASSERT_NE(module, nullptr) << "cannot load " << ProgramPath();
    }
    void TearDown() override
    {
        if (module)
            FreeLibrary(module);
    }

    // The bytes of a resource in exactly that language, empty when it is absent.
    std::vector<BYTE> Load(LPCSTR type, int id, WORD language) const
    {
        HRSRC found = FindResourceExA(module, type, MAKEINTRESOURCEA(id), language);
        if (!found)
            return {};
        // The bytes are copied into the vector because the mapping they point into is released in
        // TearDown.
        const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
        return std::vector<BYTE>(data, data + SizeofResource(module, found));
    }

    // Types are enumerated first, then the names under each type. operator[] creates each key even
    // when no names are found, and std::map keeps the keys sorted, which the type-list check
    // relies on.
    std::map<int, std::vector<int>> NamesByType() const
    {
        std::vector<int> types;
        EnumResourceTypesA(module, CollectType, reinterpret_cast<LONG_PTR>(&types));
        std::map<int, std::vector<int>> names;
        for (int type : types)
            EnumResourceNamesA(module, MAKEINTRESOURCEA(type), CollectName, reinterpret_cast<LONG_PTR>(&names[type]));
        return names;
    }

    // Every language under which this one type and id pair is stored, in the order the enumeration
    // reports them.
    std::vector<WORD> Languages(int type, int id) const
    {
        std::vector<WORD> languages;
        EnumResourceLanguagesA(module, MAKEINTRESOURCEA(type), MAKEINTRESOURCEA(id), CollectLanguage,
                               reinterpret_cast<LONG_PTR>(&languages));
        return languages;
    }

    HMODULE module = nullptr;
};

// Reads a DLGTEMPLATEEX; any read past the end fails the test instead of reading on.
class TemplateReader {
public:
    // Only a reference is kept, so the byte vector must outlive the reader.
    explicit TemplateReader(const std::vector<BYTE>& bytes) : bytes_(bytes) {}

    WORD Word()
    {
        const BYTE* p = Take(2);
        // Little-endian: the bytes 0x01 0x00 read as 1, and 0xFF 0xFF as 0xFFFF.
        return static_cast<WORD>(p[0] | p[1] << 8);
    }
    DWORD Dword()
    {
        // The low word is read in its own statement because the operands of | are unsequenced. Two
        // Word() calls in one expression could run in either order.
        DWORD low = Word();
        return low | static_cast<DWORD>(Word()) << 16;
    }
    // Reinterprets the 16 bits as signed, so 0xFFFF becomes -1, as dialog coordinates need.
    short Short() { return static_cast<short>(Word()); }
    BYTE Byte() { return Take(1)[0]; }

    // sz_Or_Ord: 0 is empty, 0xFFFF is followed by an ordinal, else a UTF-16 string.
    std::wstring NameOrOrdinal(WORD* ordinal)
    {
        *ordinal = 0;
        // In the string case the word already read is the first character, so the loop below
        // starts from it instead of skipping it.
        WORD first = Word();
        if (first == 0xFFFF) {
            *ordinal = Word();
            return std::wstring();
        }
        std::wstring text;
        // After an overrun Take yields zeros, so the loop ends at the end of the data instead of
        // running on.
        for (WORD c = first; c != 0; c = Word())
            text += static_cast<wchar_t>(c);
        return text;
    }
    std::wstring String()
    {
        std::wstring text;
        for (WORD c = Word(); c != 0; c = Word())
            text += static_cast<wchar_t>(c);
        return text;
    }
    // Rounds up to a multiple of 4: offset 37 becomes 40, and 40 stays 40.
    void AlignToDword() { offset_ = (offset_ + 3) & ~size_t(3); }
    bool Overran() const { return overran_; }
    // min guards the case where AlignToDword has moved the offset past the end without a read
    // noticing.
    size_t Remaining() const { return overran_ ? 0 : bytes_.size() - std::min(offset_, bytes_.size()); }

private:
    const BYTE* Take(size_t n)
    {
        // Four zero bytes cover every request made here (1 or 2 bytes); a zero word ends any
        // string loop.
        static const BYTE zeros[4] = {};
        // Once set, overran_ stays set, so no later read can return data from after a failed one.
        if (overran_ || offset_ + n > bytes_.size()) {
            overran_ = true;
            return zeros;
        }
        const BYTE* p = &bytes_[offset_];
        offset_ += n;
        return p;
    }
    const std::vector<BYTE>& bytes_;
    size_t offset_ = 0;
    bool overran_ = false;
};

TEST_F(ProgramResources, HoldsExactlyDialogIconAndManifest)
{
    std::map<int, std::vector<int>> names = NamesByType();
    std::vector<int> types;
    for (const auto& entry : names)
        types.push_back(entry.first);
    EXPECT_EQ(types, (std::vector<int>{3 /* RT_ICON */, 5 /* RT_DIALOG */, 14 /* RT_GROUP_ICON */, 24 /* RT_MANIFEST */}));
    EXPECT_EQ(names[5], std::vector<int>{IDD_MAIN});
    EXPECT_EQ(names[14], std::vector<int>{IDI_MAIN});
    EXPECT_EQ(names[24], std::vector<int>{1});
    // The image id is not fixed by the header; the one found here becomes the icon-image case
    // below.
    EXPECT_EQ(names[3].size(), 1u) << "the icon group holds one image";

    // Each in one language only: a second copy in another language would be picked up on
    // some systems instead of ours.
    const struct {
        const char* name;
        int type, id;
        WORD language;
    } cases[] = {
        {"dialog", 5, IDD_MAIN, kChinesePrc},
        {"icon group", 14, IDI_MAIN, kChinesePrc},
        {"icon image", 3, names[3].empty() ? 0 : names[3][0], kChinesePrc},
        {"manifest", 24, 1, kEnglishUs},
    };
    // Each language list must hold exactly one entry, so a duplicate copy in any language also
    // fails.
    for (const auto& c : cases)
        EXPECT_EQ(Languages(c.type, c.id), std::vector<WORD>{c.language}) << c.name;
}

TEST_F(ProgramResources, IconIsOne32By32ImageOf32Bits)
{
    std::vector<BYTE> group = Load(RT_GROUP_ICON, IDI_MAIN, kChinesePrc);
    // GRPICONDIR: reserved, type 1, count; then 14-byte entries.
    ASSERT_EQ(group.size(), 6u + 14u);
    // The GRPICONDIR words are little-endian: bytes 2-3 hold the type and bytes 4-5 the image
    // count.
    EXPECT_EQ(group[2] | group[3] << 8, 1) << "type: icon";
    EXPECT_EQ(group[4] | group[5] << 8, 1) << "one image";
    const BYTE* entry = &group[6];
    EXPECT_EQ(entry[0], 32) << "width";
    EXPECT_EQ(entry[1], 32) << "height";
    // Entry layout: width, height, colours, reserved, planes (bytes 4-5), bit count (6-7), size
    // (8-11), resource id (12-13).
    EXPECT_EQ(entry[6] | entry[7] << 8, 32) << "bits per pixel";
    int imageId = entry[12] | entry[13] << 8;

    std::vector<BYTE> image = Load(RT_ICON, imageId, kChinesePrc);
    ASSERT_GE(image.size(), 40u);
    BITMAPINFOHEADER header;
    std::memcpy(&header, image.data(), sizeof header);
    EXPECT_EQ(header.biWidth, 32);
    // An icon DIB's height counts the colour image and the AND mask together.
    EXPECT_EQ(header.biHeight, 64) << "32 rows of colour and 32 of mask";
    EXPECT_EQ(header.biBitCount, 32);
    // 40-byte header + 32x32 pixels x 4 bytes (4096) + 32 mask rows of 4 bytes (1 bit per pixel,
    // padded to a DWORD) = 4264, with no colour table.
    EXPECT_EQ(image.size(), 40u + 32 * 32 * 4 + 32 * 4);
}

TEST_F(ProgramResources, ManifestAsksForInvokerLevelOnly)
{
    // Type 24 is RT_MANIFEST; id 1 is the manifest used for the process.
    std::vector<BYTE> bytes = Load(MAKEINTRESOURCEA(24), 1, kEnglishUs);
    ASSERT_FALSE(bytes.empty());
    std::string manifest(bytes.begin(), bytes.end());
    // The element is matched as exact text, so other spacing or attribute order fails the check.
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string::npos);
    // The classic controls: no dependency on common controls 6, nor on anything else.
    EXPECT_EQ(manifest.find("dependency"), std::string::npos);
    EXPECT_EQ(manifest.find("Common-Controls"), std::string::npos);
    EXPECT_EQ(manifest.find("compatibility"), std::string::npos);
    EXPECT_EQ(manifest.find("dpiAware"), std::string::npos);
}

// One expected control, with its fields in the order the reader checks them.
struct ItemCase {
    DWORD id;
    WORD classOrdinal;  // 0x80 button, 0x81 edit, 0x82 static
    const wchar_t* caption;
    DWORD style;
    short x, y, cx, cy;
};

const DWORD kChild = WS_CHILD | WS_VISIBLE;
// How the 32-bit id field reads for controls declared with id -1.
const DWORD kNoId = 0xFFFFFFFF;

// The controls in template order, which is also the tab order.
const ItemCase kItems[] = {
    {IDC_BROWSE_SOURCE, 0x80, L"选择目录", kChild | BS_PUSHBUTTON | WS_TABSTOP, 213, 8, 38, 16},
    {IDC_SOURCE_PATH, 0x81, L"", kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 7, 7, 200, 18},
    {IDC_LOG, 0x81, L"",
     kChild | WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, 3, 56, 231, 130},
    {IDC_BROWSE_OUTPUT, 0x80, L"输出目录", kChild | BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 242, 31, 53, 16},
    {IDC_OUTPUT_PATH, 0x81, L"", kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | WS_DISABLED, 7, 30, 225, 17},
    {IDC_GENERATE, 0x80, L"确认生成", kChild | BS_PUSHBUTTON | WS_TABSTOP, 241, 136, 54, 16},
    {IDC_EXIT, 0x80, L"退出", kChild | BS_PUSHBUTTON | WS_TABSTOP, 241, 154, 54, 16},
    {kNoId, 0x80, L"", kChild | BS_GROUPBOX, 2, 0, 298, 54},
    {kNoId, 0x82, nullptr /* the version label, checked on its own */, kChild | SS_LEFT | WS_GROUP, 244, 182, 56, 8},
    {kNoId, 0x80, L"", kChild | BS_GROUPBOX, 236, 52, 64, 122},
    {IDC_ADD_ENTRY, 0x80, L"添加目录", kChild | BS_PUSHBUTTON | WS_TABSTOP, 258, 8, 38, 16},
    {IDC_SHOW_CONSOLE, 0x80, L"开启控制台", kChild | BS_AUTOCHECKBOX | WS_TABSTOP, 240, 61, 56, 11},
    {IDC_CLEAR_ENTRIES, 0x80, L"清除目录", kChild | BS_PUSHBUTTON | WS_TABSTOP, 239, 76, 54, 16},
};

TEST_F(ProgramResources, DialogTemplateIsExactlyTheMainDialog)
{
    std::vector<BYTE> bytes = Load(RT_DIALOG, IDD_MAIN, kChinesePrc);
    ASSERT_FALSE(bytes.empty()) << "no dialog 101 in Chinese (PRC)";
    TemplateReader r(bytes);

    // The reads must follow the template's field order; each call advances the reader.
    EXPECT_EQ(r.Word(), 1) << "dlgVer: an extended template";
    EXPECT_EQ(r.Word(), 0xFFFF) << "signature";
    EXPECT_EQ(r.Dword(), 0u) << "helpID";
    EXPECT_EQ(r.Dword(), DWORD(WS_EX_ACCEPTFILES)) << "extended style";
    // DS_SETFONT is what puts the font fields after the title; without it the reads below would
    // not line up.
    EXPECT_EQ(r.Dword(), DWORD(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_CENTER |
                               DS_SETFONT | DS_FIXEDSYS))
        << "style";
    WORD count = r.Word();
    // On a count mismatch the loop stops at the shorter of the two, so kItems is never indexed
    // past its end.
    EXPECT_EQ(count, sizeof kItems / sizeof kItems[0]);
    short x = r.Short(), y = r.Short(), cx = r.Short(), cy = r.Short();
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(cx, 307);
    EXPECT_EQ(cy, 196);
    WORD ordinal;
    EXPECT_EQ(r.NameOrOrdinal(&ordinal), L"") << "menu";
    EXPECT_EQ(ordinal, 0) << "menu";
    EXPECT_EQ(r.NameOrOrdinal(&ordinal), L"") << "window class";
    EXPECT_EQ(ordinal, 0) << "window class";
    EXPECT_EQ(r.String(), L"Brantle");
    EXPECT_EQ(r.Word(), 8) << "point size";
    EXPECT_EQ(r.Word(), 400) << "weight";
    EXPECT_EQ(r.Byte(), 0) << "italic";
    // Character set 1 is DEFAULT_CHARSET.
    EXPECT_EQ(r.Byte(), 1) << "character set";
    EXPECT_EQ(r.String(), L"MS Shell Dlg");

    for (WORD i = 0; i < count && i < sizeof kItems / sizeof kItems[0]; ++i) {
        const ItemCase& want = kItems[i];
        SCOPED_TRACE("control #" + std::to_string(i + 1));
        // Every item starts on a DWORD boundary, including the first one after the font name.
        r.AlignToDword();
        EXPECT_EQ(r.Dword(), 0u) << "helpID";
        EXPECT_EQ(r.Dword(), 0u) << "extended style";
        EXPECT_EQ(r.Dword(), want.style) << "style";
        short ix = r.Short(), iy = r.Short(), icx = r.Short(), icy = r.Short();
        EXPECT_EQ(ix, want.x);
        EXPECT_EQ(iy, want.y);
        EXPECT_EQ(icx, want.cx);
        EXPECT_EQ(icy, want.cy);
        EXPECT_EQ(r.Dword(), want.id) << "id";
        EXPECT_EQ(r.NameOrOrdinal(&ordinal), L"") << "class given by ordinal";
        EXPECT_EQ(ordinal, want.classOrdinal) << "class";
        // A caption may also be an ordinal; ordinal 0 confirms it is stored as text.
        std::wstring caption = r.NameOrOrdinal(&ordinal);
        EXPECT_EQ(ordinal, 0) << "caption given as text";
        if (want.caption)
            EXPECT_EQ(caption, want.caption);
        else
            EXPECT_EQ(caption.rfind(L"版本 ", 0), 0u) << "the label starts with the word for version";
        // This word is the extra-data count; zero means no creation data follows the item.
        EXPECT_EQ(r.Word(), 0) << "no creation data";
    }
    EXPECT_FALSE(r.Overran()) << "the template ends early";
    // Up to 3 padding bytes to a DWORD boundary may follow the last control.
    EXPECT_LE(r.Remaining(), 3u) << "bytes after the last control";
}

} // namespace
