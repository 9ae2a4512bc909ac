#include "store/attendancestore.h"

#include "store/daytime.h"

#include <QDateTime>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <atomic>
#include <cmath>

namespace att {

namespace {

const QString kSelectStatus = QStringLiteral("Select * from Status where Statusid=:Statusid");
const QString kInsertStatus =
    QStringLiteral("Insert into Status(Statusid,StatusChar,StatusText) values(:Statusid,:StatusChar,:StatusText)");
const QString kSelectDevices = QStringLiteral("Select Clientid,ClientName,RecStatus,Clientnumber from FingerClient");
// Only whether a row exists matters: selecting a constant lets the engine answer
// from the (Userid, Checktime) index without reading or building the row.
const QString kSelectDuplicate =
    QStringLiteral("select 1 from checkinout where userid=:userid and checktime=:checktime");
const QString kInsertRecord = QStringLiteral(
    "Insert into Checkinout(Userid,Checktime,Checktype,Sensorid,WorkType,AttFlag,OpenDoorFlag) "
    "values(:Userid,:Checktime,:Checktype,:Sensorid,:WorkType,:AttFlag,:OpenDoorFlag)");

QString nextConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("attendance-store-%1").arg(++counter);
}

QString errorText(const QSqlError& error)
{
    QString text = error.databaseText().trimmed();
    if (text.isEmpty())
        text = error.driverText().trimmed();
    if (text.isEmpty())
        text = QStringLiteral("unknown database error");
    return text.simplified();
}

QString driverName(Engine engine)
{
    switch (engine) {
    case Engine::Sqlite: return QStringLiteral("QSQLITE");
    case Engine::PostgreSql: return QStringLiteral("QPSQL");
    case Engine::Odbc: return QStringLiteral("QODBC");
    }
    return {};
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
    return open(target);
}

StoreError AttendanceStore::open(const ConnectionTarget& target)
{
    const QString driver = driverName(target.engine);
    if (!QSqlDatabase::isDriverAvailable(driver))
        return StoreError::connection(
            QStringLiteral("%1: the Qt SQL driver %2 is not installed").arg(target.description, driver));

    m_target = target;
    m_lastCheckTimeValue = QVariant();
    if (!m_db.isValid())
        m_db = QSqlDatabase::addDatabase(driver, m_connectionName);
    else if (m_db.driverName() != driver) {
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
        m_db = QSqlDatabase::addDatabase(driver, m_connectionName);
    }
    m_db.setDatabaseName(target.databaseName);
    m_db.setHostName(target.host);
    m_db.setPort(target.port);
    m_db.setUserName(target.user);
    m_db.setPassword(target.password);
    // A database briefly locked by another program makes the import wait.
    m_db.setConnectOptions(target.engine == Engine::Sqlite ? QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000")
                                                           : QString());
    if (!m_db.open()) {
        const QString detail = errorText(m_db.lastError());
        m_db.close();
        return StoreError::connection(QStringLiteral("%1: %2").arg(target.description, detail));
    }
    if (target.engine == Engine::Sqlite) {
        QSqlQuery query(m_db);
        // The first read fails on a file that is not a database.
        if (!query.exec(QStringLiteral("select count(*) from sqlite_master")) ||
            !query.exec(QStringLiteral("PRAGMA foreign_keys = ON"))) {
            const QString detail = errorText(query.lastError());
            query = QSqlQuery();
            m_db.close();
            return StoreError::connection(QStringLiteral("%1: %2").arg(target.description, detail));
        }
    }
    return {};
}

void AttendanceStore::Disconnect()
{
    if (m_inBatch)
        CommitPending();
    m_duplicateQuery.reset();
    m_insertQuery.reset();
    m_devices.clear();
    m_devicesByNumber.clear();
    m_devicesByText.clear();
    if (m_db.isValid())
        m_db.close();
}

StoreError AttendanceStore::prepare(QSqlQuery& query, const QString& statement)
{
    if (!isConnected())
        return StoreError::connection(QStringLiteral("not connected to the database"));
    query = QSqlQuery(m_db);
    if (!query.prepare(statement))
        return StoreError::schema(errorText(query.lastError()));
    return {};
}

StoreError AttendanceStore::execute(const QString& statement)
{
    QSqlQuery query(m_db);
    if (!query.exec(statement))
        return StoreError::connection(errorText(query.lastError()));
    return {};
}

StoreError AttendanceStore::SeedStatusTable()
{
    QSqlQuery select;
    QSqlQuery insert;
    if (StoreError error = prepare(select, kSelectStatus); !error.ok())
        return StoreError::schema(QStringLiteral("table Status: %1").arg(error.message()));
    if (StoreError error = prepare(insert, kInsertStatus); !error.ok())
        return StoreError::schema(QStringLiteral("table Status: %1").arg(error.message()));
    for (int n = 0; n <= 15; ++n) {
        select.bindValue(0, n);
        if (!select.exec())
            return StoreError::schema(QStringLiteral("table Status: %1").arg(errorText(select.lastError())));
        const bool present = select.next();
        select.finish();
        if (present)
            continue;
        insert.bindValue(0, n);
        insert.bindValue(1, n);
        insert.bindValue(2, n == 0 ? QStringLiteral("In") : n == 1 ? QStringLiteral("Out") : QString::number(n));
        if (!insert.exec())
            return StoreError::statement(
                QStringLiteral("table Status: cannot add row %1: %2").arg(n).arg(errorText(insert.lastError())));
    }
    return {};
}

StoreError AttendanceStore::OpenDeviceTable()
{
    m_devices.clear();
    m_devicesByNumber.clear();
    m_devicesByText.clear();
    QSqlQuery query;
    if (StoreError error = prepare(query, kSelectDevices); !error.ok())
        return StoreError::schema(QStringLiteral("table FingerClient: %1").arg(error.message()));
    query.setForwardOnly(true);
    if (!query.exec())
        return StoreError::schema(QStringLiteral("table FingerClient: %1").arg(errorText(query.lastError())));
    while (query.next()) {
        const QVariant clientId = query.value(0);
        const QVariant recStatus = query.value(2);
        const QVariant clientNumber = query.value(3);
        const qsizetype index = static_cast<qsizetype>(m_devices.size());
        m_devices.push_back(DeviceRow{clientNumber.isNull() ? QString() : clientNumber.toString(),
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

QVariant AttendanceStore::checkTimeValue(double checkTime)
{
    // The repeat check and the insert of a record bind the same time.
    if (m_lastCheckTimeValue.isValid() && checkTime == m_lastCheckTime)
        return m_lastCheckTimeValue;
    if (m_target.engine == Engine::Odbc) {
        const CivilTime t = splitDayTime(checkTime);
        m_lastCheckTimeValue = QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second));
    } else {
        m_lastCheckTimeValue = formatStorageTime(checkTime);
    }
    m_lastCheckTime = checkTime;
    return m_lastCheckTimeValue;
}

StoreError AttendanceStore::ensureBatch()
{
    if (m_inBatch)
        return {};
    if (!isConnected())
        return StoreError::connection(QStringLiteral("not connected to the database"));
    bool begun = false;
    if (m_target.engine == Engine::Sqlite) {
        // Take the write lock up front: a deferred transaction that reads first
        // could be refused when it later tries to write.
        QSqlQuery begin(m_db);
        begun = begin.exec(QStringLiteral("BEGIN IMMEDIATE"));
        if (!begun)
            return StoreError::statement(errorText(begin.lastError()));
    } else {
        begun = m_db.transaction();
        if (!begun)
            return StoreError::statement(errorText(m_db.lastError()));
    }
    m_inBatch = true;
    m_batchRecords = 0;
    m_batchTimer.start();
    return {};
}

StoreError AttendanceStore::commitIfDue()
{
    if (!m_inBatch)
        return {};
    if (m_batchRecords >= kBatchRecords || m_batchTimer.elapsed() >= kBatchIntervalMs)
        return CommitPending();
    return {};
}

StoreError AttendanceStore::CommitPending()
{
    if (!m_inBatch)
        return {};
    bool committed = false;
    QString detail;
    if (m_target.engine == Engine::Sqlite) {
        QSqlQuery commit(m_db);
        committed = commit.exec(QStringLiteral("COMMIT"));
        if (!committed)
            detail = errorText(commit.lastError());
    } else {
        committed = m_db.commit();
        if (!committed)
            detail = errorText(m_db.lastError());
    }
    if (!committed) {
        // The batch is lost either way; end the transaction so later work can go on.
        if (m_target.engine == Engine::Sqlite)
            QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
        else
            m_db.rollback();
        m_inBatch = false;
        return StoreError::statement(
            QStringLiteral("the last %1 records could not be committed: %2").arg(m_batchRecords).arg(detail));
    }
    m_inBatch = false;
    return {};
}

StoreError AttendanceStore::IsDuplicateRecord(qint64 userId, double checkTime, bool* duplicate)
{
    *duplicate = false;
    if (StoreError error = ensureBatch(); !error.ok())
        return error;
    if (!m_duplicateQuery) {
        auto query = std::make_unique<QSqlQuery>();
        if (StoreError error = prepare(*query, kSelectDuplicate); !error.ok())
            return StoreError::schema(QStringLiteral("table Checkinout: %1").arg(error.message()));
        query->setForwardOnly(true);
        m_duplicateQuery = std::move(query);
    }
    QSqlQuery& query = *m_duplicateQuery;
    query.bindValue(0, userId);
    query.bindValue(1, checkTimeValue(checkTime));
    if (!query.exec())
        return StoreError::statement(errorText(query.lastError()));
    *duplicate = query.next();
    query.finish();
    return {};
}

StoreError AttendanceStore::InsertRecord(const AttendanceRecord& record)
{
    if (StoreError error = ensureBatch(); !error.ok())
        return error;
    if (!m_insertQuery) {
        auto query = std::make_unique<QSqlQuery>();
        if (StoreError error = prepare(*query, kInsertRecord); !error.ok())
            return StoreError::schema(QStringLiteral("table Checkinout: %1").arg(error.message()));
        m_insertQuery = std::move(query);
    }
    // PostgreSQL aborts the whole transaction on a refused statement; a savepoint
    // keeps the refusal to this record and the rest of the batch intact.
    const bool guarded = m_target.engine == Engine::PostgreSql;
    if (guarded) {
        if (StoreError error = execute(QStringLiteral("SAVEPOINT record_insert")); !error.ok())
            return error;
    }
    QSqlQuery& query = *m_insertQuery;
    query.bindValue(0, record.userId);
    query.bindValue(1, checkTimeValue(record.checkTime));
    query.bindValue(2, record.checkType);
    query.bindValue(3, record.sensorId);
    query.bindValue(4, record.workType);
    query.bindValue(5, record.attFlag);
    query.bindValue(6, record.openDoor);
    if (!query.exec()) {
        const StoreError refused = StoreError::statement(errorText(query.lastError()));
        if (guarded) {
            if (StoreError error = execute(QStringLiteral("ROLLBACK TO SAVEPOINT record_insert")); !error.ok())
                return error;
        }
        return refused;
    }
    query.finish();
    if (guarded) {
        if (StoreError error = execute(QStringLiteral("RELEASE SAVEPOINT record_insert")); !error.ok())
            return error;
    }
    ++m_batchRecords;
    return {};
}

StoreError AttendanceStore::createSchema(const QString& connectionString)
{
    ConnectionTarget target;
    if (StoreError error = resolveConnection(connectionString, &target, DatabaseFile::MayBeCreated); !error.ok())
        return error;
    if (target.engine != Engine::Sqlite)
        return StoreError::connection(
            QStringLiteral("%1: creating the tables is supported for SQLite databases only").arg(target.description));

    AttendanceStore store;
    if (StoreError error = store.open(target); !error.ok())
        return error;
    QSqlQuery query(store.m_db);
    if (!query.exec(QStringLiteral("select count(*) from sqlite_master")) || !query.next())
        return StoreError::connection(QStringLiteral("%1: %2").arg(target.description, errorText(query.lastError())));
    if (query.value(0).toInt() != 0)
        return StoreError::schema(QStringLiteral("%1 is not empty; the tables are created in a new database only")
                                      .arg(target.description));
    QFile script(QStringLiteral(":/schema/sqlite.sql"));
    if (!script.open(QIODevice::ReadOnly))
        return StoreError::schema(QStringLiteral("the schema script is missing from this build"));
    const QStringList statements = schemaStatements(QString::fromUtf8(script.readAll()));
    if (!store.m_db.transaction())
        return StoreError::statement(errorText(store.m_db.lastError()));
    for (const QString& statement : statements) {
        if (!query.exec(statement)) {
            const QString detail = errorText(query.lastError());
            store.m_db.rollback();
            return StoreError::schema(QStringLiteral("%1: %2").arg(target.description, detail));
        }
    }
    if (!store.m_db.commit())
        return StoreError::statement(errorText(store.m_db.lastError()));
    return {};
}

}  // namespace att
