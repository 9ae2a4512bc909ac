/*
 * Presents a gzip file as a sequential device whose text is decompressed by zlib on demand. open()
 * obtains a descriptor and hands it to zlib, and from then on the two are released together by
 * close(). Reads, including those of skip(), arrive in readData(), which either reports an
 * unfinished stream as the end of the text or, with a wait set, polls the file until more can be
 * read or the wait runs out.
 */
#include "import/compressedlog.h"

#include "platform/fileidentity.h"
#include "platform/fileread.h"

#include <QElapsedTimer>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

namespace att {

namespace {

constexpr unsigned kInflateBuffer = 256 * 1024;

gzFile handleOf(void* file)
{
    return static_cast<gzFile>(file);
}

}  // namespace

CompressedLog::CompressedLog(const QString& path) : m_path(path) {}

CompressedLog::~CompressedLog()
{
    close();
}

bool CompressedLog::isCompressedName(const QString& path)
{
    // Goes by the name alone and minds case: "att.log.1.gz" matches, "att.log.1.GZ" does not.
    return path.endsWith(QLatin1String(".gz"));
}

bool CompressedLog::open(OpenMode mode)
{
    // The mask ignores flags such as Text and looks only at the read and write bits.
    if ((mode & ReadWrite) != ReadOnly) {
        setErrorString(QStringLiteral("a compressed log is read only"));
        return false;
    }
    close();
    QString error;
    const int fd = openDescriptorForReading(m_path, &error);
    if (fd < 0) {
        setErrorString(error);
        return false;
    }
    errno = 0;
    gzFile file = gzdopen(fd, "rb");
    if (!file) {
        // When gzdopen() fails it has not taken over the descriptor, so it is closed here.
        closeDescriptor(fd);
        setErrorString(errno != 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                  : QStringLiteral("cannot start decompressing"));
        return false;
    }
    // zlib accepts a buffer size only before the first read.
    gzbuffer(file, kInflateBuffer);
    m_file = file;
    m_fd = fd;
    m_magicPresent = false;
    // zlib already buffers, so QIODevice is told not to keep a second buffer.
    return QIODevice::open(mode | Unbuffered);
}

void CompressedLog::close()
{
    // The handle and the device state are checked separately, so closing twice, as the destructor
    // may do, is harmless.
    if (m_file) {
        gzclose(handleOf(m_file));  // closes m_fd too
        m_file = nullptr;
        m_fd = -1;
    }
    if (isOpen())
        QIODevice::close();
}

bool CompressedLog::skip(qint64 count, qsizetype keep, QByteArray* kept, qint64* skipped)
{
    if (skipped)
        *skipped = 0;
    // At least one byte and at most 256 KiB, so a large `count` is read in pieces.
    QByteArray buffer(static_cast<qsizetype>(std::min<qint64>(kInflateBuffer, std::max<qint64>(count, 1))),
                      Qt::Uninitialized);
    kept->clear();
    while (count > 0) {
        const qint64 got = read(buffer.data(), std::min<qint64>(count, buffer.size()));
        if (got <= 0)
            return false;
        count -= got;
        if (skipped)
            *skipped += got;
        // A piece that covers `keep` replaces the tail; a shorter one is appended and the front
        // trimmed. With keep 4, "abcd" followed by "ef" becomes "cdef".
        if (got >= keep) {
            *kept = QByteArray(buffer.constData() + (got - keep), keep);
        } else {
            kept->append(buffer.constData(), static_cast<qsizetype>(got));
            if (kept->size() > keep)
                kept->remove(0, kept->size() - keep);
        }
    }
    return true;
}

qint64 CompressedLog::readData(char* data, qint64 maxSize)
{
    if (!m_file)
        return -1;
    // Shared by both waits below and started by the first of them; the next call starts afresh.
    QElapsedTimer sinceNews;
    // zlib tells a gzip stream from plain text by its first two bytes, once:
    // a file still being compressed is looked into only when it holds them,
    // or a file caught empty or a byte long would be read as plain text.
    while (m_wait.count() > 0 && !m_magicPresent) {
        m_magicPresent = fileSize() >= 2;
        if (!m_magicPresent && !waitForMore(&sinceNews))
            return -1;
    }
    // gzread() returns its count as an int, so larger requests are cut to what that can hold.
    const unsigned size = static_cast<unsigned>(std::min<qint64>(maxSize, std::numeric_limits<int>::max()));
    for (;;) {
        const int got = gzread(handleOf(m_file), data, size);
        int code = Z_OK;
        const char* message = gzerror(handleOf(m_file), &code);
        if (got < 0) {
            setErrorString(QStringLiteral("cannot decompress: %1").arg(QString::fromLocal8Bit(message)));
            return -1;
        }
        // The end of the file in the middle of a gzip stream: the compression
        // is still under way.
        const bool unfinished = got == 0 && code == Z_BUF_ERROR;
        // Text already decompressed is returned at once, and a finished stream returns 0.
        if (!unfinished || m_wait.count() == 0)
            return got;
        if (!waitForMore(&sinceNews))
            return -1;
        // zlib remembers the end it met; clearing that lets the next gzread() look at the file
        // again.
        gzclearerr(handleOf(m_file));
    }
}

bool CompressedLog::waitForMore(QElapsedTimer* sinceNews)
{
    if (!sinceNews->isValid())
        sinceNews->start();
    if (sinceNews->hasExpired(m_wait.count())) {
        setErrorString(QStringLiteral("it ends before its compressed text does, and nothing was added for %1 s")
                           .arg(m_wait.count() / 1000.0));
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
}

qint64 CompressedLog::fileSize() const
{
    const std::optional<FileStatus> status = statusOfDescriptor(m_fd);
    // An unknown size gives -1, which readData() treats like a file still too short to look into.
    return status ? status->size : -1;
}

qint64 CompressedLog::writeData(const char*, qint64)
{
    return -1;
}

}  // namespace att
