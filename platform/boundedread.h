#pragma once

// The reading to the end that each platform's readRegularFile() shares.

#include "platform/fileread.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace att {

// Reads to the end with `readChunk` (one read of up to `size` bytes into
// `data`: the bytes read, 0 at the end, -1 with its error set), refusing what
// grows past `maxBytes`: at most one chunk past it is ever read.
RegularFileRead readToEnd(const std::function<qint64(char* data, qint64 size, QString* error)>& readChunk,
                          qint64 maxBytes, QByteArray* bytes, QString* error);

}  // namespace att
