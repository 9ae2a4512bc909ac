#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class QIODevice;

namespace att {

// Reads a log file line by line with memory bounded by the longest line, not
// by the file. Lines end at LF or CR LF; a CR elsewhere is dropped from the line;
// a Ctrl-Z (0x1A) ends the text: the characters before it on its line still
// make a line, and nothing after it is read.
//
// `device` must be open for reading and stay live while the reader is in use.
class LogReader {
public:
    // Lines longer than this are skipped whole and reported as too long: a
    // packet line needs a few thousand characters at most.
    static constexpr std::size_t kMaxLineLength = 16 * 1024 * 1024;

    enum class Result { Line, TooLong, End, Error, Stopped };

    explicit LogReader(QIODevice& device);

    // When `*stop` becomes true, next() answers Stopped at its next chunk, even
    // in the middle of an endless line. `stop` must outlive the reader.
    void setStopFlag(const std::atomic<bool>* stop) { m_stop = stop; }
    // Called before every read from the device, which may block (a pipe).
    void setBeforeRead(std::function<void()> hook) { m_beforeRead = std::move(hook); }

    // Reads the next line into `line`, without its line end.
    Result next(std::string& line);

    // 1-based number of the line last returned.
    std::int64_t lineNumber() const { return m_lineNumber; }
    // Bytes consumed so far, for progress.
    std::int64_t bytesRead() const { return m_bytesRead; }
    // Why the last call answered Error.
    QString errorString() const { return m_error; }

private:
    bool fill();

    QIODevice& m_device;
    const std::atomic<bool>* m_stop = nullptr;
    std::function<void()> m_beforeRead;
    QByteArray m_chunk;
    qsizetype m_pos = 0;
    std::int64_t m_lineNumber = 0;
    std::int64_t m_bytesRead = 0;
    bool m_endOfText = false;
    QString m_error;
};

}  // namespace att
