#pragma once

#include "platform/fileidentity.h"
#include "platform/outputpath.h"
#include "platform/writablefile.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace att {

// A file that no output of the run may replace: the database, a log.
struct GuardedFile {
    QString what;  // "the database file", "a log of this run ..." for messages
    FileIdentity identity;
};

// The identity of the file at `path`, links resolved; false when there is none.
bool fileIdentity(const QString& path, FileIdentity* identity);

// Checks that the output path `path` may be written, and finds what it names
// (see resolveOutputPath() for what is refused); a file that is one of
// `guarded` is refused as well, compared by identity after links are
// resolved, so that a link or a hard link to it is refused too.
bool checkOutputPath(const QString& path, const std::vector<GuardedFile>& guarded, OutputTarget* target,
                     QString* error);

// An output file written safely. Replacing, it is written to a new file of
// its own (created exclusively beside the target) and put in the target's
// place only when every byte was written and flushed to the disk, so the
// target is never half written nor replaced by a file that lacks something;
// appending, it is opened without following a link and kept to whole writes.
// Writes are gathered in a buffer and handed to the system a buffer at a
// time, and by flush(). Every write is checked; the first failure is kept and
// ends every later write.
class OutputFile {
public:
    enum class Mode { Replace, Append };

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the checked `target` for writing; false with the reason in `error`.
    bool open(const OutputTarget& target, Mode mode, QString* error);
    // Writes to the already open descriptor `fd` (standard output); never
    // closes it, and commit() only flushes it.
    void openDescriptor(int fd);

    // Writes all of `data`; false once any write has failed.
    bool write(const char* data, std::size_t size);
    bool write(const QByteArray& data) { return write(data.constData(), static_cast<std::size_t>(data.size())); }
    // Hands what was written so far to the system, where the end of this
    // process cannot lose it; false once anything failed.
    bool flush();
    // flush(), then makes it durable (fsync); false once anything failed.
    bool sync();
    // Finishes the file: replacing, flushes it to the disk and puts it in the
    // target's place; appending, flushes and closes it. False, with nothing
    // replaced, when any write or the flush failed.
    bool commit();
    // Gives up: a file being written to replace the target is removed.
    void discard();

    bool isOpen() const { return m_file.isOpen(); }
    bool failed() const { return !m_error.isEmpty(); }
    // Why the file could not be written; empty while all is well.
    const QString& errorString() const { return m_error; }

private:
    void setError(const QString& error);
    void closeFile();

    WritableFile m_file;
    bool m_owned = false;  // not an adopted descriptor
    Mode m_mode = Mode::Replace;
    QString m_tempPath;          // Replace: the new file until it takes the target's place
    QString m_targetPath;        // Replace: what it replaces
    std::int64_t m_wholeSize = 0;  // Append: the file's size after the last whole write
    QByteArray m_buffer;         // written, not yet handed to the system
    QString m_error;
};

}  // namespace att
