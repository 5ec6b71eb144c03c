#include "TextString.h"

#include <cstdio>
#include <cstring>

namespace {

char* CopyOf(const char* text)
{
    size_t size = std::strlen(text) + 1;
    char* buffer = new char[size];
    std::memcpy(buffer, text, size);
    return buffer;
}

}  // namespace

TextString::TextString() : m_buffer(new char[1])
{
    m_buffer[0] = '\0';
}

TextString::TextString(const char* text) : m_buffer(CopyOf(text)) {}

TextString::TextString(const TextString& other) : m_buffer(CopyOf(other.m_buffer)) {}

TextString::TextString(char* ownedBuffer, Adopt) : m_buffer(ownedBuffer) {}

TextString::~TextString()
{
    delete[] m_buffer;
}

TextString TextString::operator=(const char* text)
{
    int n = static_cast<int>(std::strlen(text));
    // Lengths are compared, not buffer sizes (the size is recorded nowhere), so a buffer that
    // once held a longer text is still replaced when a text longer than the current one arrives.
    if (GetLength() < n) {
        delete[] m_buffer;
        m_buffer = new char[n + 1];
    }
    // memmove: the source may be this very buffer (self-assignment) or a tail of it.
    std::memmove(m_buffer, text, static_cast<size_t>(n) + 1);
    return *this;
}

TextString TextString::operator=(const TextString& other)
{
    return *this = other.m_buffer;
}

TextString& TextString::operator+=(const TextString& other)
{
    int ownLength = GetLength();
    int otherLength = other.GetLength();
    size_t size = static_cast<size_t>(ownLength) + otherLength + 1;
    // Both texts go into the scratch before the target changes, so s += s doubles s.
    char* scratch = new char[size]();
    std::memcpy(scratch, m_buffer, ownLength);
    std::memcpy(scratch + ownLength, other.m_buffer, otherLength);
    delete[] m_buffer;
    m_buffer = new char[size];
    std::memcpy(m_buffer, scratch, size);
    delete[] scratch;
    return *this;
}

int TextString::GetLength() const
{
    return static_cast<int>(std::strlen(m_buffer));
}

TextString TextString::Mid(int start, int count) const
{
    int length = GetLength();
    // Outside the callers' contract (start < 0 or count < 0) the result is the part of the
    // window [start, start + count) that lies inside the text: never a read outside the buffer.
    if (start < 0) {
        long long end = static_cast<long long>(start) + count;
        start = 0;
        count = end > 0 ? static_cast<int>(end) : 0;
    }
    if (count < 0 || start > length)
        count = 0;
    else if (count > length - start)
        count = length - start;
    char* buffer = new char[count + 1];
    if (count > 0)
        std::memcpy(buffer, m_buffer + start, count);
    buffer[count] = '\0';
    return TextString(buffer, Adopt{});
}

TextString TextString::Right(int n) const
{
    // n beyond the length gives the whole text, which is then shorter than n; so a suffix test
    // with Right(3) on a one- or two-byte name can never match "lib", "pat", "exc" or "sig".
    // A negative n gives the empty text (and length - n could overflow for the smallest int).
    if (n < 0)
        return TextString();
    return Mid(GetLength() - n, n);
}

TextString& TextString::MakeLower()
{
    for (char* p = m_buffer; *p != '\0'; ++p) {
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    }
    return *this;
}

const char* TextString::CStr() const
{
    return m_buffer;
}

const char* TextString::FindBytes(const char* data, const char* pattern, int length, int n)
{
    // A pattern of no bytes is outside the contract; finding nothing keeps pattern[0] unread.
    if (n < 1)
        return nullptr;
    int m = 0;
    for (int i = 0; i < length; ++i) {
        // On a mismatch the byte is not tried again as a pattern start: the exclusions-file cut
        // relies on exactly this scan.
        if (data[i] == pattern[m] || pattern[m] == '*')
            ++m;
        else
            m = 0;
        if (m == n)
            return data + i - n + 1;
    }
    return nullptr;
}

TextString TextString::Concatenate(const char* left, int leftLength, const char* right, int rightLength)
{
    size_t total = static_cast<size_t>(leftLength) + rightLength;
    char* buffer = new char[total + 1];
    std::memcpy(buffer, left, leftLength);
    std::memcpy(buffer + leftLength, right, rightLength);
    buffer[total] = '\0';
    return TextString(buffer, Adopt{});
}

TextString operator+(const TextString& left, const TextString& right)
{
    return TextString::Concatenate(left.m_buffer, left.GetLength(), right.m_buffer, right.GetLength());
}

TextString operator+(const TextString& left, int number)
{
    // At most 11 bytes ("-2147483648"); the scratch takes no heap memory.
    char digits[20];
    int count = std::snprintf(digits, sizeof digits, "%d", number);
    return TextString::Concatenate(left.m_buffer, left.GetLength(), digits, count);
}
