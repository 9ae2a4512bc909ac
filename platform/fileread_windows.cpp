/*
 * Reads files through Win32 handles, also where the caller holds a C runtime descriptor. For a
 * whole file, folders are ruled out by their attributes, then the path is opened, its type and
 * size are checked on the handle, and readToEnd pulls the bytes through a lambda around ReadFile.
 * The descriptor functions fetch the handle underneath and share its one file position, which
 * reads at an offset must therefore save and restore. Opening a descriptor wraps a new handle,
 * which from then on is closed through the descriptor.
 */
#include "platform/fileread.h"

#include "platform/boundedread.h"
#include "platform/windowsfile.h"

#include <fcntl.h>

#include <algorithm>

namespace att {

namespace {

using windows::lastErrorText;

// Closes the handle however the reading ends.
class Handle {
public:
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    ~Handle()
    {
        // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

QString kindOf(DWORD fileType)
{
    if (fileType == FILE_TYPE_PIPE)
        return QStringLiteral("a named pipe");
    if (fileType == FILE_TYPE_CHAR)
        return QStringLiteral("a character device");
    return QStringLiteral("no regular file");
}


}  // namespace

RegularFileRead readRegularFile(const QString& path, qint64 maxBytes, QByteArray* bytes, QString* error)
{
    bytes->clear();
    error->clear();
    // A folder opens only with backup semantics: it is told apart first.
    const DWORD attributes = GetFileAttributesW(windows::nativePath(path).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled
    // out first. A failure here is not reported: the open below decides what is wrong with the
    // path.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = QStringLiteral("it is a directory, not a regular file");
        return RegularFileRead::NotRegular;
    }
    const Handle file(CreateFileW(windows::nativePath(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        *error = qt_error_string(static_cast<int>(code));
        // The second code is for a folder on the way that does not exist.
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? RegularFileRead::Missing
                                                                            : RegularFileRead::Unreadable;
    }
    // The kind of the open file: a pipe or a device is never read.
    const DWORD fileType = GetFileType(file.get());
    if (fileType != FILE_TYPE_DISK) {
        *error = QStringLiteral("it is %1, not a regular file").arg(kindOf(fileType));
        return RegularFileRead::NotRegular;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) {
        *error = lastErrorText();
        return RegularFileRead::Unreadable;
    }
    // A file of exactly `maxBytes` passes: with a limit of 100, 100 bytes are read and 101 are
    // TooLarge.
    if (size.QuadPart > maxBytes)
        return RegularFileRead::TooLarge;
    return readToEnd(
        [&](char* data, qint64 size, QString* readError) -> qint64 {
            DWORD got = 0;
            if (!ReadFile(file.get(), data, static_cast<DWORD>(size), &got, nullptr)) {
                *readError = lastErrorText();
                return -1;
            }
            return got;
        },
        maxBytes, bytes, error);
}

qint64 readAvailable(int descriptor, char* data, qint64 size, QString* error)
{
    DWORD got = 0;
    // ReadFile counts in 32 bits. Uncapped, a `size` of 4294967296 would become 0 and the empty
    // read would look like the end; capped, it is just a shorter read.
    const DWORD wanted = static_cast<DWORD>(std::min<qint64>(size, MAXDWORD));
    if (ReadFile(windows::handleOf(descriptor), data, wanted, &got, nullptr))
        return got;
    // A pipe whose writer has gone has ended.
    if (GetLastError() == ERROR_BROKEN_PIPE)
        return 0;
    *error = lastErrorText();
    return -1;
}

bool seekDescriptor(int descriptor, qint64 pos)
{
    LARGE_INTEGER to{};
    to.QuadPart = pos;
    return SetFilePointerEx(windows::handleOf(descriptor), to, nullptr, FILE_BEGIN) != 0;
}

QByteArray readAt(int descriptor, qint64 pos, qint64 size)
{
    const HANDLE file = windows::handleOf(descriptor);
    // A read at an offset moves a synchronous handle's position: it is put back.
    LARGE_INTEGER here{};
    const LARGE_INTEGER none{};
    // Moving by zero from the current position only reports it. Without a position to return to,
    // nothing is read.
    if (!SetFilePointerEx(file, none, &here, FILE_CURRENT))
        return {};
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    qint64 got = 0;
    while (got < size) {
        OVERLAPPED at{};
        // The 64-bit offset goes in as two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(pos + got) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(pos + got) >> 32);
        DWORD n = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<qint64>(size - got, MAXDWORD));
        // At the end of the file a read with an OVERLAPPED fails with ERROR_HANDLE_EOF, so failure
        // and zero bytes both end the loop, and what was read before is kept.
        if (!ReadFile(file, bytes.data() + got, wanted, &n, &at) || n == 0)
            break;
        got += n;
    }
    SetFilePointerEx(file, here, nullptr, FILE_BEGIN);
    bytes.truncate(static_cast<qsizetype>(got));
    return bytes;
}

int openDescriptorForReading(const QString& path, QString* error)
{
    // Shared for deletion, so that a rotation may remove or rename the file
    // while it is read, as it may elsewhere.
    const HANDLE file = CreateFileW(windows::nativePath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = lastErrorText();
        return -1;
    }
    // Without _O_TEXT the descriptor reads bytes as they are.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY);
    // Without a descriptor the handle is still this function's own and must be closed here.
    if (fd < 0) {
        *error = QStringLiteral("cannot open it as a descriptor");
        CloseHandle(file);
    }
    return fd;
}

void closeDescriptor(int descriptor)
{
    // The -1 of a failed open is accepted and ignored. The handle underneath goes with the
    // descriptor and must not be closed separately.
    if (descriptor >= 0)
        _close(descriptor);
}

}  // namespace att
