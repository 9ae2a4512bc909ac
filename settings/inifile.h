#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace att {

// The value of `key` in `section` of the INI file at `path`, read the way the
// Windows profile functions read it, as raw bytes in the file's own code page.
//
// - "[name]" starts a section; section and key names match without regard to
//   ASCII case, and blanks around names and the value are dropped.
// - Only the first section of a name is searched, and the first matching key in
//   it wins; a later section of the same name is never looked at.
// - A value wholly enclosed in a pair of matching single or double quotes loses them.
// - Lines starting with ';' and lines without '=' are no keys. Lines may end in
//   LF or CRLF; only the first 64 KiB of a line are looked at.
// - A UTF-8 byte-order mark at the start of the file is skipped.
// - The value is cut after `maxChars` bytes. A missing or unreadable file,
//   section or key gives an empty value, and so does a file that
//   readSettingFile() refuses (no regular file, or too large).
QByteArray readIniValue(const QString& path, QByteArrayView section, QByteArrayView key, int maxChars);

// The same, from the whole text of an INI file already read.
QByteArray iniValue(const QByteArray& text, QByteArrayView section, QByteArrayView key, int maxChars);

}  // namespace att
