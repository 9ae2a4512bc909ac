#pragma once

#include "platform/fileidentity.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace att {

// A file open for writing, as the system holds it. Nothing is buffered here:
// each write() hands its bytes to the system, all of them or an error. Errors
// are one-line texts from the system ("No space left on device").
class WritableFile {
public:
    WritableFile() = default;
    // Closes a file it opened; an adopted descriptor stays open.
    ~WritableFile();
    WritableFile(const WritableFile&) = delete;
    WritableFile& operator=(const WritableFile&) = delete;

    // Opens `path` to append, creating it when there is none, without
    // following a link put there meanwhile and without waiting for a reader
    // (a named pipe). What was opened must be a regular file and `expected`,
    // or with none expected a new file no other name links to; otherwise
    // refused as "replaced while it was checked".
    bool openToAppend(const QString& path, const std::optional<FileIdentity>& expected, QString* error);
    // Creates a new file of its own beside `target`, exclusively (under a name
    // no file has), with `permissions` (POSIX mode bits) or, with none, those
    // a new file of this process gets; to take the target's place by
    // replaceFile() once written. Nothing is left behind when it fails.
    bool createBeside(const QString& target, const std::optional<std::uint32_t>& permissions, QString* error);
    // Writes to the open C runtime descriptor `descriptor` (standard output).
    void adoptDescriptor(int descriptor);

    bool isOpen() const { return m_handle != -1; }
    // The file createBeside() made.
    const QString& path() const { return m_path; }
    // The file's size when it was opened to append.
    std::int64_t sizeAtOpen() const { return m_sizeAtOpen; }

    // Writes all `size` bytes. False with the reason in `error` when a write
    // failed; `written` then tells how many went in before.
    bool write(const char* data, std::size_t size, std::size_t* written, QString* error);
    // Cuts the file back to `size` bytes (appending: a part written is taken back).
    bool truncate(std::int64_t size);
    // Makes what was written durable on the disk; an adopted descriptor is
    // left to its owner.
    bool sync(QString* error);
    // Closes a file it opened; false with `error` set when the close reports
    // a failed write.
    bool close(QString* error);

private:
    // Closes the file `handle` names; false with `error` set when the close
    // reports a failed write.
    static bool closeHandle(std::intptr_t handle, QString* error);

    std::intptr_t m_handle = -1;  // a descriptor, or a Windows handle
    bool m_owned = false;
    QString m_path;
    std::int64_t m_sizeAtOpen = 0;
};

// Puts the file `from` in the place of `to` at once: a reader sees the old
// file or the new one, never a mixture nor none; the change is made durable
// on the disk, the folder's entry included. False with `error` set and both
// files left as they were when it cannot be done.
bool replaceFile(const QString& from, const QString& to, QString* error);

// Removes the file `path`, if it can.
void removeFile(const QString& path);

}  // namespace att
