/*
 * Predicts for each attendance record whether it would be Stored, a Repeat or Refused, without
 * inserting it into Checkinout. importBatch works through the records in parts: findKnown marks
 * those that the database or an earlier part holds, statusHolds tests the check type of the rest,
 * and keep remembers the ones taken for the parts that follow. prepare has to run first when
 * m_onServer is set, because it makes the temporary table that findKnown and keep use. If the
 * table cannot be made while the session lives, m_onServer turns false and both use the in-memory
 * set m_taken instead.
 */
#include "store/dryrun.h"

#include "store/daytime.h"
#include "store/storeengine.h"

#include <algorithm>

namespace att {

namespace {

const QString kSelectStatusRow = QStringLiteral("select 1 from Status where Statusid=$1");

// The check time as the repeat check compares it: to the second, after rounding
// to the millisecond.
qint64 secondKey(double checkTime)
{
    const CivilTime t = splitDayTime(checkTime);
    // Each field after the year gets two decimal digits, so different seconds give different keys:
    // 2024-03-05 07:08:09 becomes 20240305070809. The milliseconds are left out.
    return ((((static_cast<qint64>(t.year) * 100 + t.month) * 100 + t.day) * 100 + t.hour) * 100 + t.minute) * 100 +
           t.second;
}

// Every seeding run adds these rows when they are missing.
constexpr int kSeededStatusRows = 16;

// A batch's user ids and check times as array literals, for unnest().
QVariantList arrayParameters(const StoreEngine& engine, std::span<const AttendanceRecord* const> records)
{
    // Both literals are built in one pass so that element n of each belongs to the same record;
    // unnest() pairs them by position. User ids 7 and 9 give "{7,9}", and no records give "{}", a
    // valid empty array.
    QString users = QStringLiteral("{");
    QString times = QStringLiteral("{");
    for (const AttendanceRecord* record : records) {
        if (users.size() > 1) {
            users += u',';
            times += u',';
        }
        users += QString::number(record->userId);
        times += u'"' + engine.checkTimeValue(record->checkTime).toString() + u'"';
    }
    return {users + u'}', times + u'}'};
}

// Records bound to one statement at most, as the real run's.
constexpr std::size_t kStatementRecords = 1000;

}  // namespace

DryRunRecordStatements::DryRunRecordStatements(StoreEngine& engine, bool onServer)
    : m_engine(engine), m_onServer(onServer)
{
}

// The temporary table is not dropped here; PostgreSQL removes it when the session ends.
DryRunRecordStatements::~DryRunRecordStatements() = default;

StoreError DryRunRecordStatements::prepare()
{
    if (!m_onServer)
        return {};
    // Made outside any transaction, so that the read-only ones of the batches
    // can add to it; emptied, as a new set in memory would be.
    const QString table = QString::fromLatin1(kTakenTable);
    // The chain stops at the first statement that fails. "if not exists" lets a second dry run in
    // the same session reuse the table, and the truncate then removes what the first one kept.
    if (!m_engine.session().run(QStringLiteral("create temporary table if not exists %1 "
                                               "(userid bigint, checktime timestamp)")
                                    .arg(table)) ||
        !m_engine.session().run(QStringLiteral("create index if not exists %1_pair on %1 (checktime, userid)")
                                    .arg(table)) ||
        !m_engine.session().run(QStringLiteral("truncate %1").arg(table))) {
        // Only a lost session is an error. After any other failure the session still works, so the
        // run goes on with single lookups.
        if (m_engine.session().lastError().sessionEnded)
            return m_engine.failure();
        // A role without the right to make temporary tables: in memory.
        m_onServer = false;
    }
    return {};
}

StoreError DryRunRecordStatements::findKnown(std::span<const AttendanceRecord> records, std::vector<bool>* known)
{
    // Every entry starts as unknown, and both ways below only ever set entries by the record's
    // position in `records`.
    known->assign(records.size(), false);
    if (!m_onServer) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            const AttendanceRecord& record = records[i];
            SessionRows rows;
            // One query per record. m_taken holds only what earlier parts took; repeats within
            // this part are found by importBatch.
            if (!m_engine.session().run(QString::fromLatin1(kSelectDuplicateStatement),
                                        {record.userId, m_engine.checkTimeValue(record.checkTime)}, &rows))
                return m_engine.failure(QStringLiteral("table Checkinout"));
            (*known)[i] = !rows.rows.isEmpty() || m_taken.contains({record.userId, secondKey(record.checkTime)});
        }
        return {};
    }
    std::vector<const AttendanceRecord*> all;
    for (const AttendanceRecord& record : records)
        all.push_back(&record);
    SessionRows rows;
    // The ordinality n numbers the array elements from 1 and is all that comes back. A record
    // found in both tables is returned twice by "union all", which only sets its flag again.
    if (!m_engine.session().run(
            // Two lookups each of which the server answers by index; joined
            // by OR, it would hash both tables whole for every batch.
            QStringLiteral("with r as (select * from unnest($1::bigint[], $2::timestamp[]) with ordinality "
                           "as r(userid, checktime, n)) "
                           "select n from r where exists (select 1 from checkinout c "
                           "where c.userid = r.userid and c.checktime = r.checktime) "
                           "union all select n from r where exists (select 1 from %1 t "
                           "where t.userid = r.userid and t.checktime = r.checktime)")
                .arg(QLatin1String(kTakenTable)),
            arrayParameters(m_engine, all), &rows))
        return m_engine.failure(QStringLiteral("table Checkinout"));
    for (const QVariantList& row : std::as_const(rows.rows)) {
        // n = 1 stands for records[0]. A value that does not convert to a number reads as 0 and is
        // dropped by the range test.
        const qint64 ordinal = row.value(0).toLongLong();
        if (ordinal >= 1 && ordinal <= static_cast<qint64>(records.size()))
            (*known)[static_cast<std::size_t>(ordinal - 1)] = true;
    }
    return {};
}

