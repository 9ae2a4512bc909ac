#pragma once

#include "store/storeerror.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace att {

class StoreEngine;

// What identifies a log file apart from its path: a digest of its first bytes.
// A rotated or rewritten log starts differently, so its fingerprint differs.
struct LogFingerprint {
    // How many leading bytes the digest covers: the whole consumed text while it
    // is shorter than this, then this many.
    static constexpr std::int64_t kMaxBytes = 1024;

    std::array<std::uint8_t, 32> digest{};  // SHA-256 of the first `bytes` bytes
    std::int64_t bytes = 0;

    static LogFingerprint of(const QByteArray& head);
    QString hex() const;
    static std::optional<LogFingerprint> fromHex(const QString& hex, std::int64_t bytes);

    friend bool operator==(const LogFingerprint&, const LogFingerprint&) = default;
};

// How far resumed imports of one log have come: every line that ends at or
// before `offset` has been imported and committed, and nothing after it.
struct LogCheckpoint {
    QString logPath;  // absolute: the key of the checkpoint
    LogFingerprint fingerprint;
    std::int64_t offset = 0;      // bytes after the last consumed line
    std::int64_t lineNumber = 0;  // 1-based number of the last consumed line; 0 for none
    // The digest of the bytes just before `offset` (as many as LogFingerprint
    // covers), so that two files that start alike (a fixed first line, another
    // log's copy) are still told apart. Empty in checkpoints stored before it
    // was kept: the first bytes are all that is checked then.
    std::optional<LogFingerprint> tail;
    // The file the lines were read from, as the file system tells one file
    // from another (see lastingIdentityOfPath()); empty where unknown.
    QString fileId;
};

// The bytes a checkpoint's tail digest covers: as many as end at `offset`, up
// to LogFingerprint::kMaxBytes.
inline std::int64_t tailBytesAt(std::int64_t offset)
{
    return offset < LogFingerprint::kMaxBytes ? offset : LogFingerprint::kMaxBytes;
}

// The columns a checkpoint table made by an earlier version lacks, and their
// type: added when the table is opened for writing.
struct CheckpointColumn {
    const char* name;
    const char* type;
};
inline constexpr CheckpointColumn kLaterCheckpointColumns[] = {{"TailFingerprint", "TEXT"}, {"FileId", "TEXT"}};

// The table of checkpoints, one row per log path, on one open connection. It
// exists only in databases that resumed imports have used: create() makes it
// the first time. Writes go into the transaction the caller holds, so a
// checkpoint is committed together with the records of the lines it covers.
// `engine` must outlive this object; used from the connection's thread.
class CheckpointTable {
public:
    static constexpr char kTableName[] = "LogCheckpoint";

    explicit CheckpointTable(StoreEngine& engine);
    ~CheckpointTable();
    CheckpointTable(const CheckpointTable&) = delete;
    CheckpointTable& operator=(const CheckpointTable&) = delete;

    // Creates the table when it is missing and prepares the statements.
    // RunFailed when the engine keeps no checkpoints or the database refuses.
    // Without `create` (a dry run) a missing table is left missing, and reads
    // as holding no checkpoint.
    StoreError open(bool create = true);

    // The checkpoint stored for `logPath`; empty when there is none.
    StoreError load(const QString& logPath, std::optional<LogCheckpoint>* checkpoint);
    // Every log path with a checkpoint of its own, `logPath` excepted.
    StoreError otherLogs(const QString& logPath, QStringList* paths);

    // Stores `checkpoint` inside the transaction the caller holds.
    StoreError write(const LogCheckpoint& checkpoint);

private:
    StoreError createTable(const QString& statement);
    // Adds the columns of kLaterCheckpointColumns that the table lacks; false
    // when it still lacks one (the database refused, or a dry run).
    bool addLaterColumns(bool alter);
    QStringList columns();
    StoreError failed();

    StoreEngine& m_engine;
    bool m_open = false;          // the table exists
    bool m_laterColumns = false;  // ... and has the columns of kLaterCheckpointColumns
};

}  // namespace att
