#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace att {

// A file as the file system knows it, whatever path or link names it: the
// device (volume) it is on and its number there (inode, file index). Two paths
// name the same file exactly when their identities are equal.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path`, links followed; empty when there is
// none or it cannot be looked at.
std::optional<FileIdentity> identityOfPath(const QString& path);
// The identity of the file open as `descriptor` (as QFileDevice::handle()
// gives it); empty when it cannot be looked at.
std::optional<FileIdentity> identityOfDescriptor(int descriptor);

// A file's identity as text that stays true across runs, for a checkpoint: its
// number, and its birth time where the file system keeps one, so that a number
// used again by a later file does not pass for the old file. Empty where the
// platform tells nothing. The text's form is kept in stored checkpoints: it
// never changes.
QString lastingIdentityOfPath(const QString& path);
QString lastingIdentityOfDescriptor(int descriptor);

// How an open file looks now, to notice a change to it.
struct FileStatus {
    std::int64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since the epoch, or as fine as the platform keeps it
    friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// The status of the file open as `descriptor`; empty when it cannot be looked at.
std::optional<FileStatus> statusOfDescriptor(int descriptor);
// The size of the file at `path`, links followed; empty when there is none.
std::optional<std::int64_t> sizeOfPath(const QString& path);

}  // namespace att
