#include "StageRules.h"

#include <cstring>
#include <string>

const char kExclusionsMarker[] = "do nothing if you want to exclude all modules";

bool HasSuffix(const char* name, const char* suffix)
{
    TextString last(name);
    last = last.Right(3);
    last.MakeLower();
    return last.GetLength() == 3 && std::strcmp(last.CStr(), suffix) == 0;
}

TextString QuoteArgument(const char* argument)
{
    // Backslashes are literal except before a quote, where a run of them must be doubled so
    // that the quote keeps its meaning (the closing quote included: "D:\libs\" would otherwise
    // swallow it). Paths hold no quotes, but an embedded one is escaped all the same.
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char* p = argument; *p; ++p) {
        if (*p == '\\') {
            ++backslashes;
            continue;
        }
        if (*p == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += *p;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return TextString(quoted.c_str());
}

TextString PatternCommandLine(const char* workingDirectory, const char* entry, int n)
{
    TextString tool = QuoteArgument((TextString(workingDirectory) + "\\flair68\\bin\\win\\pcf.exe").CStr());
    TextString source = HasSuffix(entry, "lib") ? QuoteArgument(entry)
                                                : QuoteArgument((TextString(entry) + "\\*.lib").CStr());
    return tool + " " + source + " tempfile\\" + n + ".pat";
}

TextString SignatureOutputFile(const char* outputPath)
{
    if (HasSuffix(outputPath, "sig"))
        return TextString(outputPath);
    return TextString(outputPath) + "\\IDA.sig";
}

TextString SignatureCommandLine(const char* workingDirectory, const char* output)
{
    TextString tool = QuoteArgument((TextString(workingDirectory) + "\\flair68\\bin\\win\\sigmake.exe").CStr());
    return tool + " tempfile\\*.pat " + QuoteArgument(output);
}

const char* RemainderAfterMarker(const char* contents, int length, int* remainderLength)
{
    const char* found = TextString::FindBytes(contents, kExclusionsMarker, length, kExclusionsMarkerLength);
    if (!found)
        return nullptr;
    const char* remainder = found + kExclusionsMarkerLength;
    *remainderLength = static_cast<int>(contents + length - remainder);
    return remainder;
}
