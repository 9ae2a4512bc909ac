#pragma once

#include "settings/settingconstants.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

// Scrambling of settings kept in Att.ini. It hides a value from a casual look;
// it is not encryption. The key stream starts at `key` and advances by
// `multiplier` and `addend`; both default to the numbers this build was
// configured with, which is what Att.ini is read and written with.
namespace att::Pwdcry {

// The bytes behind a stored value: each pair of characters gives one byte, so the
// result has stored.size() / 2 bytes and an odd last character is ignored.
// Nothing is rejected: characters other than 'A'..'Z' go through the same
// arithmetic and only its low eight bits count.
QByteArray DecodeSetting(QByteArrayView stored, quint16 key, quint16 multiplier = kSettingMultiplier,
                         quint16 addend = kSettingAddend);

// Capital letters, two per byte of `text`, that DecodeSetting with the same
// key, multiplier and addend turns back into `text` exactly.
QByteArray EncodeSetting(QByteArrayView text, quint16 key, quint16 multiplier = kSettingMultiplier,
                         quint16 addend = kSettingAddend);

}  // namespace att::Pwdcry
