/* sampleapp: a small program linked from both sample libraries, for trying sigscan. It has no C
   runtime (its entry point is sample_main), so every function in it is its own or a library's. */
#include <stddef.h>

size_t strkit_length(const char *text);
int strkit_compare(const char *a, const char *b);
char *strkit_upper(char *text);
unsigned strkit_checksum(const unsigned char *data, size_t length);
void *memkit_fill(void *target, int value, size_t count);
int memkit_equal(const void *a, const void *b, size_t count);
size_t memkit_find(const void *data, size_t count, int value);
unsigned memkit_checksum(const unsigned char *data, size_t length);

static char buffer[64] = "sample text";

int sample_main(void)
{
    char copy[64];
    memkit_fill(copy, 0, sizeof copy);
    size_t length = strkit_length(buffer);
    strkit_upper(buffer);
    unsigned sum = strkit_checksum((const unsigned char *)buffer, length) +
                   memkit_checksum((const unsigned char *)copy, sizeof copy);
    return (int)(sum + (unsigned)strkit_compare(buffer, "SAMPLE TEXT") + (unsigned)memkit_equal(copy, buffer, 4) +
                 (unsigned)memkit_find(buffer, length, 'T'));
}
