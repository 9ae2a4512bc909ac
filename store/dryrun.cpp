#include "store/dryrun.h"

#include "store/daytime.h"
#include "store/storeengine.h"


namespace att {

namespace {

const QString kSelectStatusRow = QStringLiteral("select 1 from Status where Statusid=$1");

// The check time as the repeat check compares it: to the second, after rounding
// to the millisecond.
qint64 secondKey(double checkTime)
{
    const CivilTime t = splitDayTime(checkTime);
    return ((((static_cast<qint64>(t.year) * 100 + t.month) * 100 + t.day) * 100 + t.hour) * 100 + t.minute) * 100 +
           t.second;
}

// Every seeding run adds these rows when they are missing.
constexpr int kSeededStatusRows = 16;

}  // namespace

DryRunRecordStatements::DryRunRecordStatements(StoreEngine& engine) : m_engine(engine) {}

DryRunRecordStatements::~DryRunRecordStatements() = default;

StoreError DryRunRecordStatements::isDuplicate(qint64 userId, double checkTime, bool* duplicate)
{
    if (!m_rightsChecked) {
        m_rightsChecked = true;
        // The real run's first batch would meet this, whatever its records.
        if (const QString refused = m_engine.writeRefused(QStringLiteral("Checkinout"), QStringLiteral("INSERT"));
            !refused.isEmpty())
            return StoreError::runFailed(QStringLiteral("table Checkinout: %1").arg(refused));
    }
    SessionRows rows;
    if (!m_engine.session().run(QString::fromLatin1(kSelectDuplicateStatement),
                                {userId, m_engine.checkTimeValue(checkTime)}, &rows))
        return m_engine.failure(QStringLiteral("table Checkinout"));
    *duplicate = !rows.rows.isEmpty() || m_taken.contains({userId, secondKey(checkTime)});
    return {};
}

StoreError DryRunRecordStatements::statusHolds(int checkType, bool* holds)
{
    *holds = true;
    if (checkType >= 0 && checkType < kSeededStatusRows)
        return {};
    if (!m_statusChecked) {
        m_checkTypeReferencesStatus = m_engine.checkTypeReferencesStatus();
        m_statusChecked = true;
    }
    if (!m_checkTypeReferencesStatus)
        return {};
    if (auto it = m_statusRows.constFind(checkType); it != m_statusRows.constEnd()) {
        *holds = it.value();
        return {};
    }
    SessionRows rows;
    if (!m_engine.session().run(kSelectStatusRow, {checkType}, &rows))
        return m_engine.failure(QStringLiteral("table Status"));
    *holds = !rows.rows.isEmpty();
    m_statusRows.insert(checkType, *holds);
    return {};
}

StoreError DryRunRecordStatements::insert(const AttendanceRecord& record)
{
    bool known = true;
    if (StoreError error = statusHolds(record.checkType, &known); !error.ok())
        return error;
    if (!known)
        return StoreError::recordRefused(
            QStringLiteral("Checktype %1 is not a Statusid of table Status").arg(record.checkType));
    m_taken.insert({record.userId, secondKey(record.checkTime)});
    return {};
}

}  // namespace att
