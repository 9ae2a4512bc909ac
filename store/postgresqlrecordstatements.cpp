#include "store/recordstatements.h"

#include "store/daytime.h"
#include "store/errorcodes.h"
#include "store/postgresqlbatchtext.h"
#include "store/postgresqlengine.h"
#include "store/postgresqlsession.h"

#include <memory>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace att {

namespace {

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Records bound to one statement at most; a longer list goes in several, so
// the parameter text stays small.
constexpr std::size_t kStatementRecords = 1000;

// A batch of records in one statement: each record's (Checktime, Userid) is
// looked up among the rows stored, and the first of equal pairs in the batch
// is inserted, in log order. The statement answers the ordinals of the records
// it meant to store, each with the number of rows it did store. Every other
// record repeats a stored row or an earlier one of the batch. %1 is where
// insert-if-absent goes when a unique index on (Checktime, Userid) allows it:
// then a row that a writer outside the import lock added meanwhile is skipped
// instead of failing the batch, and the numbers tell.
constexpr char kBatchStatement[] = R"(WITH input AS (
    SELECT * FROM unnest($1::bigint[], $2::timestamp[], $3::integer[], $4::text[],
                         $5::integer[], $6::integer[], $7::boolean[])
        WITH ORDINALITY AS r(userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag, n)
), fresh AS (
    SELECT DISTINCT ON (r.checktime, r.userid) r.* FROM input r
    WHERE NOT EXISTS (SELECT 1 FROM checkinout c WHERE c.userid = r.userid AND c.checktime = r.checktime)
    ORDER BY r.checktime, r.userid, r.n
), stored AS (
    INSERT INTO checkinout (userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag)
    SELECT userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag FROM fresh ORDER BY n
    %1
    RETURNING 1
)
SELECT n, (SELECT count(*) FROM stored) FROM fresh)";
constexpr char kInsertIfAbsent[] = "ON CONFLICT (checktime, userid) DO NOTHING";

// The bulk path's look before its copy: the ordinals of a batch's records
// whose (Checktime, Userid) is stored already. The server takes the batch for
// a few rows (it cannot see into the array), so it looks each record up
// through an index on the pair when there is one, never reading the whole
// table. %1 is where a record later than every stored row skips its lookup,
// when an index led by Checktime finds that time in one step: a log's new
// records come after the rows stored before them. The import lock keeps other
// importers from storing anything between this look and the copy.
constexpr char kCheckStatement[] = R"(SELECT r.n
FROM unnest($1::bigint[], $2::timestamp[]) WITH ORDINALITY AS r(userid, checktime, n)
WHERE %1 EXISTS (SELECT 1 FROM checkinout c WHERE c.userid = r.userid AND c.checktime = r.checktime))";
constexpr char kLaterThanStored[] = "r.checktime <= (SELECT max(checktime) FROM checkinout) AND";

// Which of the check types asked for have a Status row.
constexpr char kKnownCheckTypes[] = "SELECT statusid FROM status WHERE statusid = ANY($1::integer[])";

// The new records of a batch, straight into the table, in a savepoint of
// their own so that a refusal undoes the copy alone.
constexpr char kCopyStatement[] =
    "SAVEPOINT att_records; "
    "COPY checkinout (userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag) FROM STDIN";

bool refusesRecords(const char* state)
{
    return state && sqlStateRefusesRecord(state);
}

class PostgreSqlRecordStatements final : public RecordStatements {
public:
    PostgreSqlRecordStatements(PostgreSqlSession& session, bool insertIfAbsent, bool checkTimeLeads)
        : m_session(session), m_insertIfAbsent(insertIfAbsent), m_checkTimeLeads(checkTimeLeads)
    {
        static std::atomic<int> counter{0};
        const QByteArray number = QByteArray::number(++counter);
        m_batchName = "att_checkinout_batch_" + number;
        m_checkName = "att_checkinout_check_" + number;
    }

    ~PostgreSqlRecordStatements() override
    {
        // A session that is gone, or a transaction that failed, takes its
        // statement with it.
        if (!m_prepared || !m_session.isOpen() || m_session.transactionFailed())
            return;
        Result(m_session.exec(("DEALLOCATE " + m_batchName + "; DEALLOCATE " + m_checkName).constData()));
    }

    PostgreSqlRecordStatements(const PostgreSqlRecordStatements&) = delete;
    PostgreSqlRecordStatements& operator=(const PostgreSqlRecordStatements&) = delete;

