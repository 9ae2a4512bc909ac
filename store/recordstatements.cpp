#include "store/recordstatements.h"

#include "store/storeengine.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace att {

namespace {

using namespace Qt::StringLiterals;

StoreError tableError(const StoreEngine& engine, const QSqlQuery& query)
{
    return engine.failure(query.lastError(), QStringLiteral("table Checkinout"));
}

class QtRecordStatements final : public RecordStatements {
public:
    QtRecordStatements(QSqlDatabase& db, const StoreEngine& engine) : m_db(db), m_engine(engine) {}

    StoreError prepare()
    {
        m_duplicate = QSqlQuery(m_db);
        m_duplicate.setForwardOnly(true);
        if (!m_duplicate.prepare(QString::fromLatin1(kSelectDuplicateStatement)))
            return tableError(m_engine, m_duplicate);
        m_insert = QSqlQuery(m_db);
        if (!m_insert.prepare(QString::fromLatin1(kInsertRecordStatement)))
            return tableError(m_engine, m_insert);
        return {};
    }

    StoreError isDuplicate(qint64 userId, double checkTime, bool* duplicate) override
    {
        m_duplicate.bindValue(0, userId);
        m_duplicate.bindValue(1, checkTimeValue(checkTime));
        if (!m_duplicate.exec())
            return tableError(m_engine, m_duplicate);
        *duplicate = m_duplicate.next();
        m_duplicate.finish();
        return {};
    }

    StoreError insert(const AttendanceRecord& record) override
    {
        // A refusal must not spoil the rest of the batch where the engine would.
        const bool guarded = m_engine.needsSavepointPerRecord();
        QSqlQuery control(m_db);
        if (guarded && !control.exec(QStringLiteral("SAVEPOINT record_insert")))
            return m_engine.failure(control.lastError());
        m_insert.bindValue(0, record.userId);
        m_insert.bindValue(1, checkTimeValue(record.checkTime));
        m_insert.bindValue(2, record.checkType);
        // A null text would be bound as SQL NULL; the sensor id is never that.
        m_insert.bindValue(3, record.sensorId.isNull() ? QString(u""_s) : record.sensorId);
        m_insert.bindValue(4, record.workType);
        m_insert.bindValue(5, record.attFlag);
        m_insert.bindValue(6, record.openDoor);
        if (!m_insert.exec()) {
            const QSqlError failure = m_insert.lastError();
            const QString text = databaseErrorText(failure);
            if (!m_engine.refusesRecordOnly(failure))
                return StoreError::runFailed(text, m_engine.causeOf(failure));
            if (guarded && !control.exec(QStringLiteral("ROLLBACK TO SAVEPOINT record_insert")))
                return m_engine.failure(control.lastError());
            return StoreError::recordRefused(text);
        }
        m_insert.finish();
        if (guarded && !control.exec(QStringLiteral("RELEASE SAVEPOINT record_insert")))
            return m_engine.failure(control.lastError());
        return {};
    }

private:
    // The repeat check and the insert of a record bind the same time.
    const QVariant& checkTimeValue(double checkTime)
    {
        if (!m_lastCheckTimeValue.isValid() || checkTime != m_lastCheckTime) {
            m_lastCheckTimeValue = m_engine.checkTimeValue(checkTime);
            m_lastCheckTime = checkTime;
        }
        return m_lastCheckTimeValue;
    }

    QSqlDatabase& m_db;
    const StoreEngine& m_engine;
    QSqlQuery m_duplicate;
    QSqlQuery m_insert;
    double m_lastCheckTime = 0;
    QVariant m_lastCheckTimeValue;
};

}  // namespace

StoreError RecordStatements::importBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results)
{
    for (const AttendanceRecord& record : records) {
        bool duplicate = false;
        if (StoreError error = isDuplicate(record.userId, record.checkTime, &duplicate); !error.ok())
            return error;
        if (duplicate) {
            results->push_back({RecordResult::Outcome::Repeat, {}});
            continue;
        }
        StoreError error = insert(record);
        if (error.kind() == StoreError::Kind::RecordRefused)
            results->push_back({RecordResult::Outcome::Refused, error.message()});
        else if (error.ok())
            results->push_back({RecordResult::Outcome::Stored, {}});
        else
            return error;
    }
    return {};
}

std::unique_ptr<RecordStatements> prepareQtRecordStatements(QSqlDatabase& db, const StoreEngine& engine,
                                                            StoreError* error)
{
    auto statements = std::make_unique<QtRecordStatements>(db, engine);
    *error = statements->prepare();
    if (!error->ok())
        return nullptr;
    return statements;
}

}  // namespace att
