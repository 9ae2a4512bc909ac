#include "settings/settingfile.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace att {

namespace {

QString tooLarge(qint64 maxBytes)
{
    return QStringLiteral("it is larger than %1 bytes, too large for a setting").arg(maxBytes);
}

#ifdef Q_OS_UNIX

QString kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("no regular file");
}

// Closes the descriptor however the reading ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

#endif

}  // namespace

SettingFileRead readSettingFile(const QString& path, QByteArray* bytes, QString* error, qint64 maxBytes)
{
    bytes->clear();
    error->clear();
#ifdef Q_OS_UNIX
    // Without O_NONBLOCK, opening a named pipe waits for a writer, and a signal
    // handler installed with restarting calls could never end that wait.
    const Descriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        const int code = errno;
        *error = qt_error_string(code);
        return code == ENOENT ? SettingFileRead::Missing : SettingFileRead::Unreadable;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        *error = qt_error_string(errno);
        return SettingFileRead::Unreadable;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = QStringLiteral("it is %1, not a regular file").arg(kindOf(info.st_mode));
        return SettingFileRead::Refused;
    }
    if (info.st_size > maxBytes) {
        *error = tooLarge(maxBytes);
        return SettingFileRead::Refused;
    }
    // The size is only a hint (a file may grow, or report none): at most one
    // chunk past the limit is ever read.
    QByteArray content;
    char chunk[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = qt_error_string(errno);
            return SettingFileRead::Unreadable;
        }
        if (n == 0)
            break;
        content.append(chunk, static_cast<qsizetype>(n));
        if (content.size() > maxBytes) {
            *error = tooLarge(maxBytes);
            return SettingFileRead::Refused;
        }
    }
    *bytes = std::move(content);
    return SettingFileRead::Read;
#else
    const QFileInfo info(path);
    if (!info.exists()) {
        *error = QStringLiteral("no such file");
        return SettingFileRead::Missing;
    }
    if (!info.isFile()) {
        *error = QStringLiteral("it is not a regular file");
        return SettingFileRead::Refused;
    }
    if (info.size() > maxBytes) {
        *error = tooLarge(maxBytes);
        return SettingFileRead::Refused;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return SettingFileRead::Unreadable;
    }
    QByteArray content = file.read(maxBytes + 1);
    if (content.size() > maxBytes) {
        *error = tooLarge(maxBytes);
        return SettingFileRead::Refused;
    }
    *bytes = std::move(content);
    return SettingFileRead::Read;
#endif
}

}  // namespace att