    StoreError prepare()
    {
        // Insert-if-absent needs the unique index on (Checktime, Userid). A
        // site's own database may lack it; then the import lock the engine
        // takes alone keeps importers apart. The engine looked in the
        // catalog: a statement the server would refuse is never sent.
        const QByteArray statement =
            QByteArray(kBatchStatement).replace("%1", m_insertIfAbsent ? kInsertIfAbsent : "");
        Result result(m_session.prepare(m_batchName.constData(), statement.constData(), 7));
        if (!succeeded(result.get()))
            return runFailure(result.get());
        m_prepared = true;
        const QByteArray check =
            QByteArray(kCheckStatement).replace("%1", m_checkTimeLeads ? kLaterThanStored : "");
        result.reset(m_session.prepare(m_checkName.constData(), check.constData(), 2));
        if (!succeeded(result.get()))
            return runFailure(result.get());
        return {};
    }

    // The records the check finds new go by COPY; those the database refuses
    // send the batch by statement instead, whose outcomes tell each one.
    StoreError importBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results) override
    {
        if (records.empty())
            return {};
        bool bulk = false;
        const std::size_t told = results->size();
        if (StoreError error = importByCopy(records, results, &bulk); !error.ok() || bulk)
            return error;
        results->resize(told);
        return importByStatement(records, results);
    }

