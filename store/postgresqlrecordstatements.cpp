#include "store/recordstatements.h"

#include "store/daytime.h"
#include "store/errorcodes.h"
#include "store/postgresqlbatchtext.h"
#include "store/postgresqlengine.h"
#include "store/postgresqlrecordsql.h"
#include "store/postgresqlsession.h"
#include "store/postgresqlstatementpath.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace att {

namespace {

// How often a batch that the server ended in a deadlock is tried again, its
// inserts in key order: each time the server lets the other side go on.
constexpr int kDeadlockRetries = 5;

bool refusesRecords(const char* state)
{
    return state && sqlStateRefusesRecord(state);
}

// Another importer stored a pair of the copy first (the unique index says
// so), or the server ended a deadlock between two copies of the same pairs.
bool meetsOtherImporter(const char* state)
{
    return state && (std::strcmp(state, "23505") == 0 || std::strcmp(state, "40P01") == 0 ||
                     std::strcmp(state, "40001") == 0);
}

// What became of a batch on the bulk path.
enum class Route {
    Done,         // every record has its outcome
    ByStatement,  // the database refuses a record: the statement path, in log order
    Contended,    // another importer wrote the same pairs: the statement path, in key order
};

class PostgreSqlRecordStatements final : public RecordStatements {
public:
    PostgreSqlRecordStatements(PostgreSqlSession& session, bool insertIfAbsent, bool checkTimeLeads)
        : m_path(session, insertIfAbsent), m_session(session), m_insertIfAbsent(insertIfAbsent),
          m_checkTimeLeads(checkTimeLeads)
    {
    }

    StoreError prepare()
    {
        if (StoreError error = m_path.prepare(); !error.ok())
            return error;
        static std::atomic<int> counter{0};
        m_checkName = "att_checkinout_check_" + QByteArray::number(++counter);
        return m_path.prepareOther(
            m_checkName, QByteArray(pgsql::kCheckStatement).replace("%1", m_checkTimeLeads ? pgsql::kLaterThanStored : ""),
            2);
    }

    // Each batch is a transaction of its own (the engine commits after it).
    // With the unique index importers write at once and the index keeps
    // pairs single; without it the new records are staged while others
    // write and moved under the move lock, which keeps them apart.
    StoreError importBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results) override
    {
        if (records.empty())
            return {};
        const std::size_t told = results->size();
        Route route = Route::Done;
        StoreError error = m_insertIfAbsent ? copyBatch(records, results, &route) : stageBatch(records, results, &route);
        if (error.ok() && route == Route::Done)
            return error;
        // Nothing of the batch is stored now: no outcome is told.
        results->resize(told);
        if (!error.ok())
            return error;
        if (!m_insertIfAbsent)
            return m_path.importByStatement(records, results, InsertOrder::Log);
        return importContended(records, results, route == Route::Contended ? InsertOrder::Key : InsertOrder::Log);
    }

private:
    // The statement path beside other importers that insert the same pairs:
    // in log order they may wait for each other in a circle, which the server
    // ends by failing one; its batch is then undone and tried again in key
    // order, in which two importers' waits never close a circle.
    StoreError importContended(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results,
                               InsertOrder order)
    {
        const std::size_t told = results->size();
        for (int attempt = 0;; ++attempt) {
            if (StoreError error = m_path.command("SAVEPOINT att_batch"); !error.ok())
                return error;
            StoreError error = m_path.importByStatement(records, results, order);
            if (error.ok())
                return m_path.command("RELEASE SAVEPOINT att_batch");
            if (!m_path.endedInDeadlock() || attempt == kDeadlockRetries)
                return error;
            results->resize(told);
            if (StoreError undone = m_path.command("ROLLBACK TO SAVEPOINT att_batch; RELEASE SAVEPOINT att_batch");
                !undone.ok())
                return undone;
            order = InsertOrder::Key;
        }
    }

