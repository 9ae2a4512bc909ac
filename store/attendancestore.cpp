#include "store/attendancestore.h"

#include "store/daytime.h"
#include "store/dryrun.h"

#include <QDateTime>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <atomic>
#include <cmath>

using namespace Qt::StringLiterals;

namespace att {

namespace {

const QString kSelectStatus = QStringLiteral("Select * from Status where Statusid=:Statusid");
const QString kInsertStatus =
    QStringLiteral("Insert into Status(Statusid,StatusChar,StatusText) values(:Statusid,:StatusChar,:StatusText)");
const QString kSelectDevices = QStringLiteral("Select Clientid,ClientName,RecStatus,Clientnumber from FingerClient");

QString nextConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("attendance-store-%1").arg(++counter);
}

bool isNumeric(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Short: case QMetaType::UShort: case QMetaType::Double: case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// The statements of a schema script, which separates them by a ';' at a line's end.
QStringList schemaStatements(const QString& script)
{
    QStringList statements;
    QString current;
    for (const QString& line : script.split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(u"--"))
            continue;
        current += line + u'\n';
        if (trimmed.endsWith(u';')) {
            statements << current.trimmed();
            current.clear();
        }
    }
    if (!current.trimmed().isEmpty())
        statements << current.trimmed();
    return statements;
}

}  // namespace

AttendanceStore::AttendanceStore() : m_connectionName(nextConnectionName()) {}

