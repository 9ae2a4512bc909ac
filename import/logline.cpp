#include "import/logline.h"

#include <algorithm>
#include <string>

namespace att {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool isTrimmed(char c)
{
    return static_cast<unsigned char>(c) <= 0x20;
}

}  // namespace

std::string_view trimLine(std::string_view line)
{
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && isTrimmed(line[begin]))
        ++begin;
    while (end > begin && isTrimmed(line[end - 1]))
        --end;
    return line.substr(begin, end - begin);
}

bool isPacketLine(std::string_view trimmed)
{
    return trimmed.size() >= 17 && trimmed[0] == 'A' && trimmed[15] == 'C' && trimmed[16] == '0';
}

LineKind ParseLogLine(std::string_view line, PacketBuffer& buffer, std::size_t* byteCount)
{
    std::string_view rest = trimLine(line);
    if (!isPacketLine(rest))
        return LineKind::NotPacket;

    buffer.fill(0);
    for (std::size_t index = 0; index < buffer.size(); ++index) {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) {
            // The last token: its first two characters, or its only one.
            const int high = hexValue(rest[0]);
            if (rest.size() == 1) {
                if (high < 0)
                    return LineKind::Malformed;
                // Half a byte: the line was cut while being written, and a
                // digit alone would read as a wrong value ("9F" as 9). It
                // supplies no byte, so the record it belongs to is cut off.
                if (byteCount)
                    *byteCount = index;
                return LineKind::Packet;
            }
            const int low = hexValue(rest[1]);
            if (high < 0 || low < 0)
                return LineKind::Malformed;
            buffer[index] = static_cast<std::uint8_t>(high * 16 + low);
            if (byteCount)
                *byteCount = index + 1;
            return LineKind::Packet;
        }
        // A token of fewer than two characters pairs a digit with a space (or
        // the space with what follows it), which is never hexadecimal.
        if (rest.size() < 2)
            return LineKind::Malformed;
        const int high = hexValue(rest[0]);
        const int low = hexValue(rest[1]);
        if (high < 0 || low < 0)
            return LineKind::Malformed;
        buffer[index] = static_cast<std::uint8_t>(high * 16 + low);
        rest.remove_prefix(space + 1);
    }
    if (byteCount)
        *byteCount = buffer.size();
    return LineKind::Packet;  // tokens past the buffer's end are ignored
}

std::string malformedLineReason(std::string_view line)
{
    std::string_view rest = trimLine(line);
    if (!isPacketLine(rest))
        return {};
    constexpr std::size_t kQuotedChars = 16;
    for (std::size_t index = 0; index < kPacketBufferSize; ++index) {
        const std::size_t space = rest.find(' ');
        const std::string_view token = rest.substr(0, space);
        // As ParseLogLine reads it: two characters, or one for a last token alone.
        const bool good = space == std::string_view::npos && rest.size() == 1
                              ? hexValue(rest[0]) >= 0
                              : rest.size() >= 2 && hexValue(rest[0]) >= 0 && hexValue(rest[1]) >= 0;
        const std::string number = std::to_string(index + 1);
        if (!good && token.empty())
            return "token " + number + " is empty (two spaces in a row)";
        if (!good)
            return "token " + number + " \"" + std::string(token.substr(0, kQuotedChars)) +
                   (token.size() > kQuotedChars ? "...\"" : "\"") + " is not a hexadecimal byte";
        if (space == std::string_view::npos)
            return {};
        rest.remove_prefix(space + 1);
    }
    return {};
}

}  // namespace att