private:
    // The bulk path. `done` is false when the batch must go by statement: a
    // check type Status lacks, or a copy the database refused (undone).
    StoreError importByCopy(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results, bool* done)
    {
        if (StoreError error = checkTypesKnown(records, done); !error.ok() || !*done)
            return error;
        *done = false;
        m_arrays.clear();
        for (const AttendanceRecord& record : records)
            m_arrays.add(record);
        Result answer(m_session.execPrepared(m_checkName.constData(), 2, m_arrays.finish()));
        if (!succeeded(answer.get()))
            return runFailure(answer.get());
        markOrdinals(answer.get(), records.size());
        answer.reset();

        // The first of equal pairs is new; those after it repeat it.
        m_copy.clear();
        m_pairs.clear();
        std::size_t fresh = 0;
        const std::size_t told = results->size();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const AttendanceRecord& record = records[i];
            char time[kStorageTimeCapacity];
            const int timeLength = writeStorageTime(record.checkTime, time);
            std::string pair(reinterpret_cast<const char*>(&record.userId), sizeof record.userId);
            pair.append(time, static_cast<std::size_t>(timeLength));
            const bool isNew = !m_stored[i] && m_pairs.insert(std::move(pair)).second;
            results->push_back({isNew ? RecordResult::Outcome::Stored : RecordResult::Outcome::Repeat, {}});
            if (!isNew)
                continue;
            ++fresh;
            appendCopyRow(m_copy, record, std::string_view(time, static_cast<std::size_t>(timeLength)));
        }
        *done = true;
        if (fresh == 0)
            return {};
        Result copied(m_session.copyIn(kCopyStatement, m_copy));
        // Every new record stored, none skipped by a trigger or rule.
        if (succeeded(copied.get()) && std::strtoull(PQcmdTuples(copied.get()), nullptr, 10) == fresh) {
            StoreError released = command("RELEASE SAVEPOINT att_records");
            if (!released.ok())
                results->resize(told);
            return released;
        }
        // Nothing of the batch is stored now: no outcome is told.
        results->resize(told);
        if (!succeeded(copied.get())) {
            const SessionError error = m_session.errorOf(copied.get());
            if (error.sessionEnded || !refusesRecords(errorState(copied.get())))
                return runFailure(copied.get());
        }
        *done = false;
        return command("ROLLBACK TO SAVEPOINT att_records; RELEASE SAVEPOINT att_records");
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
        Result answer(m_session.execParams(kKnownCheckTypes, 1, values));
        if (!succeeded(answer.get()))
            return runFailure(answer.get());
        for (int row = 0; row < PQntuples(answer.get()); ++row)
            m_knownCheckTypes.insert(std::atoi(PQgetvalue(answer.get(), row, 0)));
        *known = PQntuples(answer.get()) == static_cast<int>(unseen.size());
        return {};
    }

    // The statement path: kBatchStatement on at most kStatementRecords records
    // at a time.
    StoreError importByStatement(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results)
    {
        while (!records.empty()) {
            const std::size_t count = std::min(records.size(), kStatementRecords);
            if (StoreError error = importPart(records.first(count), results); !error.ok())
                return error;
            records = records.subspan(count);
        }
        return {};
    }

    // m_stored: for each of `count` records, whether `answer` lists its
    // ordinal (from 1) in its first column.
    void markOrdinals(const PGresult* answer, std::size_t count)
    {
        m_stored.assign(count, false);
        const int rows = PQntuples(answer);
        for (int row = 0; row < rows; ++row) {
            const long long ordinal = std::atoll(PQgetvalue(answer, row, 0));
            if (ordinal >= 1 && ordinal <= static_cast<long long>(count))
                m_stored[static_cast<std::size_t>(ordinal - 1)] = true;
        }
    }

    // A failed statement that ends the run: the session's end, or the table's
    // failure.
    StoreError runFailure(const PGresult* result) const
    {
        const SessionError error = m_session.errorOf(result);
        if (error.stopped)
            return StoreError::runFailed(error.text, StoreError::Cause::Stopped);
        if (error.sessionEnded)
            return PostgreSqlEngine::connectionLost(error.text);
        return StoreError::runFailed(QStringLiteral("table Checkinout: %1").arg(error.text));
    }

    StoreError command(const char* text)
    {
        Result result(m_session.exec(text));
        if (PQresultStatus(result.get()) == PGRES_COMMAND_OK)
            return {};
        const SessionError error = m_session.errorOf(result.get());
        if (error.stopped)
            return StoreError::runFailed(error.text, StoreError::Cause::Stopped);
        return error.sessionEnded ? PostgreSqlEngine::connectionLost(error.text) : StoreError::runFailed(error.text);
    }

    // Runs `statement` inside a savepoint, so that a refusal leaves the rest of
    // the transaction intact. RecordRefused: the records it wrote were refused,
    // and the transaction is as it was before. On success `kept` (when given)
    // gets the statement's result, unless `keep` turns it down: then the
    // statement is undone as well and `kept` stays empty.
    template <typename Statement, typename Keep = bool (*)(const PGresult*)>
    StoreError guarded(Statement statement, Result* kept, Keep keep = [](const PGresult*) { return true; })
    {
        if (StoreError error = command("SAVEPOINT att_records"); !error.ok())
            return error;
        Result result = statement();
        if (succeeded(result.get()) && keep(result.get())) {
            if (kept)
                *kept = std::move(result);
            return command("RELEASE SAVEPOINT att_records");
        }
        QString reason;
        if (!succeeded(result.get())) {
            const SessionError error = m_session.errorOf(result.get());
            if (error.sessionEnded || !refusesRecords(errorState(result.get())))
                return runFailure(result.get());
            reason = error.text;
        }
        if (StoreError error = command("ROLLBACK TO SAVEPOINT att_records; RELEASE SAVEPOINT att_records");
            !error.ok())
            return error;
        return reason.isNull() ? StoreError() : StoreError::recordRefused(reason);
    }

    // One statement for `records`. When the database refuses one of them, the
    // statement is undone and the halves are tried apart, down to the single
    // records it refuses: each refusal costs a few statements, and the outcomes
    // are those of taking the records one at a time. The same goes for a batch
    // in which a row was skipped because someone else had just stored it: a
    // single record skipped so is a repeat.
    StoreError importPart(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results)
    {
        m_arrays.clear();
        for (const AttendanceRecord& record : records)
            m_arrays.add(record);
        const char* const* values = m_arrays.finish();
        Result answer;
        StoreError error = guarded([&] {
            return Result(m_session.execPrepared(m_batchName.constData(), 7, values));
        }, &answer, [&](const PGresult* result) {
            // Every record meant to be stored was stored.
            const int rows = PQntuples(result);
            return rows == 0 || std::atoll(PQgetvalue(result, 0, 1)) == rows;
        });
        const bool skipped = error.ok() && !answer;
        if (skipped || error.kind() == StoreError::Kind::RecordRefused) {
            if (records.size() == 1) {
                results->push_back(skipped ? RecordResult{RecordResult::Outcome::Repeat, {}}
                                           : RecordResult{RecordResult::Outcome::Refused, error.message()});
                return {};
            }
            const std::size_t half = records.size() / 2;
            if (StoreError first = importPart(records.first(half), results); !first.ok())
                return first;
            return importPart(records.subspan(half), results);
        }
        if (!error.ok())
            return error;

        markOrdinals(answer.get(), records.size());
        for (const bool isStored : m_stored)
            results->push_back({isStored ? RecordResult::Outcome::Stored : RecordResult::Outcome::Repeat, {}});
        return {};
    }

    PostgreSqlSession& m_session;
    const bool m_insertIfAbsent;
    const bool m_checkTimeLeads;
    QByteArray m_batchName;
    QByteArray m_checkName;
    bool m_prepared = false;
    std::string m_copy;                       // the COPY text of a batch's new records
    std::unordered_set<std::string> m_pairs;  // a batch's new (Userid, Checktime) pairs
    std::unordered_set<int> m_knownCheckTypes;  // found in Status
    BatchArrays m_arrays;
    std::vector<bool> m_stored;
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
