#pragma once

#include <QByteArray>
#include <QString>

namespace att {

enum class RegularFileRead {
    Read,        // the whole file is in `bytes`
    Missing,     // there is nothing at the path
    Unreadable,  // it is there but cannot be opened or read
    NotRegular,  // not a regular file: a named pipe, a device, a directory
    TooLarge,    // larger than the reader takes
};

// Reads the whole file at `path` when it is a regular file of at most
// `maxBytes` bytes. It never waits: the file is opened without waiting for a
// writer and its kind is checked on the open file before the first read, so a
// named pipe or a device at the path is refused at once; at most one chunk
// past `maxBytes` is ever read, however the file grows meanwhile. For anything
// but Read and TooLarge, `error` says why in a few words ("it is a named
// pipe, not a regular file"), for a message that names the file.
RegularFileRead readRegularFile(const QString& path, qint64 maxBytes, QByteArray* bytes, QString* error);

// The functions below work on a descriptor as QFileDevice::handle() gives it,
// under the buffering and the position the QFileDevice keeps: the caller
// reads the device through them only.

// One read of what the file holds now, up to `size` bytes: it waits only
// while nothing is there (a pipe), where a buffered read would wait for all
// of `size`. The bytes read, 0 at the end, or -1 with `error` set.
qint64 readAvailable(int descriptor, char* data, qint64 size, QString* error);
// Moves the position the next readAvailable() reads from to `pos`.
bool seekDescriptor(int descriptor, qint64 pos);
// Up to `size` bytes from `pos`, leaving the position reads go on from alone;
// fewer where the file ends first or cannot be read.
QByteArray readAt(int descriptor, qint64 pos, qint64 size);

// Opens `path` for reading as a C runtime descriptor (for a library that reads
// one: zlib), not inherited by child processes; -1 with `error` set when it
// cannot be opened. Closed with closeDescriptor().
int openDescriptorForReading(const QString& path, QString* error);
void closeDescriptor(int descriptor);

}  // namespace att