AttendanceStore::~AttendanceStore()
{
    Disconnect();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool AttendanceStore::isConnected() const
{
    return m_db.isValid() && m_db.isOpen();
}

StoreError AttendanceStore::Connect(const QString& connectionString)
{
    Disconnect();
    ConnectionTarget target;
    if (StoreError error = resolveConnection(connectionString, &target); !error.ok())
        return error;
    target.readOnly = m_dryRun;
    return open(target);
}

StoreError AttendanceStore::open(const ConnectionTarget& target)
{
    std::unique_ptr<StoreEngine> engine = StoreEngine::create(target);
    const QString driver = engine->driverName();
    if (!QSqlDatabase::isDriverAvailable(driver))
        return StoreError::connectionFailed(
            QStringLiteral("%1: the Qt SQL driver %2 is not installed").arg(target.description, driver));

    m_target = target;
    m_engine = std::move(engine);
    m_engine->setStopCheck(m_stopCheck);
    m_committedRecords = 0;
    if (m_db.isValid() && m_db.driverName() != driver) {
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
    if (!m_db.isValid())
        m_db = QSqlDatabase::addDatabase(driver, m_connectionName);
    m_db.setDatabaseName(target.databaseName);
    m_db.setHostName(target.host);
    m_db.setPort(target.port);
    m_db.setUserName(target.user);
    m_db.setPassword(target.password);
    m_db.setConnectOptions(m_engine->connectOptions());
    if (!m_db.open()) {
        const QString detail = databaseErrorText(m_db.lastError());
        m_db.close();
        return StoreError::connectionFailed(QStringLiteral("%1: %2").arg(target.description, detail));
    }
    if (StoreError error = m_engine->afterOpen(m_db); !error.ok()) {
        m_db.close();
        return error.withContext(target.description);
    }
    return {};
}

StoreError AttendanceStore::Disconnect()
{
    StoreError error;
    if (m_inBatch || m_checkpointMoved)
        error = CommitPending();
    m_checkpoints.reset();
    m_checkpointMoved = false;
    m_records.reset();  // its statements end before the connection does
    m_devices.clear();
    m_devicesByNumber.clear();
    m_devicesByText.clear();
    if (m_db.isValid())
        m_db.close();
    return error;
}

StoreError AttendanceStore::prepare(QSqlQuery& query, const QString& statement, const QString& table)
{
    if (!isConnected())
        return StoreError::runFailed(QStringLiteral("not connected to the database"));
    query = QSqlQuery(m_db);
    query.setForwardOnly(true);
    if (!query.prepare(statement))
        return m_engine->failure(query.lastError(), QStringLiteral("table %1").arg(table));
    return {};
}

StoreError AttendanceStore::prepareStatements()
{
    QSqlQuery statusSelect;
    QSqlQuery statusInsert;
    QSqlQuery devices;
    const QString status = QStringLiteral("Status");
    for (StoreError error : {prepare(statusSelect, kSelectStatus, status), prepare(statusInsert, kInsertStatus, status),
                             prepare(devices, kSelectDevices, QStringLiteral("FingerClient"))}) {
        if (!error.ok())
            return error;
    }
    m_records.reset();
    StoreError error;
    m_records = m_engine->prepareRecordStatements(m_db, &error);
    if (m_records && m_target.readOnly)
        m_records = std::make_unique<DryRunRecordStatements>(std::move(m_records), m_db, *m_engine);
    return error;
}

QString AttendanceStore::missingRepeatCheckIndex()
{
    return isConnected() ? m_engine->missingRepeatCheckIndex(m_db) : QString();
}

StoreError AttendanceStore::statusRowsMissing(QSqlQuery& select, bool* missing)
{
    *missing = false;
    for (int n = 0; n <= 15 && !*missing; ++n) {
        select.bindValue(0, n);
        if (!select.exec())
            return m_engine->failure(select.lastError(), QStringLiteral("table Status"));
        *missing = !select.next();
        select.finish();
    }
    return {};
}

StoreError AttendanceStore::SeedStatusTable()
{
    if (m_inBatch) {
        if (StoreError error = CommitPending(); !error.ok())
            return error;
    }
    QSqlQuery select;
    QSqlQuery insert;
    const QString status = QStringLiteral("Status");
    if (StoreError error = prepare(select, kSelectStatus, status); !error.ok())
        return error;
    if (StoreError error = prepare(insert, kInsertStatus, status); !error.ok())
        return error;
    // A database that holds every row is not written to at all; a dry run
    // counts rows 0 to 15 as there (DryRunRecordStatements).
    bool missing = false;
    if (StoreError error = statusRowsMissing(select, &missing); !error.ok() || !missing || m_target.readOnly)
        return error;

    if (StoreError error = m_engine->begin(m_db); !error.ok())
        return error.withContext(QStringLiteral("table Status"));
    for (int n = 0; n <= 15; ++n) {
        select.bindValue(0, n);
        bool present = false;
        if (select.exec()) {
            present = select.next();
            select.finish();
        } else {
            const StoreError error = m_engine->failure(select.lastError(), QStringLiteral("table Status"));
            m_engine->rollback(m_db);
            return error;
        }
        if (present)
            continue;
        insert.bindValue(0, n);
        insert.bindValue(1, n);
        insert.bindValue(2, n == 0 ? QStringLiteral("In") : n == 1 ? QStringLiteral("Out") : QString::number(n));
        if (!insert.exec()) {
            const StoreError error =
                m_engine->failure(insert.lastError(), QStringLiteral("table Status: cannot add row %1").arg(n));
            m_engine->rollback(m_db);
            return error;
        }
    }
    return m_engine->commit(m_db).withContext(QStringLiteral("table Status"));
}

StoreError AttendanceStore::OpenDeviceTable()
{
    m_devices.clear();
    m_devicesByNumber.clear();
    m_devicesByText.clear();
    QSqlQuery query;
    const QString table = QStringLiteral("FingerClient");
    if (StoreError error = prepare(query, kSelectDevices, table); !error.ok())
        return error;
    if (!query.exec())
        return m_engine->failure(query.lastError(), QStringLiteral("table FingerClient"));
    while (query.next()) {
        const QVariant clientId = query.value(0);
        const QVariant recStatus = query.value(2);
        const QVariant clientNumber = query.value(3);
        const qsizetype index = static_cast<qsizetype>(m_devices.size());
        m_devices.push_back(DeviceRow{clientNumber.isNull() ? QString(u""_qs) : clientNumber.toString(),
                                      recStatus.isNull() ? 0 : recStatus.toInt()});
        if (clientId.isNull())
            continue;
        if (isNumeric(clientId)) {
            const double number = clientId.toDouble();
            // Device ids are 32-bit; other values can never match one.
            if (number < 0 || number > 4294967295.0 || number != std::floor(number))
                continue;
            const auto key = static_cast<qint64>(number);
            if (!m_devicesByNumber.contains(key))
                m_devicesByNumber.insert(key, index);
        } else {
            const QString text = clientId.toString();
            if (!m_devicesByText.contains(text))
                m_devicesByText.insert(text, index);
        }
    }
    if (query.lastError().isValid())
        return m_engine->failure(query.lastError(), QStringLiteral("table FingerClient"));
    return {};
}

const DeviceRow* AttendanceStore::LookupDevice(const QString& deviceIdText) const
{
    qsizetype found = -1;
    bool isNumber = false;
    const qint64 number = deviceIdText.toLongLong(&isNumber);
    if (isNumber) {
        auto it = m_devicesByNumber.constFind(number);
        if (it != m_devicesByNumber.constEnd())
            found = it.value();
    }
    auto textIt = m_devicesByText.constFind(deviceIdText);
    if (textIt != m_devicesByText.constEnd() && (found < 0 || textIt.value() < found))
        found = textIt.value();
    return found < 0 ? nullptr : &m_devices[static_cast<size_t>(found)];
}

StoreError AttendanceStore::ensureBatch()
{
    if (m_inBatch)
        return {};
    if (!m_records) {
        if (StoreError error = prepareStatements(); !error.ok())
            return error;
    }
    if (StoreError error = m_target.readOnly ? m_engine->beginReading(m_db) : m_engine->begin(m_db); !error.ok())
        return m_engine->writeFailed(error).withContext(
            m_target.readOnly ? QStringLiteral("cannot start reading") : QStringLiteral("cannot start writing"));
    m_inBatch = true;
    m_batchRecords = 0;
    m_batchTimer.start();
    return {};
}

StoreError AttendanceStore::commitIfDue()
{
    if (!m_inBatch) {
        // Lines without records still move the checkpoint; a batch of its own
        // stores it when it is due.
        if (!m_checkpointMoved)
            return {};
        if (StoreError error = ensureBatch(); !error.ok())
            return error;
    }
    if (m_batchRecords >= kBatchRecords || m_batchTimer.elapsed() >= kBatchIntervalMs)
        return CommitPending();
    return {};
}

StoreError AttendanceStore::CommitPending()
{
    if (!m_inBatch) {
        if (!m_checkpointMoved)
            return {};
        if (StoreError error = ensureBatch(); !error.ok())
            return error;
    }
    m_inBatch = false;
    // The checkpoint goes into the batch whose lines it covers, just before the
    // commit: both are stored, or neither. A dry run stores neither.
    if (m_checkpointMoved) {
        m_checkpoint.tail.reset();
        if (m_checkpointTail.size() == tailBytesAt(m_checkpoint.offset) && m_checkpoint.offset > 0)
            m_checkpoint.tail = LogFingerprint::of(m_checkpointTail);
    }
    StoreError error = m_checkpointMoved && !m_target.readOnly ? m_checkpoints->write(m_checkpoint) : StoreError();
    if (error.ok())
        error = m_target.readOnly ? m_engine->endReading(m_db) : m_engine->commit(m_db);
    if (!error.ok()) {
        error = m_engine->writeFailed(error);
        m_engine->rollback(m_db);
        // The stored checkpoint still tells where the committed lines end; a
        // later commit must not move it past records that are now gone.
        m_checkpoints.reset();
        m_checkpointMoved = false;
        const int lost = m_batchRecords;
        m_batchRecords = 0;
        return error.withContext(QStringLiteral("the last %1 records could not be committed").arg(lost));
    }
    m_committedRecords += m_batchRecords;
    m_batchRecords = 0;
    m_checkpointMoved = false;
    return {};
}

StoreError AttendanceStore::trackCheckpoint(const QString& logPath, std::optional<LogCheckpoint>* stored,
                                            QStringList* otherLogs)
{
    stored->reset();
    otherLogs->clear();
    if (!isConnected())
        return StoreError::runFailed(QStringLiteral("not connected to the database"));
    if (m_inBatch || m_checkpointMoved) {
        if (StoreError error = CommitPending(); !error.ok())
            return error;
    }
    auto checkpoints = std::make_unique<CheckpointTable>(m_db, *m_engine);
    if (StoreError error = checkpoints->open(!m_target.readOnly); !error.ok())
        return error;
    if (StoreError error = checkpoints->load(logPath, stored); !error.ok())
        return error;
    if (StoreError error = checkpoints->otherLogs(logPath, otherLogs); !error.ok())
        return error;
    m_checkpoints = std::move(checkpoints);
    m_checkpoint = stored->value_or(LogCheckpoint{logPath, {}, 0, 0, {}, {}});
    m_checkpointMoved = false;
    return {};
}

void AttendanceStore::advanceCheckpoint(const LogFingerprint& fingerprint, std::int64_t offset,
                                        std::int64_t lineNumber, const QByteArray& tail, const QString& fileId)
{
    if (!m_checkpoints)
        return;
    m_checkpoint.fingerprint = fingerprint;
    m_checkpoint.offset = offset;
    m_checkpoint.lineNumber = lineNumber;
    m_checkpointTail = tail;
    m_checkpoint.fileId = fileId;
    m_checkpointMoved = true;
}

StoreError AttendanceStore::IsDuplicateRecord(qint64 userId, double checkTime, bool* duplicate)
{
    *duplicate = false;
    if (StoreError error = ensureBatch(); !error.ok())
        return error;
    return m_records->isDuplicate(userId, checkTime, duplicate);
}

StoreError AttendanceStore::InsertRecord(const AttendanceRecord& record)
{
    if (StoreError error = ensureBatch(); !error.ok())
        return error;
    StoreError error = m_records->insert(record);
    if (error.ok())
        ++m_batchRecords;
    return m_engine->writeFailed(error);
}

StoreError AttendanceStore::importRecords(std::span<const AttendanceRecord> records,
                                          std::vector<RecordResult>* results)
{
    results->clear();
    if (StoreError error = ensureBatch(); !error.ok())
        return error;
    StoreError error = m_records->importBatch(records, results);
    for (const RecordResult& result : *results)
        m_batchRecords += result.outcome == RecordResult::Outcome::Stored ? 1 : 0;
    return m_engine->writeFailed(error);
}

StoreError AttendanceStore::createSchema(const QString& connectionString)
{
    ConnectionTarget target;
    if (StoreError error = resolveConnection(connectionString, &target, DatabaseFile::MayBeCreated); !error.ok())
        return error;
    const std::unique_ptr<StoreEngine> engine = StoreEngine::create(target);
    if (engine->schemaResource().isEmpty())
        return StoreError::runFailed(
            QStringLiteral("%1: creating the tables is supported for SQLite and PostgreSQL databases only")
                .arg(target.description));

    AttendanceStore store;
    if (StoreError error = store.open(target); !error.ok())
        return error;
    QSqlQuery query(store.m_db);
    if (!query.exec(engine->countTablesStatement()) || !query.next())
        return StoreError::connectionFailed(
            QStringLiteral("%1: %2").arg(target.description, databaseErrorText(query.lastError())));
    if (query.value(0).toInt() != 0)
        return StoreError::runFailed(QStringLiteral("%1 is not empty; the tables are created in a new database only")
                                      .arg(target.description));
    query.finish();
    QFile script(engine->schemaResource());
    if (!script.open(QIODevice::ReadOnly))
        return StoreError::runFailed(QStringLiteral("the schema script is missing from this build"));
    const QStringList statements = schemaStatements(QString::fromUtf8(script.readAll()));
    if (!store.m_db.transaction())
        return StoreError::runFailed(databaseErrorText(store.m_db.lastError()));
    for (const QString& statement : statements) {
        if (!query.exec(statement)) {
            const QString detail = databaseErrorText(query.lastError());
            store.m_db.rollback();
            return StoreError::runFailed(QStringLiteral("%1: %2").arg(target.description, detail));
        }
    }
    if (!store.m_db.commit())
        return StoreError::runFailed(databaseErrorText(store.m_db.lastError()));
    return {};
}

}  // namespace att
