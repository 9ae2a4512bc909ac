#include "store/logcheckpoint.h"

#include "store/storeengine.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace att {

namespace {

const QString kSelectCheckpoint = QStringLiteral(
    "select Fingerprint, FingerprintBytes, ByteOffset, LineNumber from LogCheckpoint where LogPath=:LogPath");
const QString kSelectOtherLogs = QStringLiteral("select LogPath from LogCheckpoint where LogPath<>:LogPath");
const QString kUpdateCheckpoint = QStringLiteral(
    "update LogCheckpoint set Fingerprint=:Fingerprint, FingerprintBytes=:FingerprintBytes, ByteOffset=:ByteOffset, "
    "LineNumber=:LineNumber, UpdatedAt=:UpdatedAt where LogPath=:LogPath");
const QString kInsertCheckpoint = QStringLiteral(
    "insert into LogCheckpoint(LogPath, Fingerprint, FingerprintBytes, ByteOffset, LineNumber, UpdatedAt) "
    "values(:LogPath, :Fingerprint, :FingerprintBytes, :ByteOffset, :LineNumber, :UpdatedAt)");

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

CheckpointTable::CheckpointTable(QSqlDatabase db, StoreEngine& engine) : m_db(std::move(db)), m_engine(engine) {}

CheckpointTable::~CheckpointTable() = default;

StoreError CheckpointTable::failed(const QSqlQuery& query) const
{
    return m_engine.statementFailed(m_db, query.lastError(), QLatin1String(kTableName));
}

StoreError CheckpointTable::open(bool create)
{
    const QString statement = m_engine.checkpointTableStatement();
    if (statement.isEmpty())
        return StoreError::runFailed(QStringLiteral("this database keeps no import checkpoints; "
                                                    "resumed imports need an SQLite or PostgreSQL database"));
    m_exists = m_engine.hasCheckpointTable(m_db);
    if (!create)
        return {};
    // Only when missing: a server may let the importer use the table but not
    // create tables, and refuses even a CREATE that would change nothing.
    if (!m_exists) {
        if (StoreError error = createTable(statement); !error.ok())
            return error;
    }

    auto update = std::make_unique<QSqlQuery>(m_db);
    auto insert = std::make_unique<QSqlQuery>(m_db);
    if (!update->prepare(kUpdateCheckpoint))
        return failed(*update);
    if (!insert->prepare(kInsertCheckpoint))
        return failed(*insert);
    m_update = std::move(update);
    m_insert = std::move(insert);
    m_exists = true;
    return {};
}

StoreError CheckpointTable::createTable(const QString& statement)
{
    // A write transaction of its own, which on a server holds the import lock:
    // two first resumed runs racing to create the table take turns, and the
    // second finds it there.
    if (StoreError error = m_engine.begin(m_db); !error.ok())
        return error.withContext(QStringLiteral("table %1").arg(QLatin1String(kTableName)));
    QSqlQuery query(m_db);
    if (!query.exec(statement)) {
        const StoreError error = failed(query);
        m_engine.rollback(m_db);
        return error;
    }
    if (StoreError error = m_engine.commit(m_db); !error.ok()) {
        m_engine.rollback(m_db);
        return error.withContext(QStringLiteral("table %1").arg(QLatin1String(kTableName)));
    }
    return {};
}

StoreError CheckpointTable::load(const QString& logPath, std::optional<LogCheckpoint>* checkpoint)
{
    checkpoint->reset();
    if (!m_exists)
        return {};
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.prepare(kSelectCheckpoint))
        return failed(query);
    query.bindValue(0, logPath);
    if (!query.exec())
        return failed(query);
    if (!query.next())
        return query.lastError().isValid() ? failed(query) : StoreError();
    const std::optional<LogFingerprint> fingerprint =
        LogFingerprint::fromHex(query.value(0).toString(), query.value(1).toLongLong());
    const std::int64_t offset = query.value(2).toLongLong();
    const std::int64_t lineNumber = query.value(3).toLongLong();
    // A row that makes no sense is not trusted: reading starts from the top,
    // where the repeat check keeps the stored records from being doubled.
    if (!fingerprint || fingerprint->bytes != std::min(LogFingerprint::kMaxBytes, offset) || lineNumber < 0)
        return {};
    *checkpoint = LogCheckpoint{logPath, *fingerprint, offset, lineNumber};
    return {};
}

StoreError CheckpointTable::otherLogs(const QString& logPath, QStringList* paths)
{
    paths->clear();
    if (!m_exists)
        return {};
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.prepare(kSelectOtherLogs))
        return failed(query);
    query.bindValue(0, logPath);
    if (!query.exec())
        return failed(query);
    while (query.next())
        *paths << query.value(0).toString();
    return query.lastError().isValid() ? failed(query) : StoreError();
}

StoreError CheckpointTable::write(const LogCheckpoint& checkpoint)
{
    if (!m_update)
        return StoreError::runFailed(
            QStringLiteral("table %1 is not open").arg(QLatin1String(kTableName)));
    const QVariant updatedAt = m_engine.checkpointTimeValue(QDateTime::currentDateTime());
    QSqlQuery& update = *m_update;
    update.bindValue(0, checkpoint.fingerprint.hex());
    update.bindValue(1, static_cast<qint64>(checkpoint.fingerprint.bytes));
    update.bindValue(2, static_cast<qint64>(checkpoint.offset));
    update.bindValue(3, static_cast<qint64>(checkpoint.lineNumber));
    update.bindValue(4, updatedAt);
    update.bindValue(5, checkpoint.logPath);
    if (!update.exec())
        return failed(update);
    const int changed = update.numRowsAffected();
    update.finish();
    if (changed > 0)
        return {};
    QSqlQuery& insert = *m_insert;
    insert.bindValue(0, checkpoint.logPath);
    insert.bindValue(1, checkpoint.fingerprint.hex());
    insert.bindValue(2, static_cast<qint64>(checkpoint.fingerprint.bytes));
    insert.bindValue(3, static_cast<qint64>(checkpoint.offset));
    insert.bindValue(4, static_cast<qint64>(checkpoint.lineNumber));
    insert.bindValue(5, updatedAt);
    if (!insert.exec())
        return failed(insert);
    insert.finish();
    return {};
}

}  // namespace att
