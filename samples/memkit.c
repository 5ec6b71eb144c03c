/* memkit: a few memory routines. memkit_checksum has the same body as strkit_checksum in
   strkit.c. */
#include <stddef.h>

void *memkit_fill(void *target, int value, size_t count)
{
    unsigned char *p = (unsigned char *)target;
    /* Post-decrement runs the loop exactly count times; a count of 0 writes nothing. */
    while (count--)
        *p++ = (unsigned char)value;
    return target;
}

int memkit_equal(const void *a, const void *b, size_t count)
{
    const unsigned char *x = (const unsigned char *)a;
    const unsigned char *y = (const unsigned char *)b;
    for (size_t i = 0; i < count; ++i) {
        if (x[i] != y[i])
            return 0;
    }
    return 1;
}

size_t memkit_find(const void *data, size_t count, int value)
{
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < count; ++i) {
        /* value is cut to unsigned char first, so -1 matches a 0xFF byte. */
        if (p[i] == (unsigned char)value)
            return i;
    }
    /* Not found gives count itself: searching 5 bytes without a match returns 5. */
    return count;
}

unsigned memkit_checksum(const unsigned char *data, size_t length)
{
    unsigned sum = 5381;
    for (size_t i = 0; i < length; ++i)
        sum = sum * 33 + data[i];
    return sum;
}
