/*
 * Reads one log file at a time, plain or compressed, from a byte offset onward and turns its lines
 * into entries of m_batch. open() fills a Source on the side, checks which file it got, connects a
 * LogReader to it and then makes it m_source. The reading, position and comparison methods work on
 * m_source, so open() has to succeed before they are called. drain() queues lines until the text
 * ends, and finishEarlierFile() adds a last unfinished one. Fingerprint and tail go with each
 * line, so that its end can be found again in a renamed or copied file.
 */
#include "import/resumedlogsource.h"

#include "import/compressedlog.h"
#include "platform/changenotifier.h"
#include "platform/fileread.h"

#include <QDateTime>

#include <algorithm>
#include <string>
#include <utility>

// The file a resumed log is read from now: opening it at a checkpoint,
// reading its lines, and where its reading stands.
namespace att {

namespace {

std::string noticeText(const QString& notice)
{
    return notice.toUtf8().toStdString();
}

// A part opened by its name that is not the file found under that name.
QString renamedMeanwhile(const QString& filePath)
{
    return QStringLiteral("cannot open log file %1: a rotation gave its name to another file").arg(filePath);
}

}  // namespace

// Opens the compressed part source.filePath and decompresses it up to
// `offset`; the text before the offset goes to `textBefore`.
bool ResumedLog::openCompressed(Source& source, std::int64_t offset, QByteArray* textBefore, QString* error)
{
    const QString& filePath = source.filePath;
    // Its first bytes for the fingerprints, then the text up to the offset;
    // a part found while logrotate still compresses it is read whole.
    CompressedLog headLog(filePath);
    // A second reader of the same file: this one is moved on to the offset and becomes the device,
    // while headLog stays at the beginning to supply the head.
    auto log = std::make_unique<CompressedLog>(filePath);
    for (CompressedLog* opening : {&headLog, log.get()}) {
        opening->setWaitForWholeStream(CompressedLog::kUnfinishedWait);
        if (!opening->open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot open log file %1: %2").arg(filePath, opening->errorString());
            return false;
        }
    }
    // Both identities come from the open descriptors, not from the path: a rotation between the
    // two opens could otherwise pair the head of one file with the text of another.
    source.id = identityOfDescriptor(log->handle());
    if (identityOfDescriptor(headLog.handle()) != source.id) {
        *error = renamedMeanwhile(filePath);
        return false;
    }
    source.head = headLog.read(LogFingerprint::kMaxBytes);
    if (offset > 0 && !log->skip(offset, static_cast<qsizetype>(tailBytesAt(offset)), textBefore)) {
        *error = QStringLiteral("cannot read log file %1: it ends before byte %2").arg(filePath).arg(offset);
        return false;
    }
    source.identity = lastingIdentityOfDescriptor(log->handle());
    // source.file stays null here, which is how the rest of the class tells a compressed part from
    // a plain file.
    source.device = std::move(log);
    return true;
}

// Opens the plain file source.filePath at `offset`; the text before the
// offset goes to `textBefore`.
bool ResumedLog::openPlain(Source& source, std::int64_t offset, QByteArray* textBefore, QString* error)
{
    const QString& filePath = source.filePath;
    auto file = std::make_unique<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot open log file %1: %2").arg(filePath, file->errorString());
        return false;
    }
    // A pipe or the like has no positions, so neither the seek below nor the later comparisons
    // with text already read could work on it.
    if (file->isSequential()) {
        *error = QStringLiteral("cannot resume reading log file %1: it is not a regular file").arg(filePath);
        return false;
    }
    if (offset > 0 && !file->seek(offset)) {
        *error = QStringLiteral("cannot read log file %1: %2").arg(filePath, file->errorString());
        return false;
    }
    // If tailBytesAt(1000) gives 256, for example, bytes 744 to 999 are read: the text that ends
    // exactly where the reading starts.
    const std::int64_t before = tailBytesAt(offset);
    *textBefore = readAt(file->handle(), offset - before, before);
    source.identity = lastingIdentityOfDescriptor(file->handle());
    source.id = identityOfDescriptor(file->handle());
    // Taken before the move: device owns the QFile, and file is a second, non-owning pointer to
    // the same object.
    source.file = file.get();
    source.device = std::move(file);
    return true;
}

