#include "store/logcheckpoint.h"

#include "store/storeengine.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <algorithm>

namespace att {

namespace {

const QString kSelectCheckpoint = QStringLiteral(
    "select Fingerprint, FingerprintBytes, ByteOffset, LineNumber, TailFingerprint, FileId from LogCheckpoint "
    "where LogPath=$1");
const QString kSelectOtherLogs = QStringLiteral("select LogPath from LogCheckpoint where LogPath<>$1");
// One statement sets the row, whether it is there or not.
const QString kWriteCheckpoint = QStringLiteral(
    "insert into LogCheckpoint(LogPath, Fingerprint, FingerprintBytes, ByteOffset, LineNumber, UpdatedAt, "
    "TailFingerprint, FileId) values($1, $2, $3, $4, $5, $6, $7, $8) "
    "on conflict (LogPath) do update set Fingerprint=excluded.Fingerprint, "
    "FingerprintBytes=excluded.FingerprintBytes, ByteOffset=excluded.ByteOffset, LineNumber=excluded.LineNumber, "
    "UpdatedAt=excluded.UpdatedAt, TailFingerprint=excluded.TailFingerprint, FileId=excluded.FileId");
// The same on a table made by an earlier version that could not be given the
// later columns.
const QString kSelectOldCheckpoint = QStringLiteral(
    "select Fingerprint, FingerprintBytes, ByteOffset, LineNumber, null, null from LogCheckpoint "
    "where LogPath=$1");
const QString kWriteOldCheckpoint = QStringLiteral(
    "insert into LogCheckpoint(LogPath, Fingerprint, FingerprintBytes, ByteOffset, LineNumber, UpdatedAt) "
    "values($1, $2, $3, $4, $5, $6) "
    "on conflict (LogPath) do update set Fingerprint=excluded.Fingerprint, "
    "FingerprintBytes=excluded.FingerprintBytes, ByteOffset=excluded.ByteOffset, LineNumber=excluded.LineNumber, "
    "UpdatedAt=excluded.UpdatedAt");

}  // namespace

LogFingerprint LogFingerprint::of(const QByteArray& head)
{
    LogFingerprint fingerprint;
    const QByteArray covered = head.left(kMaxBytes);
    const QByteArray digest = QCryptographicHash::hash(covered, QCryptographicHash::Sha256);
    std::copy(digest.cbegin(), digest.cend(), fingerprint.digest.begin());
    fingerprint.bytes = covered.size();
    return fingerprint;
}

QString LogFingerprint::hex() const
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<qsizetype>(digest.size())).toHex());
}

std::optional<LogFingerprint> LogFingerprint::fromHex(const QString& hex, std::int64_t bytes)
{
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    LogFingerprint fingerprint;
    if (raw.size() != static_cast<qsizetype>(fingerprint.digest.size()) || bytes < 0 || bytes > kMaxBytes)
        return std::nullopt;
    std::copy(raw.cbegin(), raw.cend(), fingerprint.digest.begin());
    fingerprint.bytes = bytes;
    return fingerprint;
}

CheckpointTable::CheckpointTable(StoreEngine& engine) : m_engine(engine) {}

CheckpointTable::~CheckpointTable() = default;

StoreError CheckpointTable::failed()
{
    return m_engine.failure(QStringLiteral("table %1").arg(QLatin1String(kTableName)));
}

StoreError CheckpointTable::open(bool create)
{
    const QString statement = m_engine.checkpointTableStatement();
    if (statement.isEmpty())
        return StoreError::runFailed(QStringLiteral("this database keeps no import checkpoints; "
                                                    "resumed imports need an SQLite or PostgreSQL database"));
    const bool exists = m_engine.hasCheckpointTable();
    // Only when missing: a server may let the importer use the table but not
    // create tables, and refuses even a CREATE that would change nothing.
    if (!exists && !create)
        return {};
    // A dry run fails where the real run's first checkpoint would.
    for (const char* action : {"INSERT", "UPDATE"}) {
        const QString refused = create ? QString() : m_engine.writeRefused(QLatin1String(kTableName), QLatin1String(action));
        if (!refused.isEmpty())
            return StoreError::runFailed(QStringLiteral("table %1: %2").arg(QLatin1String(kTableName), refused));
    }
    if (!exists) {
        if (StoreError error = createTable(statement); !error.ok())
            return error;
    }
    m_laterColumns = addLaterColumns(create);
    m_open = true;
    return {};
}

QStringList CheckpointTable::columns()
{
    SessionRows rows;
    QStringList names;
    if (!m_engine.session().run(QStringLiteral("select * from %1 where 1=0").arg(QLatin1String(kTableName)), {},
                                &rows))
        return names;
    for (const QString& column : std::as_const(rows.columns))
        names << column.toLower();
    return names;
}

