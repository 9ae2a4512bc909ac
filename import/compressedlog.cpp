#include "import/compressedlog.h"

#include <QFile>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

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
    return path.endsWith(QLatin1String(".gz"));
}

bool CompressedLog::open(OpenMode mode)
{
    if ((mode & ReadWrite) != ReadOnly) {
        setErrorString(QStringLiteral("a compressed log is read only"));
        return false;
    }
    close();
    errno = 0;
    gzFile file = gzopen(QFile::encodeName(m_path).constData(), "rb");
    if (!file) {
        setErrorString(errno != 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                  : QStringLiteral("cannot start decompressing"));
        return false;
    }
    gzbuffer(file, kInflateBuffer);
    m_file = file;
    return QIODevice::open(mode | Unbuffered);
}

void CompressedLog::close()
{
    if (m_file) {
        gzclose(handleOf(m_file));
        m_file = nullptr;
    }
    if (isOpen())
        QIODevice::close();
}

bool CompressedLog::skip(qint64 count, qsizetype keep, QByteArray* kept, qint64* skipped)
{
    if (skipped)
        *skipped = 0;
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
    const unsigned size = static_cast<unsigned>(std::min<qint64>(maxSize, std::numeric_limits<int>::max()));
    const int got = gzread(handleOf(m_file), data, size);
    if (got < 0) {
        int code = Z_OK;
        const char* message = gzerror(handleOf(m_file), &code);
        setErrorString(QStringLiteral("cannot decompress: %1").arg(QString::fromLocal8Bit(message)));
        return -1;
    }
    return got;
}

qint64 CompressedLog::writeData(const char*, qint64)
{
    return -1;
}

}  // namespace att
