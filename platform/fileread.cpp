/*
 * Gathers the chunks in a local buffer and hands it over only at the end, so a failed read leaves
 * the caller's bytes untouched.
 */
#include "platform/boundedread.h"

namespace att {

RegularFileRead readToEnd(const std::function<qint64(char* data, qint64 size, QString* error)>& readChunk,
                          qint64 maxBytes, QByteArray* bytes, QString* error)
{
    QByteArray content;
    char chunk[16 * 1024];
    for (;;) {
        const qint64 n = readChunk(chunk, sizeof chunk, error);
        if (n < 0)
            return RegularFileRead::Unreadable;
        if (n == 0)
            break;
        content.append(chunk, static_cast<qsizetype>(n));
        // Checked after the append, so content of exactly maxBytes passes.
        if (content.size() > maxBytes)
            return RegularFileRead::TooLarge;
    }
    *bytes = std::move(content);
    return RegularFileRead::Read;
}

}  // namespace att
