/*
 * Writes files through POSIX descriptors, either appending to a checked file or filling a new one
 * that later takes the target's place. For a replacement the order is createBeside(), write(),
 * sync(), close(), then replaceFile(), so that the data is on the disk before the name points to
 * it. Opening sets the handle and the owned flag, and the latter decides whether sync() acts on
 * the descriptor.
 */
#include "platform/writablefile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace att {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The permissions a new file gets from this process.
mode_t newFileMode()
{
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives 0666
    // & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

int fdOf(std::intptr_t handle)
{
    return static_cast<int>(handle);
}

}  // namespace

bool WritableFile::closeHandle(std::intptr_t handle, QString* error)
{
    if (::close(fdOf(handle)) != 0) {
        *error = systemError(errno);
        return false;
    }
    return true;
}

bool WritableFile::openToAppend(const QString& path, const std::optional<FileIdentity>& expected, QString* error)
{
    m_path.clear();
    // O_NOFOLLOW: a link put in place since the check is not followed;
    // O_NONBLOCK: nor does a named pipe put there hold the program up.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = systemError(errno);
        return false;
    }
    // What was checked must be what was opened: the file itself, or a new
    // file that no other name links to.
    struct stat info {};
    // fstat looks at the open file, so a later change at the path cannot alter the answer. Device
    // and inode together identify it.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        (expected ? !(FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)} ==
                      *expected)
                  : info.st_nlink > 1)) {
        *error = QStringLiteral("it was replaced while it was checked");
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    m_handle = fd;
    m_owned = true;
    m_sizeAtOpen = info.st_size;
    return true;
}

bool WritableFile::createBeside(const QString& target, const std::optional<std::uint32_t>& permissions,
                                QString* error)
{
    const QFileInfo info(target);
    // For /out/log.txt this is /out/.log.txt.XXXXXX; mkostemp overwrites the X's in place, so the
    // pattern then holds the real name. Being in the same folder lets rename() work, which cannot
    // cross file systems.
    QByteArray pattern = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()) + ".XXXXXX";
    // mkostemp creates the file exclusively (O_EXCL) with a name of its own.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot create a file beside it: ") + systemError(errno);
        return false;
    }
    // mkostemp creates the file with mode 0600, so the mode is always set here; fchmod is not
    // subject to the umask.
    if (::fchmod(fd, permissions ? static_cast<mode_t>(*permissions) : newFileMode()) != 0) {
        *error = systemError(errno);
        ::close(fd);
        ::unlink(pattern.constData());
        return false;
    }
    m_handle = fd;
    m_owned = true;
    m_path = QFile::decodeName(pattern);
    return true;
}

void WritableFile::adoptDescriptor(int descriptor)
{
    m_handle = descriptor;
    // Not owned: sync() skips it, and close() only forgets the number.
    m_owned = false;
    m_path.clear();
}

bool WritableFile::write(const char* data, std::size_t size, std::size_t* written, QString* error)
{
    std::size_t done = 0;
    while (done < size) {
        // The system may take only part: if 4096 of 10000 bytes go in, the next turn offers the
        // remaining 5904.
        const ssize_t n = ::write(fdOf(m_handle), data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno and would repeat forever, so it is reported as a
        // full disk.
        if (n <= 0) {
            *error = systemError(n < 0 ? errno : ENOSPC);
            *written = done;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    *written = done;
    return true;
}

bool WritableFile::truncate(std::int64_t size)
{
    return ::ftruncate(fdOf(m_handle), static_cast<off_t>(size)) == 0;
}

bool WritableFile::sync(QString* error)
{
    if (m_owned && ::fsync(fdOf(m_handle)) != 0) {
        *error = systemError(errno);
        return false;
    }
    return true;
}

bool replaceFile(const QString& from, const QString& to, QString* error)
{
    const QByteArray target = QFile::encodeName(to);
    if (::rename(QFile::encodeName(from).constData(), target.constData()) != 0) {
        *error = systemError(errno);
        return false;
    }
    // The rename itself is made durable with the folder.
    const QByteArray folder = QFile::encodeName(QFileInfo(to).absolutePath());
    // The rename has already happened, so nothing from here on returns false, which would promise
    // that both files are as they were.
    if (const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void removeFile(const QString& path)
{
    ::unlink(QFile::encodeName(path).constData());
}

}  // namespace att
