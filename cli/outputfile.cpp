#include "cli/outputfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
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

// The permissions a new file gets from this process.
mode_t newFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool fileIdentity(const QString& path, FileIdentity* identity)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    *identity = {info.st_dev, info.st_ino};
    return true;
}

bool checkOutputPath(const QString& path, const std::vector<GuardedFile>& guarded, OutputTarget* target,
                     QString* error)
{
    *target = OutputTarget{};
    const QFileInfo pathInfo(path);
    const QByteArray folder = QFile::encodeName(pathInfo.absolutePath());
    struct stat folderInfo {};
    if (::stat(folder.constData(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) {
        *error = QStringLiteral("its folder does not exist");
        return false;
    }

    const QByteArray name = QFile::encodeName(pathInfo.absoluteFilePath());
    struct stat linkInfo {};
    if (::lstat(name.constData(), &linkInfo) != 0) {
        if (errno != ENOENT) {
            *error = systemError(errno);
            return false;
        }
        target->path = pathInfo.absoluteFilePath();
        return true;
    }

    // Each link on the way is looked at, not only the first.
    QByteArray resolved = name;
    for (int links = 0; S_ISLNK(linkInfo.st_mode); ++links) {
        // Anybody may plant a link where a privileged program will write, in
        // a shared folder such as /tmp or in a folder of their own: a link is
        // followed only when it belongs to the one who runs the program (or
        // to root, who could write the target anyway).
        const QString linkFolder = QFileInfo(QFile::decodeName(resolved)).absolutePath();
        if (linkInfo.st_uid != ::geteuid() && linkInfo.st_uid != 0) {
            struct stat linkFolderInfo {};
            const bool shared = ::stat(QFile::encodeName(linkFolder).constData(), &linkFolderInfo) == 0 &&
                                (linkFolderInfo.st_mode & S_ISVTX) && (linkFolderInfo.st_mode & S_IWOTH);
            *error = shared ? QStringLiteral("it is a symbolic link of another user in a folder that others may "
                                             "write; not followed")
                            : QStringLiteral("it is a symbolic link of another user; not followed");
            return false;
        }
        if (links >= 40) {
            *error = systemError(ELOOP);
            return false;
        }
        QByteArray next(static_cast<qsizetype>(linkInfo.st_size > 0 ? linkInfo.st_size : 4096) + 1, '\0');
        const ssize_t length = ::readlink(resolved.constData(), next.data(), static_cast<size_t>(next.size()));
        if (length < 0 || length >= next.size()) {
            *error = length < 0 ? systemError(errno) : QStringLiteral("its symbolic link changed while it was read");
            return false;
        }
        next.truncate(length);
        resolved = QFile::encodeName(QDir(linkFolder).absoluteFilePath(QFile::decodeName(next)));
        if (::lstat(resolved.constData(), &linkInfo) != 0) {
            *error = errno == ENOENT ? QStringLiteral("it is a symbolic link to a file that does not exist")
                                     : systemError(errno);
            return false;
        }
    }
    if (resolved != name) {
        // The folders on the way may be links too: the file's own path.
        char* real = ::realpath(resolved.constData(), nullptr);
        if (!real) {
            *error = systemError(errno);
            return false;
        }
        resolved = real;
        std::free(real);
    }

    struct stat info {};
    if (::stat(resolved.constData(), &info) != 0) {
        *error = systemError(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = kindOfFile(info.st_mode);
        return false;
    }
    const FileIdentity identity{info.st_dev, info.st_ino};
    for (const GuardedFile& file : guarded) {
        if (file.identity == identity) {
            *error = QStringLiteral("it would replace %1").arg(file.what);
            return false;
        }
    }
    target->path = QFile::decodeName(resolved);
    target->exists = true;
    target->identity = identity;
    target->mode = info.st_mode & 07777;
    return true;
}

OutputFile::~OutputFile()
{
    discard();
}

void OutputFile::setError(const QString& what, int error)
{
    if (m_error.isEmpty())
        m_error = what.isEmpty() ? systemError(error) : what + QStringLiteral(": ") + systemError(error);
}

bool OutputFile::open(const OutputTarget& target, Mode mode, QString* error)
{
    discard();
    m_error.clear();
    m_mode = mode;
    m_ownsFd = true;
    const QByteArray path = QFile::encodeName(target.path);
    if (mode == Mode::Append) {
        // O_NOFOLLOW: a link put in place since the check is not followed;
        // O_NONBLOCK: nor does a named pipe put there hold the program up.
        m_fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            *error = systemError(errno);
            return false;
        }
        // What was checked must be what was opened: the file itself, or a
        // new file that no other name links to.
        struct stat info {};
        if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            (target.exists ? !(FileIdentity{info.st_dev, info.st_ino} == target.identity) : info.st_nlink > 1)) {
            *error = QStringLiteral("it was replaced while it was checked");
            closeFile();
            return false;
        }
        ::fcntl(m_fd, F_SETFL, O_WRONLY | O_APPEND);
        m_wholeSize = info.st_size;
        return true;
    }

    const QFileInfo info(target.path);
    m_targetPath = path;
    QByteArray pattern = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()) + ".XXXXXX";
    // mkostemp creates the file exclusively (O_EXCL) with a name of its own.
    m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (m_fd < 0) {
        *error = QStringLiteral("cannot create a file beside it: ") + systemError(errno);
        return false;
    }
    m_tempPath = pattern;
    if (::fchmod(m_fd, target.exists ? target.mode : newFileMode()) != 0) {
        *error = systemError(errno);
        discard();
        return false;
    }
    return true;
}

