#pragma once

#include "platform/fileidentity.h"

#include <QString>

#include <cstdint>

namespace att {

// Where an output file goes once its path is checked: the regular file it
// replaces or appends to (a link resolved), or the new file it creates.
struct OutputTarget {
    QString path;  // the file itself; a link is resolved
    bool exists = false;
    FileIdentity identity;          // when it exists
    std::uint32_t permissions = 0;  // when it exists: kept for the file that replaces it (POSIX mode bits)
};

// Finds what the output path `path` names, refusing, with a one-line reason
// in `error`, a path that is not a regular file or a new file in an existing
// folder (a folder, a device, a named pipe, a socket, a link to nothing). On
// POSIX systems a symbolic link is followed only when the user running the
// program or root owns it, in whatever folder: stricter than the kernel's
// protected_symlinks, which trusts a folder's owner, since a user's own folder
// is where a link for a privileged program is planted.
bool resolveOutputPath(const QString& path, OutputTarget* target, QString* error);

}  // namespace att
