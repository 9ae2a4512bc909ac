#include "settings/pwdcry.h"

namespace att::Pwdcry {

namespace {

constexpr int kLetters = 26;

// The state advances with the scrambled byte, not the plain one, so decoding and
// encoding walk the same key stream.
quint16 nextState(quint16 state, quint8 scrambled, quint16 multiplier, quint16 addend)
{
    // Unsigned 32-bit on purpose: quint16 operands would promote to int and the
    // product can overflow it. Wrapping modulo 2^32 keeps the low 16 bits exact.
    const quint32 sum = quint32(scrambled) + state;
    return static_cast<quint16>(sum * multiplier + addend);
}

}  // namespace

QByteArray DecodeSetting(QByteArrayView stored, quint16 key, quint16 multiplier, quint16 addend)
{
    QByteArray out(stored.size() / 2, Qt::Uninitialized);
    quint16 state = key;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const int high = static_cast<quint8>(stored[2 * i]) - 'A';
        const int low = static_cast<quint8>(stored[2 * i + 1]) - 'A';
        // The conversion keeps the residue modulo 256 even for a negative sum.
        const auto scrambled = static_cast<quint8>(high * kLetters + low);
        out[i] = static_cast<char>(scrambled ^ (state >> 8));
        state = nextState(state, scrambled, multiplier, addend);
    }
    return out;
}

QByteArray EncodeSetting(QByteArrayView text, quint16 key, quint16 multiplier, quint16 addend)
{
    QByteArray out(text.size() * 2, Qt::Uninitialized);
    quint16 state = key;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto scrambled = static_cast<quint8>(static_cast<quint8>(text[i]) ^ (state >> 8));
        out[2 * i] = static_cast<char>('A' + scrambled / kLetters);
        out[2 * i + 1] = static_cast<char>('A' + scrambled % kLetters);
        state = nextState(state, scrambled, multiplier, addend);
    }
    return out;
}

}  // namespace att::Pwdcry