FileStatus statusNow(QFile& file)
{
    if (const std::optional<FileStatus> status = statusOfDescriptor(file.handle()))
        return *status;
    // Size and modification time are what lookAtFile() needs here to notice by comparison that the
    // file changed since its last look.
    return {file.size(), file.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch()};
}

// Everything that can fail comes before m_source, m_batch and the sink are touched, so after a
// false return the file read until then is still the current one.
bool ResumedLog::open(const QString& filePath, std::int64_t offset, std::int64_t lineNumber,
                      const LogFingerprint& known, const QString& notice, QString* error,
                      const std::optional<FileIdentity>& expected)
{
    auto source = std::make_unique<Source>();
    source->filePath = filePath;
    QByteArray textBefore;
    if (!(CompressedLog::isCompressedName(filePath) ? openCompressed(*source, offset, &textBefore, error)
                                                     : openPlain(*source, offset, &textBefore, error)))
        return false;
    // The name was looked up earlier and may belong to another file by now. An identity the system
    // did not tell counts as a mismatch too, since an empty optional differs from a set one.
    if (expected && source->id != expected) {
        *error = renamedMeanwhile(filePath);
        return false;
    }
    // The reader works on the device by reference. Source declares device before reader, so the
    // reader is destroyed first.
    source->reader = std::make_unique<LogReader>(*source->device);
    LogReader& reader = *source->reader;
    reader.setHoldPartialLine(true);
    reader.setKeepTextBefore(true);
    reader.setReadPastEndOfText(true);
    reader.setStopFlag(&m_stop);
    // The text before the offset is handed over so that the tail of the first lines can reach back
    // beyond the place where this reading began.
    reader.restart(offset, lineNumber, textBefore);
    // Copied and truncated under the reader, then written past where it
    // stands: the new text must not be read as the rest of the old.
    if (source->file)
        reader.setContinuityCheck([this] { return stillHoldsTextRead(); });
    // Lines already read go to the importer before the next read.
    reader.setBeforeRead([this] {
        if (!m_stopped)
            flush();
    });
    // Taken from the caller, not computed from the file just opened: lookAtFile() compares the
    // file's first bytes with it and so notices other content.
    source->fingerprint = known;
    if (source->file) {
        if (known.bytes > 0)
            source->head = readAt(source->file->handle(), 0, known.bytes);
        // lookAtFile() raises this as the file grows; a later size below it means a truncation.
        source->sizeSeen = statusNow(*source->file).size;
        m_sink.setTotalBytes(source->sizeSeen);
        if (m_watch)
            m_watch->watchFile(filePath);
    } else {
        m_sink.setTotalBytes(0);
    }
    // The callbacks set above go through m_source, not through the local source, so the reader
    // must not be asked for text before this line.
    m_source = std::move(source);

    // The Start entry stands in the batch before the lines of this file and may follow lines of
    // the previous one that are still waiting there.
    LogEntry& start = m_batch.emplace_back();
    start.kind = LogEntry::Kind::Start;
    start.lineNumber = lineNumber;
    start.endOffset = offset;
    start.text = noticeText(notice);
    start.fingerprint = known;
    start.fileId = m_source->identity.toStdString();
    if (m_batch.size() >= kFeedBatchLines)
        flush();
    return true;
}

// True means the end of the text or a stop, which the caller tells apart by m_stopped; false means
// a read error, described in *error.
bool ResumedLog::drain(QString* error)
{
    LogReader& reader = *m_source->reader;
    std::string line;
    for (;;) {
        if (m_stopped)
            return true;
        const LogReader::Result result = reader.next(line);
        // Marks are queued before the result is looked at, so they precede the line just read and
        // are not lost when the result is an end or an error.
        if (reader.hasEndOfTextMarks()) {
            for (const std::int64_t mark : reader.takeEndOfTextMarks()) {
                LogEntry& entry = m_batch.emplace_back();
                entry.kind = LogEntry::Kind::EndOfText;
                entry.endOffset = mark;
            }
        }
        switch (result) {
        case LogReader::Result::Stopped:
            m_stopped = true;
            return true;
        case LogReader::Result::Error:
            *error = QStringLiteral("cannot read log file %1: %2").arg(m_source->filePath, reader.errorString());
            return false;
        case LogReader::Result::End:
            return true;
        case LogReader::Result::Line:
        case LogReader::Result::TooLong:
            break;
        }
        // appendEntry() has to come first: fingerprint and tail are both taken for the endOffset
        // it sets.
        LogEntry& entry = appendEntry(m_batch, reader, result, line);
        entry.fingerprint = fingerprintAt(entry.endOffset);
        entry.tail = reader.textBefore(entry.endOffset, static_cast<qsizetype>(tailBytesAt(entry.endOffset)));
        if (m_batch.size() >= kFeedBatchLines)
            flush();
    }
}

