/*
 * Checks an output path by resolving its links with Qt, then opening the result for its attributes
 * only and asking the handle for kind and identity. A path where nothing exists, not even a link,
 * is accepted early as a new file.
 */
#include "platform/outputpath.h"

#include "platform/windowsfile.h"

#include <QFileInfo>

namespace att {

namespace {

// What the open `file` is, when it is not a regular file; empty when it is.
QString notRegularReason(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info)
{
    // Must come before the type test, since a folder's handle is of type FILE_TYPE_DISK too.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return QStringLiteral("it is a folder");
    const DWORD type = GetFileType(file);
    if (type == FILE_TYPE_PIPE)
        return QStringLiteral("it is a named pipe");
    if (type != FILE_TYPE_DISK)
        return QStringLiteral("it is a device");
    return {};
}

}  // namespace

bool resolveOutputPath(const QString& path, OutputTarget* target, QString* error)
{
    *target = OutputTarget{};
    const QFileInfo pathInfo(path);
    if (!QFileInfo(pathInfo.absolutePath()).isDir()) {
        *error = QStringLiteral("its folder does not exist");
        return false;
    }
    // exists() follows links and is false for one that leads nowhere; the second test keeps such a
    // link from passing as a new file.
    if (!pathInfo.exists() && !pathInfo.isSymbolicLink()) {
        target->path = pathInfo.absoluteFilePath();
        return true;
    }
    // Links (and links among the folders on the way) resolved: the file itself.
    const QString resolved = pathInfo.canonicalFilePath();
    if (resolved.isEmpty()) {
        *error = QStringLiteral("it is a symbolic link to a file that does not exist");
        return false;
    }
    const HANDLE file = windows::openToLookAt(resolved);
    if (file == INVALID_HANDLE_VALUE) {
        *error = windows::lastErrorText();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool looked = GetFileInformationByHandle(file, &info) != 0;
    // The error text is fetched before CloseHandle(), which could change the last error.
    const QString reason = looked ? notRegularReason(file, info) : windows::lastErrorText();
    CloseHandle(file);
    if (!reason.isEmpty()) {
        *error = reason;
        return false;
    }
    target->path = resolved;
    target->exists = true;
    target->identity = {info.dwVolumeSerialNumber, windows::fileIndexOf(info)};
    return true;
}

}  // namespace att
