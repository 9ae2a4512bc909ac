/*
 * Wraps Win32 file handles for appending to a file, writing a new one beside a target, or writing
 * to a borrowed descriptor. openToAppend(), createBeside() and adoptDescriptor() each set
 * m_handle, and one of them has to succeed before write(), truncate() or sync() is called. They
 * also leave m_owned and m_path in a combination that write() reads to choose where bytes go;
 * sync() looks at m_owned alone. replaceFile() and removeFile() work on paths, not on open
 * handles.
 */
#include "platform/writablefile.h"

#include "platform/windowsfile.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>

namespace att {

namespace {

using windows::lastErrorText;

HANDLE handleOf(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

bool WritableFile::closeHandle(std::intptr_t handle, QString* error)
{
    if (!CloseHandle(handleOf(handle))) {
        *error = lastErrorText();
        return false;
    }
    return true;
}

bool WritableFile::openToAppend(const QString& path, const std::optional<FileIdentity>& expected, QString* error)
{
    // An owned handle with an empty m_path is what write() takes for appending. A path left from
    // createBeside() would make it write from the handle's position, which starts at 0, over the
    // existing content.
    m_path.clear();
    // FILE_FLAG_OPEN_REPARSE_POINT: a link put in place since the check is
    // opened itself, not followed, and then refused below.
    const HANDLE file = CreateFileW(windows::nativePath(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = lastErrorText();
        return false;
    }
    // What was checked must be what was opened: the file itself, or a new
    // file that no other name links to.
    BY_HANDLE_FILE_INFORMATION info{};
    // The order counts: info is filled by the second test and read by those after it. With an
    // expected identity, volume and file index must match; without one, a file with two hard links
    // is refused.
    const bool same = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                      !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                      (expected ? FileIdentity{info.dwVolumeSerialNumber, windows::fileIndexOf(info)} == *expected
                                : info.nNumberOfLinks <= 1);
    if (!same) {
        *error = QStringLiteral("it was replaced while it was checked");
        CloseHandle(file);
        return false;
    }
    m_handle = reinterpret_cast<std::intptr_t>(file);
    m_owned = true;
    m_sizeAtOpen = windows::fileSizeOf(info);
    return true;
}

bool WritableFile::createBeside(const QString& target, const std::optional<std::uint32_t>&, QString* error)
{
    // No POSIX mode bits here: the new file takes the access its folder gives.
    const QFileInfo info(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For D:/data/out.txt and the number 42 this gives D:/data/.out.txt.000042, in the
        // target's own folder and so normally on its volume.
        const QString path = info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                             QStringLiteral(".%1").arg(QRandomGenerator::global()->generate() % 1000000, 6, 10,
                                                       QLatin1Char('0'));
        // CREATE_NEW: created exclusively, under a name no file has.
        const HANDLE file = CreateFileW(windows::nativePath(path).c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            m_handle = reinterpret_cast<std::intptr_t>(file);
            m_owned = true;
            m_path = path;
            return true;
        }
        // Only a name already taken is worth another random number; a missing folder or denied
        // access would fail the same way each time.
        if (GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    *error = QStringLiteral("cannot create a file beside it: ") + lastErrorText();
    return false;
}

void WritableFile::adoptDescriptor(int descriptor)
{
    const HANDLE handle = windows::handleOf(descriptor);
    m_handle = handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(handle);
    // Borrowed: write() then passes no offset and sync() does not flush.
    m_owned = false;
    m_path.clear();
}

bool WritableFile::write(const char* data, std::size_t size, std::size_t* written, QString* error)
{
    std::size_t done = 0;
    while (done < size) {
        // Appending, every write goes to the file's end, wherever it is by now.
        OVERLAPPED atEnd{};
        atEnd.Offset = 0xFFFFFFFF;
        atEnd.OffsetHigh = 0xFFFFFFFF;
        const bool appending = m_owned && m_path.isEmpty();
        // WriteFile counts in 32 bits, so 5 GiB takes two turns: 4294967295 bytes, then
        // 1073741825.
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size - done, MAXDWORD));
        DWORD n = 0;
        const bool wrote = WriteFile(handleOf(m_handle), data + done, wanted, &n, appending ? &atEnd : nullptr) != 0;
        // A success that wrote nothing is reported as a full disk, since the loop would otherwise
        // never end. The count handed back covers the earlier turns, whose bytes are already in
        // the file.
        if (!wrote || n == 0) {
            *error = wrote ? qt_error_string(ERROR_DISK_FULL) : lastErrorText();
            *written = done;
            return false;
        }
        done += n;
    }
    *written = done;
    return true;
}

bool WritableFile::truncate(std::int64_t size)
{
    // This sets the end by absolute size and leaves the file pointer alone, where SetEndOfFile
    // would cut at the pointer.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(handleOf(m_handle), FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool WritableFile::sync(QString* error)
{
    if (m_owned && !FlushFileBuffers(handleOf(m_handle))) {
        *error = lastErrorText();
        return false;
    }
    return true;
}

// Without MOVEFILE_COPY_ALLOWED the move fails between volumes instead of turning into a copy, so
// both paths must be on the same one.
bool replaceFile(const QString& from, const QString& to, QString* error)
{
    // MOVEFILE_WRITE_THROUGH returns once the move is on the disk.
    if (!MoveFileExW(windows::nativePath(from).c_str(), windows::nativePath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = lastErrorText();
        return false;
    }
    return true;
}

void removeFile(const QString& path)
{
    DeleteFileW(windows::nativePath(path).c_str());
}

}  // namespace att
