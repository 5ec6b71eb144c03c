#include "patterns/patternbuilder.h"

#include "flirt/crc16.h"

#include <algorithm>

namespace flair {

namespace {

const size_t kPatternLength = 32;
const size_t kMaximumCrcLength = 255;

}  // namespace

void BuildPatModule(ModuleSource& source, std::vector<uint8_t>& variable, PatModule& module)
{
    const uint8_t* bytes = source.bytes;
    const uint32_t length = source.length;
    variable.assign(length, 0);
    for (const VariableBytes& range : source.variable) {
        // Ranges come from relocation rules that may reach past the section's ends (an
        // instruction rewritten around its field): only the section's own bytes count.
        if (range.offset >= length)
            continue;
        const uint32_t end = range.length > length - range.offset ? length : range.offset + range.length;
        std::fill(variable.begin() + range.offset, variable.begin() + end, 1);
    }

    module = PatModule();
    module.length = length;
    for (size_t i = 0; i < kPatternLength; ++i) {
        if (i < length && !variable[i]) {
            module.pattern[i] = bytes[i];
        } else {
            module.variable[i] = true;
        }
    }

    // The CRC covers the fixed bytes from offset 32 up to the first variable one.
    size_t crcLength = 0;
    while (kPatternLength + crcLength < length && crcLength < kMaximumCrcLength && !variable[kPatternLength + crcLength])
        ++crcLength;
    module.crcLength = static_cast<uint8_t>(crcLength);
    module.crc = crcLength > 0 ? Crc16(bytes + kPatternLength, crcLength) : 0;

    if (length > kPatternLength + crcLength) {
        const size_t tailStart = kPatternLength + crcLength;
        module.tail.assign(bytes + tailStart, bytes + length);
        // Variable bytes are few: flags all clear in one go, then set one by one.
        module.tailVariable.assign(length - tailStart, false);
        for (size_t i = tailStart; i < length; ++i) {
            if (variable[i]) {
                module.tail[i - tailStart] = 0;
                module.tailVariable[i - tailStart] = true;
            }
        }
    }
    module.names = std::move(source.names);
    module.refs = std::move(source.refs);
    source.names.clear();
    source.refs.clear();
}

}  // namespace flair
