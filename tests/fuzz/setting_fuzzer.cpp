// The DBConnection setting: Att.ini's text as the settings read it, and the
// unscrambling of a stored value under the key, multiplier and addend the
// fuzzer chooses. Checks that nothing crashes, the value's bound, and that
// encoding and decoding give any text back.
#include "settings/inifile.h"
#include "settings/pwdcry.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 6)
        return 0;
    const auto number = [&](std::size_t at) { return static_cast<quint16>(data[at] << 8 | data[at + 1]); };
    const quint16 key = number(0);
    const quint16 multiplier = number(2);
    const quint16 addend = number(4);
    const QByteArray rest(reinterpret_cast<const char*>(data + 6), static_cast<qsizetype>(size - 6));

    constexpr int kMaxChars = 2047;
    const QByteArray stored = att::iniValue(rest, "System", "DBConnection", kMaxChars);
    check(stored.size() <= kMaxChars);

    for (const QByteArray& value : {stored, rest}) {
        const QByteArray decoded = att::Pwdcry::DecodeSetting(value, key, multiplier, addend);
        check(decoded.size() == value.size() / 2);
    }

    const QByteArray encoded = att::Pwdcry::EncodeSetting(rest, key, multiplier, addend);
    check(encoded.size() == 2 * rest.size());
    for (const char c : encoded)
        check(c >= 'A' && c <= 'Z');
    check(att::Pwdcry::DecodeSetting(encoded, key, multiplier, addend) == rest);
    return 0;
}
