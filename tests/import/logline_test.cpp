/*
 * Checks the functions that turn one line of a log into bytes, with no database or file involved.
 * ParseLogLine sorts a line into packet, malformed or neither; for a packet it fills a
 * PacketBuffer and can also report how many whole bytes the line supplied. malformedLineReason
 * looks at the same line separately and has to agree with it, which one test checks case by case.
 * Two tests fill the buffer with 0xEE first, so a byte the parser leaves untouched cannot pass for
 * a zero.
 */
#include "import/logline.h"
#include "tests/common/logfixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace att {
namespace {

struct LineCase {
    const char* name;
    std::string line;
    LineKind kind;
    std::vector<int> bytes;  // every decoded byte when a packet; the rest of the buffer is zero
};

// Ten bytes of header, the last of them the record count, then one record of 14 bytes.
const std::vector<int> kWorkedBytes = {0xA5, 0,    0, 0x30, 0x39, 0xC0, 0, 0, 0, 1, 0, 0,
                                       0,    0x30, 0x39, 0x0C, 0x3B, 0x8E, 0x20, 0, 1, 0, 0, 2};

// Checks `buffer` holds `bytes` and zeros after them.
void expectBuffer(const PacketBuffer& buffer, const std::vector<int>& bytes, const std::string& name)
{
    // The whole buffer is walked, not just the expected bytes. ASSERT_EQ leaves only this helper,
    // so the caller goes on to its next case.
    for (size_t i = 0; i < buffer.size(); ++i) {
        const int expected = i < bytes.size() ? bytes[i] : 0;
        ASSERT_EQ(buffer[i], expected) << name << ", byte " << i;
    }
}

TEST(ParseLogLine, DecodesTheWorkedExampleAndZeroFillsTheRest)
{
    PacketBuffer buffer;
    buffer.fill(0xEE);
    ASSERT_EQ(ParseLogLine(test::kWorkedLine, buffer), LineKind::Packet);
    expectBuffer(buffer, kWorkedBytes, "worked example");
}

TEST(ParseLogLine, ClassifiesAndDecodesLines)
{
    const std::string worked = test::kWorkedLine;
    // The packet check looks at fixed places in the trimmed line, while decoding goes by tokens.
    // In "A5 00 00 30 399C0 11 22" the characters at index 15 and 16 are C0, so it is a packet,
    // yet the fifth token gives 0x39 and the byte after it is 0x11.
    const LineCase cases[] = {
        {"blanks around", " \t\r" + worked + "  \x01", LineKind::Packet, kWorkedBytes},
        {"lower-case first letter", "a5 00 00 00 01 C0 00", LineKind::NotPacket, {}},
        {"exactly 16 characters", "A5 00 00 00 01 C", LineKind::NotPacket, {}},
        {"lower-case c0", "A5 00 00 00 01 c0 00", LineKind::NotPacket, {}},
        {"empty", "", LineKind::NotPacket, {}},
        {"noise", "2024-05-01 08:00:01 server started", LineKind::NotPacket, {}},
        {"token ZZ", "A5 00 00 00 01 C0 ZZ 00", LineKind::Malformed, {}},
        {"one-character token", "A5 00 00 00 01 C0 0 00", LineKind::Malformed, {}},
        {"two spaces", "A5 00 00 00 01 C0  00", LineKind::Malformed, {}},
        {"sign is not a digit", "A5 00 00 00 01 C0 -1", LineKind::Malformed, {}},
        {"long token counts its first two characters", "A5 00 00 00 01 C0 12345 ab", LineKind::Packet,
         {0xA5, 0, 0, 0, 1, 0xC0, 0x12, 0xAB}},
        {"one-character last token is half a byte, not read", "A5 00 00 00 01 C0 7", LineKind::Packet,
         {0xA5, 0, 0, 0, 1, 0xC0}},
        {"bad one-character last token", "A5 00 00 00 01 C0 g", LineKind::Malformed, {}},
        {"token 5 other than C0 is still decoded", "A5 00 00 30 399C0 11 22", LineKind::Packet,
         {0xA5, 0, 0, 0x30, 0x39, 0x11, 0x22}},
    };
    for (const LineCase& c : cases) {
        PacketBuffer buffer;
        buffer.fill(0xEE);
        const LineKind kind = ParseLogLine(c.line, buffer);
        ASSERT_EQ(kind, c.kind) << c.name;
        if (kind == LineKind::Packet)
            expectBuffer(buffer, c.bytes, c.name);
    }
}

// A line cut while it was written can end in half a byte ("9F" as "9"): it
// supplies no byte, so the record it ends is cut off rather than misread.
TEST(ParseLogLine, ByteCountLeavesOutAHalfByteAtTheEnd)
{
    // 9F0 still supplies a byte, since the first two characters of a long token are enough. A lone
    // 9 at the end supplies none, with or without blanks after it.
    const struct {
        const char* name;
        std::string line;
        std::size_t byteCount;
    } cases[] = {
        {"whole last token", "A5 00 00 00 01 C0 00 00 00 01 9F", 11},
        {"last token cut to one digit", "A5 00 00 00 01 C0 00 00 00 01 9", 10},
        {"cut to one digit, blanks after it", "A5 00 00 00 01 C0 00 00 00 01 9 \r", 10},
        {"last token longer than two characters", "A5 00 00 00 01 C0 00 00 00 01 9F0", 11},
        {"header only, cut", "A5 00 00 00 01 C0 0", 6},
    };
    for (const auto& c : cases) {
        PacketBuffer buffer;
        std::size_t byteCount = 0;
        ASSERT_EQ(ParseLogLine(c.line, buffer, &byteCount), LineKind::Packet) << c.name;
        EXPECT_EQ(byteCount, c.byteCount) << c.name;
        EXPECT_EQ(buffer[c.byteCount], 0) << c.name << ": the half byte is not in the buffer";
    }
}

TEST(ParseLogLine, TokensPastTheBufferAreIgnored)
{
    std::string line = "A5 00 00 00 01 C0";
    // Six tokens are there already, so i is the index of the byte. The buffer ends at 1023, and
    // the ZZ tokens from 1024 on must not make the line malformed.
    for (int i = 6; i < 1500; ++i)
        line += i < 1024 ? " 7F" : " ZZ";
    PacketBuffer buffer;
    ASSERT_EQ(ParseLogLine(line, buffer), LineKind::Packet);
    EXPECT_EQ(buffer[1023], 0x7F);
    EXPECT_EQ(buffer[5], 0xC0);
}

// The reason names the token ParseLogLine stumbles on, and is empty exactly
// where it does not find the line malformed.
TEST(MalformedLineReason, NamesTheFirstBadToken)
{
    // Tokens are numbered from 1, so the byte at index 6 is token 7. A long token is quoted up to
    // 16 characters, then three dots.
    const struct {
        const char* name;
        std::string line;
        std::string reason;
    } cases[] = {
        {"bad seventh token", "A5 00 00 00 01 C0 ZZ 00", "token 7 \"ZZ\" is not a hexadecimal byte"},
        {"one-character token", "A5 00 00 00 01 C0 0 00", "token 7 \"0\" is not a hexadecimal byte"},
        {"two spaces", "A5 00 00 00 01 C0  00", "token 7 is empty (two spaces in a row)"},
        {"bad last token of one character", "A5 00 00 00 01 C0 g", "token 7 \"g\" is not a hexadecimal byte"},
        {"long token quoted in part", "A5 00 00 00 01 C0 12 x123456789abcdefghij",
         "token 8 \"x123456789abcdef...\" is not a hexadecimal byte"},
        {"good packet", test::kWorkedLine, ""},
        {"noise", "receiver started", ""},
        {"bad token past the buffer", [] {
             std::string line = "A5 00 00 00 01 C0";
             for (int i = 6; i < 1030; ++i)
                 line += i < 1024 ? " 7F" : " ZZ";
             return line;
         }(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(malformedLineReason(c.line), c.reason) << c.name;
        PacketBuffer buffer;
        EXPECT_EQ(ParseLogLine(c.line, buffer) == LineKind::Malformed, !c.reason.empty()) << c.name;
    }
}

TEST(TrimLine, RemovesControlCharactersAndBlanksOnly)
{
    // The length 8 is given because the text starts with a NUL, which would end a plain C string.
    // 0x7F is not trimmed, so the blank before it stays too.
    EXPECT_EQ(trimLine(std::string("\0\x1f A B \x7f", 8)), "A B \x7f");
    EXPECT_EQ(trimLine(" \t \r\n"), "");
}

}  // namespace
}  // namespace att
