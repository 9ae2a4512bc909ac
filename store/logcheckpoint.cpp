#include "store/logcheckpoint.h"

#include "store/storeengine.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>

namespace att {

namespace {

const QString kSelectCheckpoint = QStringLiteral(
    "select Fingerprint, FingerprintBytes, ByteOffset, LineNumber, TailFingerprint, FileId from LogCheckpoint "
    "where LogPath=:LogPath");
const QString kSelectOtherLogs = QStringLiteral("select LogPath from LogCheckpoint where LogPath<>:LogPath");
const QString kUpdateCheckpoint = QStringLiteral(
    "update LogCheckpoint set Fingerprint=:Fingerprint, FingerprintBytes=:FingerprintBytes, ByteOffset=:ByteOffset, "
    "LineNumber=:LineNumber, UpdatedAt=:UpdatedAt, TailFingerprint=:TailFingerprint, FileId=:FileId "
    "where LogPath=:LogPath");
const QString kInsertCheckpoint = QStringLiteral(
    "insert into LogCheckpoint(LogPath, Fingerprint, FingerprintBytes, ByteOffset, LineNumber, UpdatedAt, "
    "TailFingerprint, FileId) "
    "values(:LogPath, :Fingerprint, :FingerprintBytes, :ByteOffset, :LineNumber, :UpdatedAt, :TailFingerprint, :FileId)");
// The same on a table made by an earlier version that could not be given the
// later columns.
const QString kSelectOldCheckpoint = QStringLiteral(
    "select Fingerprint, FingerprintBytes, ByteOffset, LineNumber, null, null from LogCheckpoint "
    "where LogPath=:LogPath");
const QString kUpdateOldCheckpoint = QStringLiteral(
    "update LogCheckpoint set Fingerprint=:Fingerprint, FingerprintBytes=:FingerprintBytes, ByteOffset=:ByteOffset, "
    "LineNumber=:LineNumber, UpdatedAt=:UpdatedAt where LogPath=:LogPath");
const QString kInsertOldCheckpoint = QStringLiteral(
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

namespace {

class QtCheckpointStatements final : public CheckpointStatements {
public:
    QtCheckpointStatements(QSqlDatabase& db, const StoreEngine& engine, bool laterColumns)
        : m_db(db), m_engine(engine), m_laterColumns(laterColumns), m_select(db), m_others(db), m_update(db), m_insert(db)
    {
    }

    StoreError prepare()
    {
        const bool later = m_laterColumns;
        for (auto [query, statement] :
             {std::pair{&m_select, later ? &kSelectCheckpoint : &kSelectOldCheckpoint},
              std::pair{&m_others, &kSelectOtherLogs},
              std::pair{&m_update, later ? &kUpdateCheckpoint : &kUpdateOldCheckpoint},
              std::pair{&m_insert, later ? &kInsertCheckpoint : &kInsertOldCheckpoint}}) {
            query->setForwardOnly(true);
            if (!query->prepare(*statement))
                return failed(*query);
        }
        return {};
    }

    StoreError select(const QString& logPath, std::optional<StoredCheckpoint>* row) override
    {
        row->reset();
        m_select.bindValue(0, logPath);
        if (!m_select.exec())
            return failed(m_select);
        if (m_select.next())
            *row = StoredCheckpoint{m_select.value(0).toString(), m_select.value(1).toLongLong(),
                                    m_select.value(2).toLongLong(), m_select.value(3).toLongLong(),
                                    m_select.value(4).toString(),   m_select.value(5).toString()};
        const StoreError error = m_select.lastError().isValid() ? failed(m_select) : StoreError();
        m_select.finish();
        return error;
    }

    StoreError otherLogs(const QString& logPath, QStringList* paths) override
    {
        paths->clear();
        m_others.bindValue(0, logPath);
        if (!m_others.exec())
            return failed(m_others);
        while (m_others.next())
            *paths << m_others.value(0).toString();
        const StoreError error = m_others.lastError().isValid() ? failed(m_others) : StoreError();
        m_others.finish();
        return error;
    }

    StoreError write(const LogCheckpoint& checkpoint, const QVariant& updatedAt) override
    {
        m_update.bindValue(0, checkpoint.fingerprint.hex());
        m_update.bindValue(1, static_cast<qint64>(checkpoint.fingerprint.bytes));
        m_update.bindValue(2, static_cast<qint64>(checkpoint.offset));
        m_update.bindValue(3, static_cast<qint64>(checkpoint.lineNumber));
        m_update.bindValue(4, updatedAt);
        int next = 5;
        if (m_laterColumns) {
            m_update.bindValue(next++, tailValue(checkpoint));
            m_update.bindValue(next++, fileIdValue(checkpoint));
        }
        m_update.bindValue(next, checkpoint.logPath);
        if (!m_update.exec())
            return failed(m_update);
        const int changed = m_update.numRowsAffected();
        m_update.finish();
        if (changed > 0)
            return {};
        m_insert.bindValue(0, checkpoint.logPath);
        m_insert.bindValue(1, checkpoint.fingerprint.hex());
        m_insert.bindValue(2, static_cast<qint64>(checkpoint.fingerprint.bytes));
        m_insert.bindValue(3, static_cast<qint64>(checkpoint.offset));
        m_insert.bindValue(4, static_cast<qint64>(checkpoint.lineNumber));
        m_insert.bindValue(5, updatedAt);
        if (m_laterColumns) {
            m_insert.bindValue(6, tailValue(checkpoint));
            m_insert.bindValue(7, fileIdValue(checkpoint));
        }
        if (!m_insert.exec())
            return failed(m_insert);
        m_insert.finish();
        return {};
    }

private:
    static QVariant tailValue(const LogCheckpoint& checkpoint)
    {
        return checkpoint.tail ? QVariant(checkpoint.tail->hex()) : QVariant(QMetaType::fromType<QString>());
    }

    static QVariant fileIdValue(const LogCheckpoint& checkpoint)
    {
        return checkpoint.fileId.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(checkpoint.fileId);
    }

    StoreError failed(const QSqlQuery& query) const
    {
        return m_engine.statementFailed(m_db, query.lastError(), QLatin1String(CheckpointTable::kTableName));
    }

    QSqlDatabase& m_db;
    const StoreEngine& m_engine;
    const bool m_laterColumns;
    QSqlQuery m_select;
    QSqlQuery m_others;
    QSqlQuery m_update;
    QSqlQuery m_insert;
};

}  // namespace

std::unique_ptr<CheckpointStatements> prepareQtCheckpointStatements(QSqlDatabase& db, const StoreEngine& engine,
                                                                    bool laterColumns, StoreError* error)
{
    auto statements = std::make_unique<QtCheckpointStatements>(db, engine, laterColumns);
    *error = statements->prepare();
    if (!error->ok())
        return nullptr;
    return statements;
}

CheckpointTable::CheckpointTable(QSqlDatabase db, StoreEngine& engine) : m_db(std::move(db)), m_engine(engine) {}

CheckpointTable::~CheckpointTable() = default;

StoreError CheckpointTable::open(bool create)
{
    const QString statement = m_engine.checkpointTableStatement();
    if (statement.isEmpty())
        return StoreError::runFailed(QStringLiteral("this database keeps no import checkpoints; "
                                                    "resumed imports need an SQLite or PostgreSQL database"));
    const bool exists = m_engine.hasCheckpointTable(m_db);
    // Only when missing: a server may let the importer use the table but not
    // create tables, and refuses even a CREATE that would change nothing.
    if (!exists && !create)
        return {};
    if (!exists) {
        if (StoreError error = createTable(statement); !error.ok())
            return error;
    }
    const bool laterColumns = addLaterColumns(create);
    StoreError error;
    m_statements = m_engine.prepareCheckpointStatements(m_db, laterColumns, &error);
    return error;
}

namespace {

// The columns of the checkpoint table, in lower case; empty when it cannot be read.
QStringList checkpointColumns(QSqlDatabase& db)
{
    QSqlQuery query(db);
    QStringList columns;
    if (!query.exec(QStringLiteral("select * from %1 where 1=0").arg(QLatin1String(CheckpointTable::kTableName))))
        return columns;
    const QSqlRecord record = query.record();
    for (int i = 0; i < record.count(); ++i)
        columns << record.fieldName(i).toLower();
    return columns;
}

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
    if (hasLaterColumns(checkpointColumns(m_db)))
        return true;
    if (!alter)
        return false;
    // In a write transaction of its own, which on a server holds the import
    // lock: importers upgrading the table together take turns, and the second
    // finds the columns there. A role that may use the table but not alter it
    // goes on without them.
    if (!m_engine.begin(m_db).ok())
        return false;
    const QStringList columns = checkpointColumns(m_db);
    QSqlQuery query(m_db);
    for (const CheckpointColumn& column : kLaterCheckpointColumns) {
        if (columns.contains(QString::fromLatin1(column.name).toLower()))
            continue;
        if (!query.exec(QStringLiteral("alter table %1 add column %2 %3")
                            .arg(QLatin1String(kTableName), QLatin1String(column.name), QLatin1String(column.type)))) {
            m_engine.rollback(m_db);
            return false;
        }
    }
    if (!m_engine.commit(m_db).ok()) {
        m_engine.rollback(m_db);
        return false;
    }
    return true;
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
        const StoreError error = m_engine.statementFailed(m_db, query.lastError(), QLatin1String(kTableName));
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
    if (!m_statements)
        return {};
    std::optional<StoredCheckpoint> row;
    if (StoreError error = m_statements->select(logPath, &row); !error.ok() || !row)
        return error;
    const std::optional<LogFingerprint> fingerprint = LogFingerprint::fromHex(row->fingerprint, row->fingerprintBytes);
    // A row that makes no sense is not trusted: reading starts from the top,
    // where the repeat check keeps the stored records from being doubled.
    if (!fingerprint || fingerprint->bytes != std::min(LogFingerprint::kMaxBytes, row->offset) || row->lineNumber < 0)
        return {};
    *checkpoint = LogCheckpoint{logPath, *fingerprint, row->offset, row->lineNumber, {}, row->fileId};
    // A tail that makes no sense is left out: the first bytes still count.
    if (!row->tailFingerprint.isEmpty())
        (*checkpoint)->tail = LogFingerprint::fromHex(row->tailFingerprint, tailBytesAt(row->offset));
    return {};
}

StoreError CheckpointTable::otherLogs(const QString& logPath, QStringList* paths)
{
    paths->clear();
    return m_statements ? m_statements->otherLogs(logPath, paths) : StoreError();
}

StoreError CheckpointTable::write(const LogCheckpoint& checkpoint)
{
    if (!m_statements)
        return StoreError::runFailed(QStringLiteral("table %1 is not open").arg(QLatin1String(kTableName)));
    return m_statements->write(checkpoint, m_engine.checkpointTimeValue(QDateTime::currentDateTime()));
}

}  // namespace att
