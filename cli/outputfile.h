#pragma once

#include <QString>

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace att {

// A file as the file system knows it, whatever path or link names it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A file that no output of the run may replace: the database, a log.
struct GuardedFile {
    QString what;  // "the database file", "a log of this run ..." for messages
    FileIdentity identity;
};

// The identity of the file at `path`, links resolved; false when there is none.
bool fileIdentity(const QString& path, FileIdentity* identity);

// Where an output file goes once its path is checked: the regular file it
// replaces or appends to (a link resolved), or the new file it creates.
struct OutputTarget {
    QString path;      // the file itself; a link is resolved
    bool exists = false;
    FileIdentity identity;  // when it exists
    mode_t mode = 0;        // its permissions, kept for the file that replaces it
};

// Checks that the output path `path` may be written, and finds what it names.
// Refused, with a one-line reason in `error`: a path that is not a regular
// file or a new file in an existing folder (a folder, a device, a FIFO, a
// socket, a link to nothing); a symbolic link that neither the user running
// the program nor root owns, in whatever folder (stricter than the kernel's
// protected_symlinks, which trusts a folder's owner: a user's own folder is
// where a link for a privileged program is planted); a file that is one of
// `guarded` (compared by device and inode, after links
// are resolved, so that a link or a hard link to it is refused as well).
bool checkOutputPath(const QString& path, const std::vector<GuardedFile>& guarded, OutputTarget* target,
                     QString* error);

// An output file written safely. Replacing, it is written to a new file of
// its own (created exclusively beside the target) and renamed over the target
// only when every byte was written and flushed to the disk, so the target is
// never half written nor replaced by a file that lacks something; appending,
// it is opened without following a link and kept to whole writes. Writes are
// gathered in a buffer and handed to the system a buffer at a time, and by
// flush(). Every write is checked; the first failure is kept and ends every
// later write.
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
    // Finishes the file: replacing, flushes it to the disk and renames it over
    // the target; appending, flushes and closes it. False, with nothing
    // replaced, when any write or the flush failed.
    bool commit();
    // Gives up: a file being written to replace the target is removed.
    void discard();

    bool isOpen() const { return m_fd >= 0; }
    bool failed() const { return !m_error.isEmpty(); }
    // Why the file could not be written; empty while all is well.
    const QString& errorString() const { return m_error; }

private:
    void setError(const QString& what, int error);
    void closeFile();

    int m_fd = -1;
    bool m_ownsFd = false;
    Mode m_mode = Mode::Replace;
    QByteArray m_tempPath;    // Replace: the new file until it is renamed
    QByteArray m_targetPath;  // Replace: what it replaces
    off_t m_wholeSize = 0;    // Append: the file's size after the last whole write
    QByteArray m_buffer;      // written, not yet handed to the system
    QString m_error;
};

}  // namespace att
