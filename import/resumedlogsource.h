#pragma once

// The file a ResumedLog reads now: shared by the files that make up ResumedLog.

#include "import/logreader.h"
#include "import/resumedlog.h"
#include "platform/fileidentity.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace att {

struct ResumedLog::Source {
    QString filePath;
    std::unique_ptr<QIODevice> device;
    QFile* file = nullptr;  // the device, unless it is a compressed part
    std::unique_ptr<LogReader> reader;
    QByteArray head;  // the file's first bytes, as far as they have been needed
    LogFingerprint fingerprint;
    std::optional<FileIdentity> id;   // of the file opened, plain or compressed
    QString identity;                 // lastingIdentityOfPath() of the file
    std::optional<FileStatus> looked;  // at the last look, so the head is checked only after a change
    std::int64_t sizeSeen = 0;        // the largest size the file was seen to have
    bool earlierPart = false;         // rotated away from the log's path: finished, then left
    bool finished = false;            // a rotated part nobody writes to any more: left at its end
    // Opened at the log's path after a rotated part was finished: where that
    // part ends. The parts rotated after it were looked for before this file
    // was read, and a copy-and-truncate rotation in between (the reader held
    // up by the importer) leaves here only the text written after it; so they
    // are looked for again once something has been read.
    std::optional<LogCheckpoint> after;
};

// The status of `file` now; from Qt where the system tells nothing.
FileStatus statusNow(QFile& file);

}  // namespace att