namespace {

bool hasLaterColumns(const QStringList& columns)
{
    for (const CheckpointColumn& column : kLaterCheckpointColumns) {
        if (!columns.contains(QString::fromLatin1(column.name).toLower()))
            return false;
    }
    return true;
}

}  // namespace

bool CheckpointTable::addLaterColumns(bool alter)
{
    if (hasLaterColumns(columns()))
        return true;
    if (!alter)
        return false;
    // In a write transaction of its own, which on a server holds the import
    // lock: importers upgrading the table together take turns, and the second
    // finds the columns there. A role that may use the table but not alter it
    // goes on without them.
    if (!m_engine.begin().ok())
        return false;
    const QStringList present = columns();
    for (const CheckpointColumn& column : kLaterCheckpointColumns) {
        if (present.contains(QString::fromLatin1(column.name).toLower()))
            continue;
        if (!m_engine.session().run(QStringLiteral("alter table %1 add column %2 %3")
                                        .arg(QLatin1String(kTableName), QLatin1String(column.name),
                                             QLatin1String(column.type)))) {
            m_engine.rollback();
            return false;
        }
    }
    if (!m_engine.commit().ok()) {
        m_engine.rollback();
        return false;
    }
    return true;
}

StoreError CheckpointTable::createTable(const QString& statement)
{
    // A write transaction of its own, which on a server holds the import lock:
    // two first resumed runs racing to create the table take turns, and the
    // second finds it there.
    if (StoreError error = m_engine.begin(); !error.ok())
        return error.withContext(QStringLiteral("table %1").arg(QLatin1String(kTableName)));
    if (!m_engine.session().run(statement)) {
        const StoreError error = failed();
        m_engine.rollback();
        return error;
    }
    if (StoreError error = m_engine.commit(); !error.ok()) {
        m_engine.rollback();
        return error.withContext(QStringLiteral("table %1").arg(QLatin1String(kTableName)));
    }
    return {};
}

StoreError CheckpointTable::load(const QString& logPath, std::optional<LogCheckpoint>* checkpoint)
{
    checkpoint->reset();
    if (!m_open)
        return {};
    SessionRows rows;
    if (!m_engine.session().run(m_laterColumns ? kSelectCheckpoint : kSelectOldCheckpoint, {logPath}, &rows))
        return failed();
    if (rows.rows.isEmpty())
        return {};
    const QVariantList& row = rows.rows.first();
    const std::int64_t offset = row.value(2).toLongLong();
    const std::int64_t lineNumber = row.value(3).toLongLong();
    const std::optional<LogFingerprint> fingerprint =
        LogFingerprint::fromHex(row.value(0).toString(), row.value(1).toLongLong());
    // A row that makes no sense is not trusted: reading starts from the top,
    // where the repeat check keeps the stored records from being doubled.
    if (!fingerprint || fingerprint->bytes != std::min(LogFingerprint::kMaxBytes, offset) || lineNumber < 0)
        return {};
    *checkpoint = LogCheckpoint{logPath, *fingerprint, offset, lineNumber, {}, row.value(5).toString()};
    // A tail that makes no sense is left out: the first bytes still count.
    if (const QString tail = row.value(4).toString(); !tail.isEmpty())
        (*checkpoint)->tail = LogFingerprint::fromHex(tail, tailBytesAt(offset));
    return {};
}

StoreError CheckpointTable::otherLogs(const QString& logPath, QStringList* paths)
{
    paths->clear();
    SessionRows rows;
    if (!m_open)
        return {};
    if (!m_engine.session().run(kSelectOtherLogs, {logPath}, &rows))
        return failed();
    for (const QVariantList& row : std::as_const(rows.rows))
        *paths << row.value(0).toString();
    return {};
}

StoreError CheckpointTable::write(const LogCheckpoint& checkpoint)
{
    if (!m_open)
        return StoreError::runFailed(QStringLiteral("table %1 is not open").arg(QLatin1String(kTableName)));
    QVariantList values{checkpoint.logPath,
                        checkpoint.fingerprint.hex(),
                        static_cast<qint64>(checkpoint.fingerprint.bytes),
                        static_cast<qint64>(checkpoint.offset),
                        static_cast<qint64>(checkpoint.lineNumber),
                        m_engine.checkpointTimeValue(QDateTime::currentDateTime())};
    if (m_laterColumns)
        values << (checkpoint.tail ? QVariant(checkpoint.tail->hex()) : QVariant())
               << (checkpoint.fileId.isEmpty() ? QVariant() : QVariant(checkpoint.fileId));
    if (!m_engine.session().run(m_laterColumns ? kWriteCheckpoint : kWriteOldCheckpoint, values))
        return failed();
    return {};
}

}  // namespace att
