/*
 * Narrows the outcomes of readRegularFile() to those a settings reader tells apart, with
 * NotRegular and TooLarge both becoming Refused.
 */
#include "settings/settingfile.h"

#include "platform/fileread.h"

namespace att {

SettingFileRead readSettingFile(const QString& path, QByteArray* bytes, QString* error, qint64 maxBytes)
{
    switch (readRegularFile(path, maxBytes, bytes, error)) {
    case RegularFileRead::Read:
        return SettingFileRead::Read;
    case RegularFileRead::Missing:
        return SettingFileRead::Missing;
    case RegularFileRead::Unreadable:
        return SettingFileRead::Unreadable;
    case RegularFileRead::NotRegular:
        return SettingFileRead::Refused;
    case RegularFileRead::TooLarge:
        // Leaves the switch because this text is made here from maxBytes; the other cases keep the
        // error readRegularFile() was given.
        break;
    }
    bytes->clear();
    *error = QStringLiteral("it is larger than %1 bytes, too large for a setting").arg(maxBytes);
    return SettingFileRead::Refused;
}

}  // namespace att
