#include "platform/outputpath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace att {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString kindOfFile(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("it is a folder");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device");
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a named pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is a socket");
    return QStringLiteral("it is not a regular file");
}

// Anybody may plant a link where a privileged program will write, in a shared
// folder such as /tmp or in a folder of their own: a link is followed only
// when it belongs to the one who runs the program (or to root, who could
// write the target anyway). Empty when `link` (at `linkPath`) may be followed.
QString untrustedLinkReason(const struct stat& link, const QByteArray& linkPath)
{
    if (link.st_uid == ::geteuid() || link.st_uid == 0)
        return {};
    const QString linkFolder = QFileInfo(QFile::decodeName(linkPath)).absolutePath();
    struct stat folderInfo {};
    const bool shared = ::stat(QFile::encodeName(linkFolder).constData(), &folderInfo) == 0 &&
                        (folderInfo.st_mode & S_ISVTX) && (folderInfo.st_mode & S_IWOTH);
    return shared ? QStringLiteral("it is a symbolic link of another user in a folder that others may write; not followed")
                  : QStringLiteral("it is a symbolic link of another user; not followed");
}

// Follows the chain of symbolic links from `resolved` (whose lstat is
// `linkInfo`), each looked at, not only the first; then the file's own path,
// the folders on the way being links too.
bool followLinks(QByteArray* resolved, struct stat* linkInfo, QString* error)
{
    const QByteArray start = *resolved;
    for (int links = 0; S_ISLNK(linkInfo->st_mode); ++links) {
        if (const QString reason = untrustedLinkReason(*linkInfo, *resolved); !reason.isEmpty()) {
            *error = reason;
            return false;
        }
        if (links >= 40) {
            *error = systemError(ELOOP);
            return false;
        }
        QByteArray next(static_cast<qsizetype>(linkInfo->st_size > 0 ? linkInfo->st_size : 4096) + 1, '\0');
        const ssize_t length = ::readlink(resolved->constData(), next.data(), static_cast<size_t>(next.size()));
        if (length < 0 || length >= next.size()) {
            *error = length < 0 ? systemError(errno) : QStringLiteral("its symbolic link changed while it was read");
            return false;
        }
        next.truncate(length);
        const QString linkFolder = QFileInfo(QFile::decodeName(*resolved)).absolutePath();
        *resolved = QFile::encodeName(QDir(linkFolder).absoluteFilePath(QFile::decodeName(next)));
        if (::lstat(resolved->constData(), linkInfo) != 0) {
            *error = errno == ENOENT ? QStringLiteral("it is a symbolic link to a file that does not exist")
                                     : systemError(errno);
            return false;
        }
    }
    if (*resolved == start)
        return true;
    char* real = ::realpath(resolved->constData(), nullptr);
    if (!real) {
        *error = systemError(errno);
        return false;
    }
    *resolved = real;
    std::free(real);
    return true;
}

}  // namespace

bool resolveOutputPath(const QString& path, OutputTarget* target, QString* error)
{
    *target = OutputTarget{};
    const QFileInfo pathInfo(path);
    const QByteArray folder = QFile::encodeName(pathInfo.absolutePath());
    struct stat folderInfo {};
    if (::stat(folder.constData(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) {
        *error = QStringLiteral("its folder does not exist");
        return false;
    }

    QByteArray resolved = QFile::encodeName(pathInfo.absoluteFilePath());
    struct stat linkInfo {};
    if (::lstat(resolved.constData(), &linkInfo) != 0) {
        if (errno != ENOENT) {
            *error = systemError(errno);
            return false;
        }
        target->path = pathInfo.absoluteFilePath();
        return true;
    }
    if (!followLinks(&resolved, &linkInfo, error))
        return false;

    struct stat info {};
    if (::stat(resolved.constData(), &info) != 0) {
        *error = systemError(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = kindOfFile(info.st_mode);
        return false;
    }
    target->path = QFile::decodeName(resolved);
    target->exists = true;
    target->identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    target->permissions = info.st_mode & 07777;
    return true;
}

}  // namespace att
