#pragma once

// What the Windows implementations of the platform unit share.

#include <QDir>
#include <QString>

#include <io.h>
#include <windows.h>

#include <cstdint>
#include <string>

namespace att::windows {

// `path` as the wide-character API takes it, with backslashes.
inline std::wstring nativePath(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The system's message for the error of the last failed call.
inline QString lastErrorText()
{
    return qt_error_string(static_cast<int>(GetLastError()));
}

// The handle under a C runtime descriptor (QFileDevice::handle() gives one).
inline HANDLE handleOf(int descriptor)
{
    return descriptor < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

// Opens the file or folder at `path` to look at it only, sharing every access
// so that nobody is held up meanwhile; INVALID_HANDLE_VALUE when it cannot.
inline HANDLE openToLookAt(const QString& path)
{
    return CreateFileW(nativePath(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

inline std::uint64_t fileIndexOf(const BY_HANDLE_FILE_INFORMATION& info)
{
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

inline std::int64_t fileSizeOf(const BY_HANDLE_FILE_INFORMATION& info)
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

}  // namespace att::windows
