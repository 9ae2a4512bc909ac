/*
 * Reads files through plain POSIX descriptors. For a whole file, the path is opened, kind and size
 * are checked on the open descriptor, and readToEnd then pulls the bytes through a lambda that
 * makes one read at a time. The other functions work on a descriptor passed in: sequential reads
 * and seeks share its kernel position, while reads at an offset go through pread, which leaves
 * that position alone. A read interrupted by a signal is started again.
 */
#include "platform/fileread.h"

#include "platform/boundedread.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace att {

namespace {

QString kindOf(mode_t mode)
{
    // The permission bits share this field: a pipe's 0010644 masked with S_IFMT leaves 0010000,
    // which is S_IFIFO.
    switch (mode & S_IFMT) {
    case S_IFIFO: return QStringLiteral("a named pipe");
    case S_IFCHR: return QStringLiteral("a character device");
    case S_IFBLK: return QStringLiteral("a block device");
    case S_IFDIR: return QStringLiteral("a directory");
    case S_IFSOCK: return QStringLiteral("a socket");
    default: return QStringLiteral("no regular file");
    }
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
    // A copy would close the same number twice, and the second close could hit a file opened
    // since.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};


}  // namespace

RegularFileRead readRegularFile(const QString& path, qint64 maxBytes, QByteArray* bytes, QString* error)
{
    bytes->clear();
    error->clear();
    // Without O_NONBLOCK, opening a named pipe waits for a writer, and a signal
    // handler installed with restarting calls could never end that wait.
    const Descriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        const int code = errno;
        *error = qt_error_string(code);
        // Only ENOENT means that nothing is there; a refused permission, for example, is
        // Unreadable.
        return code == ENOENT ? RegularFileRead::Missing : RegularFileRead::Unreadable;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        *error = qt_error_string(errno);
        return RegularFileRead::Unreadable;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = QStringLiteral("it is %1, not a regular file").arg(kindOf(info.st_mode));
        return RegularFileRead::NotRegular;
    }
    // The size is only a hint (a file may grow, or report none).
    if (info.st_size > maxBytes)
        return RegularFileRead::TooLarge;
    return readToEnd(
        [&](char* data, qint64 size, QString* readError) -> qint64 {
            for (;;) {
                const ssize_t n = ::read(file.get(), data, static_cast<size_t>(size));
                if (n >= 0 || errno != EINTR) {
                    if (n < 0)
                        *readError = qt_error_string(errno);
                    return n;
                }
            }
        },
        maxBytes, bytes, error);
}

qint64 readAvailable(int descriptor, char* data, qint64 size, QString* error)
{
    for (;;) {
        const ssize_t got = ::read(descriptor, data, static_cast<size_t>(size));
        if (got >= 0)
            return got;
        if (errno != EINTR) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return -1;
        }
    }
}

bool seekDescriptor(int descriptor, qint64 pos)
{
    return ::lseek(descriptor, static_cast<off_t>(pos), SEEK_SET) >= 0;
}

QByteArray readAt(int descriptor, qint64 pos, qint64 size)
{
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    qint64 got = 0;
    while (got < size) {
        const ssize_t n =
            ::pread(descriptor, bytes.data() + got, static_cast<size_t>(size - got), static_cast<off_t>(pos + got));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file. An error stops the loop too, and the bytes read before it
        // are kept.
        if (n <= 0)
            break;
        got += n;
    }
    // The buffer starts uninitialized, so the unread tail must go: 8 bytes asked at position 6 of
    // a 10-byte file leave 4.
    bytes.truncate(static_cast<qsizetype>(got));
    return bytes;
}

int openDescriptorForReading(const QString& path, QString* error)
{
    // Opened blocking, unlike in readRegularFile: on a named pipe this waits for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return fd;
}

void closeDescriptor(int descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
}

}  // namespace att
