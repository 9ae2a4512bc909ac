#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    // With setKeepTextBefore(), at least this much text before the current
    // read stays known to textBefore().
    static constexpr qsizetype kKeptTextBefore = 64 * 1024;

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
    // Asked just before and just after every read whether the device still
    // holds the text read so far; when not (a file truncated and written
    // again under the reader), the read counts as the end of the text for now
    // and nothing of it is used.
    void setContinuityCheck(std::function<bool()> stillHolds) { m_stillHolds = std::move(stillHolds); }

    // For a log that is still being written. A last line without its line end
    // is held back: next() answers End and bytesRead() leaves it out, and when
    // the device has grown, next() reads on and returns it once it is complete.
    // A Ctrl-Z still ends the text for good; one that begins a line makes no line,
    // and the text before one ends before it, so a reading that starts there ends at once.
    void setHoldPartialLine(bool hold) { m_holdPartial = hold; }

    // For a log read from a checkpoint on: a Ctrl-Z does not end the text but
    // is dropped from its line as a stray byte, and its offset is kept for
    // takeEndOfTextMarks(), so that lines written after it are still read.
    void setReadPastEndOfText(bool pass) { m_readPastEndOfText = pass; }
    // The offsets of the Ctrl-Z bytes read past since the last call.
    std::vector<std::int64_t> takeEndOfTextMarks() { return std::exchange(m_endOfTextMarks, {}); }
    bool hasEndOfTextMarks() const { return !m_endOfTextMarks.empty(); }

    // Keeps the last bytes read, so that textBefore() can tell them.
    void setKeepTextBefore(bool keep) { m_keepTextBefore = keep; }
    // With setKeepTextBefore(): the bytes of the text just before offset `end`
    // (at most `count`), `end` lying within what the last read brought or at
    // its end; fewer where the reading began later than `count` bytes before.
    QByteArray textBefore(std::int64_t end, qsizetype count) const;

    // Reads the next line into `line`, without its line end.
    Result next(std::string& line);

    // Returns a held-back last line as complete, for a log that will be written
    // no more. End when there is none.
    Result takePartialLine(std::string& line);
    bool hasPartialLine() const { return m_held; }
    // Whether a Ctrl-Z ended the text.
    bool endOfText() const { return m_endOfText; }

    // Forgets everything read and counts on from `offset` and `lineNumber`;
    // the caller has positioned the device there. `textBefore` is the text
    // just before `offset`, for textBefore().
    void restart(std::int64_t offset, std::int64_t lineNumber, const QByteArray& textBefore = {});

    // 1-based number of the line last returned.
    std::int64_t lineNumber() const { return m_lineNumber; }
    // Bytes of the text up to the end of the line last returned, line end and
    // Ctrl-Z included (unless the partial lines are held back). The
    // position the next line starts from.
    std::int64_t bytesRead() const { return m_lineEnd; }
    // Bytes taken from the device so far: bytesRead() and a held-back line.
    std::int64_t bytesTaken() const { return m_bytesTaken; }
    // Why the last call answered Error.
    QString errorString() const { return m_error; }

private:
    bool fill();
    // At the end of the chunk: reads the next one. The result when the line
    // in `line` (so far) ends the call there; none when there is more to read.
    std::optional<Result> refill(std::string& line, bool tooLong, bool sawAnything);
    // Keeps the start of a line in `line` for the next call.
    void holdLine(std::string& line, bool tooLong);
    Result lineDone(bool tooLong, std::int64_t end);

    QIODevice& m_device;
    const std::atomic<bool>* m_stop = nullptr;
    std::function<void()> m_beforeRead;
    std::function<bool()> m_stillHolds;
    QByteArray m_chunk;
    qsizetype m_pos = 0;
    std::int64_t m_chunkStart = 0;  // the offset of m_chunk's first byte
    QByteArray m_before;            // the bytes just before m_chunkStart, while kept
    QByteArray m_lineEndText;       // the bytes just before m_lineEndTextAt
    std::int64_t m_lineEndTextAt = -1;
    bool m_keepTextBefore = false;
    bool m_readPastEndOfText = false;
    std::vector<std::int64_t> m_endOfTextMarks;
    std::int64_t m_lineNumber = 0;
    std::int64_t m_bytesTaken = 0;
    std::int64_t m_lineEnd = 0;
    bool m_endOfText = false;
    bool m_holdPartial = false;
    bool m_held = false;  // m_heldLine holds the start of a line
    bool m_heldTooLong = false;
    std::string m_heldLine;
    QString m_error;
};

}  // namespace att
