#pragma once

#include <QIODevice>
#include <QString>

#include <chrono>

class QElapsedTimer;

namespace att {

// A gzip-compressed log (a rotated log, `att.log.1.gz`) read as the text it
// holds: a sequential device that decompresses as it is read, so that memory
// stays small whatever the file's size. Several gzip members one after the
// other read as one text; a file that is not gzip reads as it is.
class CompressedLog final : public QIODevice {
public:
    explicit CompressedLog(const QString& path);
    ~CompressedLog() override;
    CompressedLog(const CompressedLog&) = delete;
    CompressedLog& operator=(const CompressedLog&) = delete;

    // Whether `path` names a gzip-compressed file by its name.
    static bool isCompressedName(const QString& path);

    // ReadOnly only. False with errorString() set when the file cannot be opened.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return true; }

    // Reads and drops `count` bytes of text; false when the text ends first or
    // cannot be read. The last `keep` of them (at most) go to `kept`, and how
    // many there were to `skipped`.
    bool skip(qint64 count, qsizetype keep, QByteArray* kept, qint64* skipped = nullptr);

    QString path() const { return m_path; }
    // The descriptor of the file read, while open; -1 otherwise.
    int handle() const { return m_fd; }

    // A file still being compressed (logrotate's gzip writing it) ends in the
    // middle of its stream, or is still empty. With a wait set, a read that
    // meets such an end, or a file of less than two bytes, waits for the rest,
    // up to `wait` without anything new, and then fails; without one (the
    // default), the text simply ends there.
    void setWaitForWholeStream(std::chrono::milliseconds wait) { m_wait = wait; }
    // How long a rotated part being compressed may go without growing.
    static constexpr std::chrono::milliseconds kUnfinishedWait{10000};

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    qint64 fileSize() const;
    // Waits a moment for a file being compressed to grow; false with
    // errorString() set once it has not grown for the wait set.
    bool waitForMore(QElapsedTimer* sinceNews);

private:
    QString m_path;
    void* m_file = nullptr;  // gzFile
    int m_fd = -1;           // the file gzFile reads
    std::chrono::milliseconds m_wait{0};
    bool m_magicPresent = false;  // the file held a gzip stream's first two bytes when waited for
};

}  // namespace att
