#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

// Scrambling of settings kept in Att.ini. It hides a value from a casual look;
// it is not encryption.
namespace att::Pwdcry {

// The bytes behind a stored value: each pair of characters gives one byte, so the
// result has stored.size() / 2 bytes and an odd last character is ignored.
// Nothing is rejected: characters other than 'A'..'Z' go through the same
// arithmetic and only its low eight bits count.
QByteArray DecodeSetting(QByteArrayView stored, quint16 key);

// Capital letters, two per byte of `text`, that DecodeSetting with the same key
// turns back into `text` exactly.
QByteArray EncodeSetting(QByteArrayView text, quint16 key);

}  // namespace att::Pwdcry
