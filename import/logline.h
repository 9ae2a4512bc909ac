#pragma once

#include "import/packetbuffer.h"

#include <string>
#include <string_view>

namespace att {

// Removes every character with a code of 0x20 or less from both ends.
std::string_view trimLine(std::string_view line);

// A packet line, once trimmed, begins with "A", is at least 17 characters long
// and holds "C0" at characters 16 and 17 (counting from 1).
bool isPacketLine(std::string_view trimmed);

enum class LineKind {
    NotPacket,  // not a packet line: ignored
    Packet,     // the buffer holds the line's bytes
    Malformed,  // a packet line with a token that is not hexadecimal: dropped
};

// Turns one line, exactly as read, into a PacketBuffer. Tokens are separated by
// single spaces and only the first two characters of each count; a token whose
// first two characters (one, for a one-character last token) are not
// hexadecimal makes the line malformed. A last token of one hexadecimal
// character is half a byte, cut off by the end of the line: it supplies no
// byte. Tokens past the buffer's end are ignored. `buffer` is zero-filled
// first whenever the line is a packet line. For a packet line, `byteCount`
// (when given) receives the number of bytes the line supplied.
LineKind ParseLogLine(std::string_view line, PacketBuffer& buffer, std::size_t* byteCount = nullptr);

// Why ParseLogLine finds `line` malformed, for people fixing it: the first
// token (counting from 1) that does not begin with two hexadecimal digits, as
// 'token 7 "ZZ" is not a hexadecimal byte'. Empty when the line is no
// malformed packet line.
std::string malformedLineReason(std::string_view line);

}  // namespace att
