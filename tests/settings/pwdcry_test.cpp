#include "settings/pwdcry.h"
#include "settings/settingconstants.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <string>

using att::Pwdcry::DecodeSetting;
using att::Pwdcry::EncodeSetting;

namespace {

QByteArray hex(const QByteArray& bytes)
{
    return bytes.toHex(' ');
}

}  // namespace

// Expected bytes worked out by hand, with multiplier 28493 and addend 6959 unless
// a case says otherwise:
//
// "AAAB", key 0x1234: pairs A,A -> 0 and A,B -> 1.
//   byte 1: 0 ^ (0x1234 >> 8) = 0x12
//   s = ((0 + 4660) * 28493 + 6959) mod 65536 = 132784339 mod 65536 = 8403 = 0x20D3
//   byte 2: 1 ^ 0x20 = 0x21
// With multiplier 1 and addend 0x0100 instead:
//   s = (0 + 0x1234) * 1 + 0x0100 = 0x1334
//   byte 2: 1 ^ 0x13 = 0x12
//
// "JV@AZZ", key 0xABCD: pairs J,V -> 9*26+21 = 255; @,A -> -26 -> 230 (0xE6);
// Z,Z -> 675 -> 163 (0xA3).
//   byte 1: 0xFF ^ 0xAB = 0x54
//   s = ((255 + 43981) * 28493 + 6959) mod 65536 = 1260423307 mod 65536 = 34955 = 0x888B
//   byte 2: 0xE6 ^ 0x88 = 0x6E
//   s = ((230 + 34955) * 28493 + 6959) mod 65536 = 1002533164 mod 65536 = 28972 = 0x712C
//   byte 3: 0xA3 ^ 0x71 = 0xD2
// Encoding writes capital letters only, so 230 and 163 come back as I,W and G,H.
TEST(PwdcryTest, DecodesHandWorkedValues)
{
    struct Case {
        QByteArray stored;
        quint16 key;
        quint16 multiplier;
        quint16 addend;
        QByteArray expected;
        QByteArray encoded;
    };
    const Case cases[] = {
        {"AAAB", 0x1234, 28493, 6959, QByteArray("\x12\x21", 2), "AAAB"},
        {"AAAB", 0x1234, 1, 0x0100, QByteArray("\x12\x12", 2), "AAAB"},
        {"JV@AZZ", 0xABCD, 28493, 6959, QByteArray("\x54\x6E\xD2", 3), "JVIWGH"},
    };
    for (const Case& c : cases) {
        const std::string name = c.stored.toStdString() + ", multiplier " + std::to_string(c.multiplier);
        EXPECT_EQ(hex(DecodeSetting(c.stored, c.key, c.multiplier, c.addend)), hex(c.expected)) << name;
        EXPECT_EQ(EncodeSetting(c.expected, c.key, c.multiplier, c.addend), c.encoded) << name;
    }
}

// Cases that only use the first state, which is the key itself, so they hold for
// any multiplier and addend.
TEST(PwdcryTest, DecodesFirstByteFromKeyAlone)
{
    struct Case {
        QByteArray stored;
        quint16 key;
        QByteArray expected;  // the first decoded byte, if any
    };
    const Case cases[] = {
        {"", 0x1234, ""},
        {"A", 0x1234, ""},                           // odd last character ignored
        {"ABZ", 0x1234, QByteArray("\x13", 1)},      // 1 ^ 0x12, the Z ignored
        {"AAAB", 0xBE00, QByteArray("\xBE", 1)},     // first byte is the key's high byte
        {"JV", 0x0000, QByteArray("\xFF", 1)},       // 9*26+21 = 255
        {"BA", 0x0000, QByteArray("\x1A", 1)},       // 26
        {"@A", 0x0000, QByteArray("\xE6", 1)},       // -26 -> 230
        {"@@", 0x0000, QByteArray("\xE5", 1)},       // -27 -> 229
        {"!!", 0x0000, QByteArray("\xA0", 1)},       // -32*26-32 = -864 -> 160
        {"ZZ", 0x0000, QByteArray("\xA3", 1)},       // 675 -> 163
        {"\xC4\xC4", 0x0000, QByteArray("\xD1", 1)}, // 131*26+131 = 3537 -> 209
    };
    for (const Case& c : cases) {
        const QByteArray decoded = DecodeSetting(c.stored, c.key);
        EXPECT_EQ(decoded.size(), c.stored.size() / 2) << "stored " << c.stored.toHex().constData();
        EXPECT_EQ(hex(decoded.first(qMin(decoded.size(), c.expected.size()))), hex(c.expected))
            << "stored " << c.stored.toHex().constData();
    }
}

TEST(PwdcryTest, EncodeThenDecodeGivesTextBack)
{
    QByteArray allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes.append(static_cast<char>(b));
    QByteArray long1023;
    for (int i = 0; i < 1023; ++i)
        long1023.append(static_cast<char>((i * 37 + 11) % 256));

    const struct {
        const char* name;
        QByteArray text;
    } texts[] = {
        {"empty", ""},
        {"byte 0", QByteArray(1, '\0')},
        {"byte 255", QByteArray(1, '\xFF')},
        {"0,255,0", QByteArray("\0\xFF\0", 3)},
        {"all 256 bytes", allBytes},
        {"connection string", "Provider=SQLite;Data Source=/tmp/x.db"},
        {"1023 bytes", long1023},
    };
    const quint16 keys[] = {0x0000, 0x0001, 0x8000, 0xFFFF, att::kSettingKey};

    for (const auto& t : texts) {
        for (quint16 key : keys) {
            const QByteArray stored = EncodeSetting(t.text, key);
            EXPECT_EQ(stored.size(), t.text.size() * 2) << t.name << ", key " << key;
            for (char c : stored)
                ASSERT_TRUE(c >= 'A' && c <= 'Z') << t.name << ", key " << key;
            EXPECT_EQ(DecodeSetting(stored, key), t.text) << t.name << ", key " << key;
        }
    }
}
