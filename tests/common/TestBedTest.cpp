// The ground the Windows tests stand on: Wine runs us in code page 936, program texts are
// stored as code page 936 bytes, and the message-box helper reads real boxes correctly.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "MessageBoxWatcher.h"

TEST(TestBed, AnsiCodePageIsSimplifiedChinese)
{
    EXPECT_EQ(GetACP(), 936u);
}

TEST(TestBed, ChineseLiteralsAreStoredAsCodePage936)
{
    // "提示" in GBK; a wrong -fexec-charset would leave UTF-8 bytes (E6 8F 90 E7 A4 BA) here.
    const char literal[] = "提示";
    ASSERT_EQ(sizeof literal, 5u);
    EXPECT_EQ(std::memcmp(literal, "\xcc\xe1\xca\xbe", 4), 0);
}

TEST(TestBed, AnsiTextRoundTripsThroughTheSystem)
{
    // The system must take our bytes as GBK: converting to UTF-16 gives the two characters.
    wchar_t wide[8] = {0};
    int n = MultiByteToWideChar(CP_ACP, 0, "\xcc\xe1\xca\xbe", -1, wide, 8);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(wide[0], 0x63D0);
    EXPECT_EQ(wide[1], 0x793A);
}

struct BoxCase {
    const char* name;
    UINT flags;
    int answer;
    std::vector<int> buttons;
    UINT icon;
    int result;
};

class MessageBoxHelper : public testing::TestWithParam<BoxCase> {};

TEST_P(MessageBoxHelper, ReadsAndAnswersARealBox)
{
    const BoxCase& c = GetParam();
    HWND owner = CreateWindowExA(0, "STATIC", "owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    auto seen = AnswerNextMessageBox(c.answer);
    int result = MessageBoxA(owner, "目录下的文件为空!!!", "错误", c.flags);
    MessageBoxInfo info = seen.get();
    DestroyWindow(owner);

    ASSERT_NE(info.window, nullptr) << "no message box was found";
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(info.text, "目录下的文件为空!!!");
    EXPECT_EQ(info.caption, "\xb4\xed\xce\xf3");  // 错误
    EXPECT_EQ(info.owner, owner);
    EXPECT_EQ(info.buttons, c.buttons);
    EXPECT_EQ(info.icon, c.icon);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, MessageBoxHelper,
    testing::Values(BoxCase{"OkPlain", MB_OK, IDOK, {IDOK}, 0, IDOK},
                    BoxCase{"OkCancelCancelled", MB_OKCANCEL, IDCANCEL, {IDOK, IDCANCEL}, 0, IDCANCEL},
                    BoxCase{"OkCancelAccepted", MB_OKCANCEL, IDOK, {IDOK, IDCANCEL}, 0, IDOK},
                    BoxCase{"Information", MB_OK | MB_ICONINFORMATION, IDOK, {IDOK}, MB_ICONINFORMATION, IDOK},
                    BoxCase{"Error", MB_OK | MB_ICONERROR, IDOK, {IDOK}, MB_ICONERROR, IDOK}),
    [](const testing::TestParamInfo<BoxCase>& i) { return std::string(i.param.name); });

TEST(MessageBoxHelperWithoutOwner, ReportsNoOwnerAndEmptyCaption)
{
    auto seen = AnswerNextMessageBox(IDOK);
    MessageBoxA(nullptr, "没有选择目录", "", MB_OK);
    MessageBoxInfo info = seen.get();
    ASSERT_NE(info.window, nullptr);
    EXPECT_EQ(info.owner, nullptr);
    EXPECT_EQ(info.caption, "");
    EXPECT_EQ(info.text, "\xc3\xbb\xd3\xd0\xd1\xa1\xd4\xf1\xc4\xbf\xc2\xbc");  // 没有选择目录
}

TEST(MessageBoxHelperTimeout, GivesUpWhenNoBoxComes)
{
    MessageBoxInfo info;
    EXPECT_FALSE(WaitForMessageBox(info, 300));
    EXPECT_EQ(info.window, nullptr);
}
