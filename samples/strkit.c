/* strkit: a few string routines. strkit_checksum has the same body as memkit_checksum in
   memkit.c, so a signature built from both libraries has a collision to resolve. */
#include <stddef.h>

size_t strkit_length(const char *text)
{
    const char *end = text;
    while (*end)
        ++end;
    return (size_t)(end - text);
}

int strkit_compare(const char *a, const char *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

char *strkit_upper(char *text)
{
    for (char *p = text; *p; ++p) {
        if (*p >= 'a' && *p <= 'z')
            *p = (char)(*p - 'a' + 'A');
    }
    return text;
}

unsigned strkit_checksum(const unsigned char *data, size_t length)
{
    unsigned sum = 5381;
    for (size_t i = 0; i < length; ++i)
        sum = sum * 33 + data[i];
    return sum;
}
