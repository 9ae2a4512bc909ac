/*
 * Stores records one at a time through whatever session the engine offers.
 * prepareSessionRecordStatements() hands out the statements only after a probe of Checkinout has
 * succeeded. importBatch() then asks isDuplicate() about each record and calls insert() for those
 * not yet there, adding one outcome per record handled. A refused record is an outcome and the
 * batch goes on; any other failure ends it.
 */
#include "store/recordstatements.h"

#include "store/storeengine.h"

namespace att {

namespace {

using namespace Qt::StringLiterals;

const QString kTable = QStringLiteral("table Checkinout");

class SessionRecordStatements final : public RecordAtATimeStatements {
public:
    explicit SessionRecordStatements(StoreEngine& engine) : m_engine(engine) {}

    // The statements read nothing when the table is empty: a query that
    // names every column fails on a missing one.
    StoreError prepare()
    {
        const QString probe = QStringLiteral("select Userid,Checktime,Checktype,Sensorid,WorkType,AttFlag,OpenDoorFlag "
                                             "from Checkinout where 1=0");
        return m_engine.session().run(probe) ? StoreError() : m_engine.failure(kTable);
    }

    // `duplicate` is written only when the query succeeds. The time goes through the engine's
    // checkTimeValue() here as in insert(), so that the check compares the form that is stored.
    StoreError isDuplicate(qint64 userId, double checkTime, bool* duplicate) override
    {
        SessionRows rows;
        if (!m_engine.session().run(QString::fromLatin1(kSelectDuplicateStatement),
                                    {userId, m_engine.checkTimeValue(checkTime)}, &rows))
            return m_engine.failure(kTable);
        *duplicate = !rows.rows.isEmpty();
        return {};
    }

    StoreError insert(const AttendanceRecord& record) override
    {
        // A null text would be bound as SQL NULL; the sensor id is never that.
        const QVariantList values{record.userId,
                                  m_engine.checkTimeValue(record.checkTime),
                                  record.checkType,
                                  record.sensorId.isNull() ? QString(u""_s) : record.sensorId,
                                  record.workType,
                                  record.attFlag,
                                  record.openDoor};
        if (m_engine.session().run(QString::fromLatin1(kInsertRecordStatement), values))
            return {};
        const SessionError& failure = m_engine.session().lastError();
        // The engine decides whether the error concerns this record alone. Only then does
        // importBatch() go on to the next one.
        if (!m_engine.refusesRecordOnly(failure))
            return m_engine.failure();
        return StoreError::recordRefused(failure.text);
    }

private:
    StoreEngine& m_engine;
};

}  // namespace

StoreError RecordAtATimeStatements::importBatch(std::span<const AttendanceRecord> records,
                                                std::vector<RecordResult>* results)
{
    // A pair that occurs twice in `records` gives Stored, then Repeat: the second check finds the
    // row just inserted through the same session.
    for (const AttendanceRecord& record : records) {
        bool duplicate = false;
        if (StoreError error = isDuplicate(record.userId, record.checkTime, &duplicate); !error.ok())
            return error;
        if (duplicate) {
            results->push_back({RecordResult::Outcome::Repeat, {}});
            continue;
        }
        // RecordRefused is an error too, so it is told apart before the last branch, which ends
        // the run and leaves this record without an entry.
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

std::unique_ptr<RecordStatements> prepareSessionRecordStatements(StoreEngine& engine, StoreError* error)
{
    auto statements = std::make_unique<SessionRecordStatements>(engine);
    *error = statements->prepare();
    if (!error->ok())
        return nullptr;
    return statements;
}

}  // namespace att
