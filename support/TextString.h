#pragma once

// The program's own text: one exclusively owned heap buffer holding a NUL-terminated byte text
// in the ANSI code page. Neither the length nor the buffer size is recorded; every length is
// measured up to the NUL. Copies are deep. Lengths and positions count bytes, so a double-byte
// character counts as two.
class TextString {
public:
    TextString();                    // the empty text
    TextString(const char* text);    // a copy of text, which must not be null
    TextString(const TextString& other);
    ~TextString();

    // The target keeps its buffer when the new text is no longer than its current one.
    // Both return a copy of the target after the assignment; callers discard it.
    TextString operator=(const TextString& other);
    TextString operator=(const char* text);

    TextString& operator+=(const TextString& other);

    int GetLength() const;

    // Bytes at positions start .. start + count - 1 that lie inside the text.
    TextString Mid(int start, int count) const;
    // The last n bytes; the whole text when n exceeds the length, the empty text when n < 0.
    TextString Right(int n) const;

    // Lowers the bytes 'A'..'Z' only; no locale, no double-byte awareness.
    TextString& MakeLower();

    // Valid until this instance is next changed or destroyed.
    const char* CStr() const;

    // Finds pattern (n bytes, '*' matches any one byte) in data (length bytes) and returns the
    // first byte of the match, or null. A failed partial match resumes after the failing byte,
    // so "ab" is not found in "aab".
    static const char* FindBytes(const char* data, const char* pattern, int length, int n);

private:
    struct Adopt {};
    TextString(char* ownedBuffer, Adopt);   // takes over a buffer made with new[]
    static TextString Concatenate(const char* left, int leftLength, const char* right, int rightLength);

    friend TextString operator+(const TextString& left, const TextString& right);
    friend TextString operator+(const TextString& left, int number);

    char* m_buffer;
};

TextString operator+(const TextString& left, const TextString& right);
TextString operator+(const TextString& left, int number);   // appends the decimal text of number
