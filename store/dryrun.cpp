#include "store/dryrun.h"

#include "store/daytime.h"
#include "store/storeengine.h"

#include <QSqlError>
#include <QSqlQuery>

namespace att {

namespace {

const QString kSelectStatusRow = QStringLiteral("select 1 from Status where Statusid=:Statusid");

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

DryRunRecordStatements::DryRunRecordStatements(std::unique_ptr<RecordStatements> stored, QSqlDatabase& db,
                                               const StoreEngine& engine)
    : m_stored(std::move(stored)), m_db(db), m_engine(engine)
{
}

DryRunRecordStatements::~DryRunRecordStatements() = default;

StoreError DryRunRecordStatements::isDuplicate(qint64 userId, double checkTime, bool* duplicate)
{
    if (StoreError error = m_stored->isDuplicate(userId, checkTime, duplicate); !error.ok() || *duplicate)
        return error;
    *duplicate = m_taken.contains({userId, secondKey(checkTime)});
    return {};
}

StoreError DryRunRecordStatements::statusHolds(int checkType, bool* holds)
{
    *holds = true;
    if (checkType >= 0 && checkType < kSeededStatusRows)
        return {};
    if (!m_statusQuery) {
        auto query = std::make_unique<QSqlQuery>(m_db);
        query->setForwardOnly(true);
        if (!query->prepare(kSelectStatusRow))
            return StoreError::runFailed(QStringLiteral("table Status: %1").arg(databaseErrorText(query->lastError())));
        m_checkTypeReferencesStatus = m_engine.checkTypeReferencesStatus(m_db);
        m_statusQuery = std::move(query);
    }
    if (!m_checkTypeReferencesStatus)
        return {};
    if (auto it = m_statusRows.constFind(checkType); it != m_statusRows.constEnd()) {
        *holds = it.value();
        return {};
    }
    m_statusQuery->bindValue(0, checkType);
    if (!m_statusQuery->exec())
        return StoreError::runFailed(
            QStringLiteral("table Status: %1").arg(databaseErrorText(m_statusQuery->lastError())));
    *holds = m_statusQuery->next();
    m_statusQuery->finish();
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
