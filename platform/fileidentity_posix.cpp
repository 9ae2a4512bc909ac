/*
 * Looks at files through stat, fstat and statx, by path or by open descriptor. Each call fills a
 * local record that becomes the result, and a failed call gives an empty optional or string.
 * Identities compared within a run use device and inode, while the lasting text needs statx and so
 * stays empty outside Linux.
 */
#include "platform/fileidentity.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

namespace att {

namespace {

FileIdentity identityOf(const struct stat& info)
{
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

#ifdef __linux__
QString lastingText(const struct statx& info)
{
    QString text = QString::number(info.stx_ino);
    // The nanoseconds are padded to nine digits: inode 77 born at 5 s and 42 ns gives
    // 77-5.000000042, and without a birth time just 77.
    if (info.stx_mask & STATX_BTIME)
        text += QStringLiteral("-%1.%2").arg(info.stx_btime.tv_sec).arg(info.stx_btime.tv_nsec, 9, 10, QLatin1Char('0'));
    return text;
}
#endif

}  // namespace

std::optional<FileIdentity> identityOfPath(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return identityOf(info);
}

std::optional<FileIdentity> identityOfDescriptor(int descriptor)
{
    struct stat info {};
    if (descriptor < 0 || ::fstat(descriptor, &info) != 0)
        return std::nullopt;
    return identityOf(info);
}

// Birth times come from statx, which only Linux has; elsewhere the identity
// is left unknown rather than told by the inode alone.
QString lastingIdentityOfPath(const QString& path)
{
#ifdef __linux__
    struct statx info {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_INO | STATX_BTIME, &info) == 0)
        return lastingText(info);
#else
    Q_UNUSED(path);
#endif
    return {};
}

QString lastingIdentityOfDescriptor(int descriptor)
{
#ifdef __linux__
    struct statx info {};
    // Negative descriptors are refused first: AT_FDCWD is negative too, and with an empty path it
    // would describe the working directory.
    if (descriptor >= 0 && ::statx(descriptor, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) == 0)
        return lastingText(info);
#else
    Q_UNUSED(descriptor);
#endif
    return {};
}

std::optional<FileStatus> statusOfDescriptor(int descriptor)
{
    struct stat info {};
    if (descriptor < 0 || ::fstat(descriptor, &info) != 0)
        return std::nullopt;
#ifdef __APPLE__
    const struct timespec modified = info.st_mtimespec;
#else
    const struct timespec modified = info.st_mtim;
#endif
    // The seconds are widened before multiplying, as 3 s is already 3,000,000,000 ns, too much for
    // a signed 32-bit value.
    return FileStatus{static_cast<std::int64_t>(info.st_size),
                      static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec};
}

std::optional<std::int64_t> sizeOfPath(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

}  // namespace att