// The pointers lead into the caller's records and are used only during the call; user ids and
// times are copied into the set or the table.
StoreError DryRunRecordStatements::keep(const std::vector<const AttendanceRecord*>& taken)
{
    if (!m_onServer) {
        for (const AttendanceRecord* record : taken)
            m_taken.insert({record->userId, secondKey(record->checkTime)});
        return {};
    }
    // A part made up of repeats and refusals costs no insert statement.
    if (taken.empty())
        return {};
    if (!m_engine.session().run(QStringLiteral("insert into %1 select * from unnest($1::bigint[], $2::timestamp[])")
                                    .arg(QLatin1String(kTakenTable)),
                                arrayParameters(m_engine, taken)))
        return m_engine.failure(QStringLiteral("table Checkinout"));
    return {};
}

StoreError DryRunRecordStatements::importBatch(std::span<const AttendanceRecord> records,
                                               std::vector<RecordResult>* results)
{
    // The flag is set before the question is asked, so the right is looked up once per object,
    // whatever the answer.
    if (!m_rightsChecked) {
        m_rightsChecked = true;
        // The real run's first batch would meet this, whatever its records.
        if (const QString refused = m_engine.writeRefused(QStringLiteral("Checkinout"), QStringLiteral("INSERT"));
            !refused.isEmpty())
            return StoreError::runFailed(QStringLiteral("table Checkinout: %1").arg(refused));
    }
    // 2,500 records are handled as 1,000, 1,000 and 500. Each part is kept before the next is
    // looked up, so a copy in a later part is found by findKnown. When a step fails, `results` may
    // already hold outcomes for the records before it.
    while (!records.empty()) {
        const std::span<const AttendanceRecord> part = records.first(std::min(records.size(), kStatementRecords));
        records = records.subspan(part.size());
        std::vector<bool> known;
        if (StoreError error = findKnown(part, &known); !error.ok())
            return error;
        // In log order: the first of equal records is taken, the others repeat it.
        QSet<std::pair<qint64, qint64>> taken;
        std::vector<const AttendanceRecord*> kept;
        for (std::size_t i = 0; i < part.size(); ++i) {
            const AttendanceRecord& record = part[i];
            const std::pair<qint64, qint64> key{record.userId, secondKey(record.checkTime)};
            // The repeat test comes before the check type test, so a copy of a stored record
            // counts as a Repeat even if its check type would be refused.
            if (known[i] || taken.contains(key)) {
                results->push_back({RecordResult::Outcome::Repeat, {}});
                continue;
            }
            bool holds = true;
            if (StoreError error = statusHolds(record.checkType, &holds); !error.ok())
                return error;
            // A refused record is not added to `taken`: a later one with the same user and second
            // but a valid check type can still be stored.
            if (!holds) {
                results->push_back({RecordResult::Outcome::Refused,
                                    QStringLiteral("Checktype %1 is not a Statusid of table Status").arg(record.checkType)});
                continue;
            }
            taken.insert(key);
            kept.push_back(&record);
            results->push_back({RecordResult::Outcome::Stored, {}});
        }
        if (StoreError error = keep(kept); !error.ok())
            return error;
    }
    return {};
}

// The returned error tells only of a failed read; the answer itself is in `holds`.
StoreError DryRunRecordStatements::statusHolds(int checkType, bool* holds)
{
    *holds = true;
    if (checkType >= 0 && checkType < kSeededStatusRows)
        return {};
    // Asked only once a check type outside 0 to 15 turns up, so a log without one never needs it.
    if (!m_statusChecked) {
        m_checkTypeReferencesStatus = m_engine.checkTypeReferencesStatus();
        m_statusChecked = true;
    }
    // Without the foreign key the database would accept any check type, so Status is not read.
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
    // Negative answers are remembered as well, so a bad check type repeated through a log costs
    // one query. A failed query returns before this and is not remembered.
    m_statusRows.insert(checkType, *holds);
    return {};
}

}  // namespace att