bool ResumedLog::finishEarlierFile()
{
    // The writer has gone on to the new file: a last line without its line end
    // in the old one is all of that line there will ever be.
    LogReader& reader = *m_source->reader;
    std::string line;
    const LogReader::Result result = reader.takePartialLine(line);
    if (result == LogReader::Result::Line || result == LogReader::Result::TooLong) {
        LogEntry& entry = appendEntry(m_batch, reader, result, line);
        entry.fingerprint = fingerprintAt(entry.endOffset);
        entry.tail = reader.textBefore(entry.endOffset, static_cast<qsizetype>(tailBytesAt(entry.endOffset)));
    }
    // Needed without a last line as well: drain() leaves entries in the batch while they are fewer
    // than kFeedBatchLines.
    return flush();
}

// At offset 0 the tail stays unset and the fingerprint covers no bytes; RotatedLogFinder matches
// no file to such a checkpoint.
LogCheckpoint ResumedLog::positionNow()
{
    LogReader& reader = *m_source->reader;
    const std::int64_t offset = reader.bytesRead();
    LogCheckpoint here;
    here.logPath = m_path;
    here.offset = offset;
    here.lineNumber = reader.lineNumber();
    here.fingerprint = fingerprintAt(offset);
    if (offset > 0)
        here.tail = LogFingerprint::of(reader.textBefore(offset, static_cast<qsizetype>(tailBytesAt(offset))));
    here.fileId = m_source->identity;
    return here;
}

// Longer than a checkpoint's tail, so that RotatedLogFinder can also recognize a copy that ends
// some way before the current position.
QByteArray ResumedLog::textReadNow()
{
    LogReader& reader = *m_source->reader;
    return reader.textBefore(reader.bytesRead(), LogReader::kKeptTextBefore);
}

// Compares the last text taken by the reader with what the file holds at the same place now. It
// needs a plain file, as it reads through source.file. The size of the kept text is used, not
// count, because the reader may have kept less.
bool ResumedLog::stillHoldsTextRead()
{
    LogReader& reader = *m_source->reader;
    const std::int64_t offset = reader.bytesTaken();
    const qsizetype count = static_cast<qsizetype>(tailBytesAt(offset));
    const QByteArray read = reader.textBefore(offset, count);
    return readAt(m_source->file->handle(), offset - read.size(), read.size()) == read;
}

// Opens the path afresh, since the file being read may have lost that name; a path that cannot be
// opened counts as not holding the text.
bool ResumedLog::pathHoldsTextRead()
{
    QFile file(m_path);
    return file.open(QIODevice::ReadOnly) && RotatedLogFinder::matchesCheckpoint(file, positionNow());
}

// The fingerprint grows with the text until kMaxBytes: at end 80 it covers 80 bytes, if kMaxBytes
// is larger. Past the limit the covered count stays the same and the stored value is returned
// without new work. The reference is to that stored value, which a later call may replace.
const LogFingerprint& ResumedLog::fingerprintAt(std::int64_t end)
{
    Source& source = *m_source;
    const std::int64_t covered = std::min(LogFingerprint::kMaxBytes, end);
    if (source.fingerprint.bytes != covered) {
        // A plain file may have been shorter when its head was read, so it is read again; a
        // compressed part had its head read up to kMaxBytes on opening.
        if (source.head.size() < covered && source.file)
            source.head = readAt(source.file->handle(), 0, LogFingerprint::kMaxBytes);
        source.fingerprint = LogFingerprint::of(source.head.left(static_cast<qsizetype>(covered)));
    }
    return source.fingerprint;
}

}  // namespace att
