/*
 * Answers every question about a file from one BY_HANDLE_FILE_INFORMATION record, read through an
 * open handle. A path is opened, looked at and closed again within one helper, while a descriptor
 * is mapped to its handle, which is left open. A failed lookup travels up as an empty optional,
 * which the public functions return as an empty optional or string.
 */
#include "platform/fileidentity.h"

#include "platform/windowsfile.h"

namespace att {

namespace {

using windows::fileIndexOf;

// File times count 100 ns steps from 1601; the Unix epoch is 11644473600 s later.
constexpr std::int64_t kEpochIn100ns = 116444736000000000LL;

std::int64_t nanosecondsSinceEpoch(const FILETIME& time)
{
    // The high half is widened before the shift, since shifting a 32-bit value by 32 bits is
    // undefined.
    const std::int64_t steps =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    // A time 10,000,000 steps after the Unix epoch gives 1,000,000,000 ns, one second; times
    // before the epoch come out negative.
    return (steps - kEpochIn100ns) * 100;
}

std::optional<BY_HANDLE_FILE_INFORMATION> informationOf(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info{};
    // An invalid handle is refused here, so the descriptor functions can pass theirs on unchecked.
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return std::nullopt;
    return info;
}

std::optional<BY_HANDLE_FILE_INFORMATION> informationOfPath(const QString& path)
{
    const HANDLE handle = windows::openToLookAt(path);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    // The record is held by value, so it outlives the handle, which is closed whether or not the
    // lookup worked.
    const std::optional<BY_HANDLE_FILE_INFORMATION> info = informationOf(handle);
    CloseHandle(handle);
    return info;
}

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info)
{
    return {info.dwVolumeSerialNumber, fileIndexOf(info)};
}

// The file index and the creation time, as the POSIX form has the inode and
// the birth time.
QString lastingText(const BY_HANDLE_FILE_INFORMATION& info)
{
    const std::int64_t created = nanosecondsSinceEpoch(info.ftCreationTime);
    // With index 77 and a creation time of 1,500,000,000 ns, the division gives 1 and the
    // remainder 500,000,000, so the text is 77-1.500000000.
    return QStringLiteral("%1-%2.%3")
        .arg(fileIndexOf(info))
        .arg(created / 1'000'000'000)
        .arg(created % 1'000'000'000, 9, 10, QLatin1Char('0'));
}

}  // namespace

std::optional<FileIdentity> identityOfPath(const QString& path)
{
    const std::optional<BY_HANDLE_FILE_INFORMATION> info = informationOfPath(path);
    return info ? std::optional(identityOf(*info)) : std::nullopt;
}

std::optional<FileIdentity> identityOfDescriptor(int descriptor)
{
    const std::optional<BY_HANDLE_FILE_INFORMATION> info = informationOf(windows::handleOf(descriptor));
    return info ? std::optional(identityOf(*info)) : std::nullopt;
}

QString lastingIdentityOfPath(const QString& path)
{
    const std::optional<BY_HANDLE_FILE_INFORMATION> info = informationOfPath(path);
    return info ? lastingText(*info) : QString();
}

QString lastingIdentityOfDescriptor(int descriptor)
{
    const std::optional<BY_HANDLE_FILE_INFORMATION> info = informationOf(windows::handleOf(descriptor));
    return info ? lastingText(*info) : QString();
}

std::optional<FileStatus> statusOfDescriptor(int descriptor)
{
    const std::optional<BY_HANDLE_FILE_INFORMATION> info = informationOf(windows::handleOf(descriptor));
    if (!info)
        return std::nullopt;
    return FileStatus{windows::fileSizeOf(*info), nanosecondsSinceEpoch(info->ftLastWriteTime)};
}

std::optional<std::int64_t> sizeOfPath(const QString& path)
{
    const std::optional<BY_HANDLE_FILE_INFORMATION> info = informationOfPath(path);
    return info ? std::optional(windows::fileSizeOf(*info)) : std::nullopt;
}

}  // namespace att