    // Looks the batch up among the stored rows, and gives each record its
    // outcome: stored unless the check found its pair or an earlier record of
    // the batch has it. m_copy gets the COPY text of the new records, each
    // preceded by its ordinal when `ordinals`. `fresh`: how many.
    StoreError checkBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results,
                          bool ordinals, std::size_t* fresh)
    {
        BatchArrays& arrays = m_path.arrays();
        arrays.clear();
        for (const AttendanceRecord& record : records)
            arrays.add(record);
        PgResult answer(m_session.execPrepared(m_checkName.constData(), 2, arrays.finish()));
        if (!succeeded(answer.get()))
            return m_path.runFailure(answer.get());
        const std::vector<bool>& stored = m_path.markOrdinals(answer.get(), records.size());

        m_copy.clear();
        m_pairs.clear();
        *fresh = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const AttendanceRecord& record = records[i];
            char time[kStorageTimeCapacity];
            const int timeLength = writeStorageTime(record.checkTime, time);
            std::string pair(reinterpret_cast<const char*>(&record.userId), sizeof record.userId);
            pair.append(time, static_cast<std::size_t>(timeLength));
            const bool isNew = !stored[i] && m_pairs.insert(std::move(pair)).second;
            results->push_back({isNew ? RecordResult::Outcome::Stored : RecordResult::Outcome::Repeat, {}});
            if (!isNew)
                continue;
            ++*fresh;
            if (ordinals) {
                appendInteger(m_copy, static_cast<long long>(i + 1));
                m_copy += '\t';
            }
            appendCopyRow(m_copy, record, std::string_view(time, static_cast<std::size_t>(timeLength)));
        }
        return {};
    }

    // With the unique index: the new records go by COPY straight into the
    // table. A copy the database refuses, or that meets another importer's
    // rows, is undone, and `route` says where the batch goes instead.
    StoreError copyBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results, Route* route)
    {
        bool known = false;
        *route = Route::ByStatement;
        if (StoreError error = checkTypesKnown(records, &known); !error.ok() || !known)
            return error;
        std::size_t fresh = 0;
        if (StoreError error = checkBatch(records, results, false, &fresh); !error.ok())
            return error;
        *route = Route::Done;
        if (fresh == 0)
            return {};
        PgResult copied(m_session.copyIn(pgsql::kCopyStatement, m_copy));
        // Every new record stored, none skipped by a trigger or rule.
        if (succeeded(copied.get()) && std::strtoull(PQcmdTuples(copied.get()), nullptr, 10) == fresh)
            return m_path.command("RELEASE SAVEPOINT att_records");
        return undoCopy(copied.get(), "ROLLBACK TO SAVEPOINT att_records; RELEASE SAVEPOINT att_records", route);
    }

    // After a copy that failed or fell short: whether the batch goes by
    // statement (`route`) once `undo` ran, or the run ends.
    StoreError undoCopy(const PGresult* copied, const char* undo, Route* route)
    {
        *route = Route::ByStatement;
        if (!succeeded(copied)) {
            const char* state = errorState(copied);
            if (m_session.errorOf(copied).sessionEnded || !(refusesRecords(state) || meetsOtherImporter(state)))
                return m_path.runFailure(copied);
            if (meetsOtherImporter(state))
                *route = Route::Contended;
        }
        return m_path.command(undo);
    }

    // Without the unique index: the new records are staged while other
    // importers write; then the move lock is taken, the staged records
    // checked again for pairs stored meanwhile and the others moved into the
    // table in one statement. The lock is held from the move to the commit.
    StoreError stageBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results, Route* route)
    {
        bool known = false;
        *route = Route::ByStatement;
        if (StoreError error = checkTypesKnown(records, &known); !error.ok())
            return error;
        if (!known)
            return takeMoveLock("", "");
        const std::size_t told = results->size();
        std::size_t fresh = 0;
        if (StoreError error = checkBatch(records, results, true, &fresh); !error.ok())
            return error;
        *route = Route::Done;
        if (fresh == 0)
            return {};
        PgResult staged(m_session.copyIn(pgsql::kStageStatement, m_copy));
        if (!succeeded(staged.get())) {
            if (StoreError error = undoCopy(staged.get(), "ROLLBACK TO SAVEPOINT att_staging; RELEASE SAVEPOINT att_staging", route);
                !error.ok())
                return error;
            return takeMoveLock("", "");
        }
        if (StoreError error = takeMoveLock("RELEASE SAVEPOINT att_staging; ", "; SAVEPOINT att_records"); !error.ok())
            return error;
        PgResult moved(m_session.exec(pgsql::kMoveStatement));
        if (succeeded(moved.get()) && markFound(moved.get(), fresh, results->data() + told, records.size()))
            return m_path.command("RELEASE SAVEPOINT att_records");
        const QByteArray undo = QByteArray("ROLLBACK TO SAVEPOINT att_records; RELEASE SAVEPOINT att_records; ") +
                                pgsql::kDropStaged;
        return undoCopy(moved.get(), undo.constData(), route);
    }

    // The answer of the move: each staged record whose pair was found stored
    // becomes a repeat among the `count` outcomes at `outcomes`. False when
    // the rows moved and found do not add up to the `fresh` records staged
    // (a trigger or rule of the site's skipped some).
    static bool markFound(const PGresult* moved, std::size_t fresh, RecordResult* outcomes, std::size_t count)
    {
        std::size_t accounted = 0;
        for (int row = 0; row < PQntuples(moved); ++row) {
            const long long ordinal = std::atoll(PQgetvalue(moved, row, 0));
            if (ordinal == 0) {
                accounted += std::strtoull(PQgetvalue(moved, row, 1), nullptr, 10);
            } else if (ordinal >= 1 && ordinal <= static_cast<long long>(count)) {
                outcomes[ordinal - 1] = {RecordResult::Outcome::Repeat, {}};
                ++accounted;
            }
        }
        return accounted == fresh;
    }

    // `before`, then the move lock, which the transaction holds to its end
    // (it is taken outside any savepoint), then `after`.
    StoreError takeMoveLock(const char* before, const char* after)
    {
        const QByteArray statement = QByteArray(before) + "SELECT pg_advisory_xact_lock(" +
                                     QByteArray::number(PostgreSqlEngine::kMoveLockKey) + ")" + after;
        PgResult result(m_session.exec(statement.constData()));
        return succeeded(result.get()) ? StoreError() : m_path.runFailure(result.get());
    }

    // `known`: every check type of `records` has a Status row. The types seen
    // so are remembered for the connection: should a row go meanwhile, the
    // copy that breaks the foreign key sends the batch by statement all the same.
    StoreError checkTypesKnown(std::span<const AttendanceRecord> records, bool* known)
    {
        std::string asked = "{";
        std::vector<int> unseen;
        for (const AttendanceRecord& record : records) {
            if (m_knownCheckTypes.contains(record.checkType) ||
                std::find(unseen.begin(), unseen.end(), record.checkType) != unseen.end())
                continue;
            unseen.push_back(record.checkType);
            if (asked.size() > 1)
                asked += ',';
            appendInteger(asked, record.checkType);
        }
        *known = unseen.empty();
        if (*known)
            return {};
        asked += '}';
        const char* values[] = {asked.c_str()};
        PgResult answer(m_session.execParams(pgsql::kKnownCheckTypes, 1, values));
        if (!succeeded(answer.get()))
            return m_path.runFailure(answer.get());
        for (int row = 0; row < PQntuples(answer.get()); ++row)
            m_knownCheckTypes.insert(std::atoi(PQgetvalue(answer.get(), row, 0)));
        *known = PQntuples(answer.get()) == static_cast<int>(unseen.size());
        return {};
    }

    PostgreSqlStatementPath m_path;
    PostgreSqlSession& m_session;
    const bool m_insertIfAbsent;
    const bool m_checkTimeLeads;
    QByteArray m_checkName;
    std::string m_copy;                         // the COPY text of a batch's new records
    std::unordered_set<std::string> m_pairs;    // a batch's new (Userid, Checktime) pairs
    std::unordered_set<int> m_knownCheckTypes;  // found in Status
};

}  // namespace

std::unique_ptr<RecordStatements> preparePostgreSqlRecordStatements(PostgreSqlSession& session, bool insertIfAbsent,
                                                                   bool checkTimeLeads, StoreError* error)
{
    auto statements = std::make_unique<PostgreSqlRecordStatements>(session, insertIfAbsent, checkTimeLeads);
    *error = statements->prepare();
    if (!error->ok())
        return nullptr;
    return statements;
}

}  // namespace att
