#pragma once

#include <QByteArray>
#include <QString>

namespace att {

// Settings and connection files hold a few lines; a larger file is not one.
inline constexpr qint64 kMaxSettingFileBytes = 1024 * 1024;

enum class SettingFileRead {
    Read,        // the whole file is in `bytes`
    Missing,     // there is nothing at the path
    Unreadable,  // it is there but cannot be opened or read
    Refused,     // not a regular file (a named pipe, a device, a directory), or too large
};

// Reads the whole file at `path` when it is a regular file of at most
// `maxBytes` bytes. It never waits: the file is opened without waiting for a
// writer and its kind is checked on the open file before the first read, so a
// named pipe or a device at the path is refused at once. For anything but Read,
// `error` says why in a few words ("it is a named pipe, not a regular file"),
// for a message that names the file.
SettingFileRead readSettingFile(const QString& path, QByteArray* bytes, QString* error,
                                qint64 maxBytes = kMaxSettingFileBytes);

}  // namespace att