void OutputFile::openDescriptor(int fd)
{
    discard();
    m_error.clear();
    m_fd = fd;
    m_ownsFd = false;
    m_mode = Mode::Append;
}

bool OutputFile::write(const char* data, std::size_t size)
{
    if (m_fd < 0 || failed())
        return false;
    constexpr qsizetype kBufferSize = 64 * 1024;
    m_buffer.append(data, static_cast<qsizetype>(size));
    return m_buffer.size() < kBufferSize || flush();
}

bool OutputFile::flush()
{
    if (m_fd < 0 || failed())
        return false;
    const char* data = m_buffer.constData();
    const auto size = static_cast<std::size_t>(m_buffer.size());
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(m_fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            setError(QString(), n < 0 ? errno : ENOSPC);
            // Appending, the file keeps whole lines: a part written is taken back.
            if (m_mode == Mode::Append && m_ownsFd && done > 0)
                (void)::ftruncate(m_fd, m_wholeSize);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    m_wholeSize += static_cast<off_t>(size);
    m_buffer.clear();
    return true;
}

bool OutputFile::sync()
{
    if (!flush())
        return false;
    if (m_ownsFd && ::fsync(m_fd) != 0) {
        setError(QString(), errno);
        return false;
    }
    return true;
}

bool OutputFile::commit()
{
    if (m_fd < 0)
        return !failed();
    if (!m_ownsFd) {
        flush();
        m_fd = -1;
        return !failed();
    }
    if (!sync()) {
        discard();
        return false;
    }
    if (::close(m_fd) != 0) {
        m_fd = -1;
        setError(QString(), errno);
        discard();
        return false;
    }
    m_fd = -1;
    if (m_mode == Mode::Append)
        return true;
    if (::rename(m_tempPath.constData(), m_targetPath.constData()) != 0) {
        setError(QString(), errno);
        discard();
        return false;
    }
    m_tempPath.clear();
    // The rename itself is made durable with the folder.
    const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(m_targetPath)).absolutePath());
    if (const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void OutputFile::closeFile()
{
    m_buffer.clear();
    if (m_fd >= 0 && m_ownsFd)
        ::close(m_fd);
    m_fd = -1;
}

void OutputFile::discard()
{
    closeFile();
    if (!m_tempPath.isEmpty()) {
        ::unlink(m_tempPath.constData());
        m_tempPath.clear();
    }
}

}  // namespace att
