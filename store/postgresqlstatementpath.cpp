#include "store/postgresqlstatementpath.h"

#include "store/errorcodes.h"
#include "store/postgresqlengine.h"
#include "store/postgresqlrecordsql.h"
#include "store/postgresqlsession.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace att {

namespace {

// Records bound to one statement at most; a longer list goes in several, so
// the parameter text stays small.
constexpr std::size_t kStatementRecords = 1000;

QByteArray nextStatementName(const char* what)
{
    static std::atomic<int> counter{0};
    return QByteArray("att_checkinout_") + what + '_' + QByteArray::number(++counter);
}

}  // namespace

bool refusesRecords(const char* state)
{
    return state && sqlStateRefusesRecord(state);
}

void PgResultDeleter::operator()(PGresult* result) const
{
    PQclear(result);
}

PostgreSqlStatementPath::PostgreSqlStatementPath(PostgreSqlSession& session, bool insertIfAbsent)
    : m_session(session), m_insertIfAbsent(insertIfAbsent)
{
}

PostgreSqlStatementPath::~PostgreSqlStatementPath()
{
    // A session that is gone, or a transaction that failed, takes its
    // statements with it.
    if (m_prepared.empty() || !m_session.isOpen() || m_session.transactionFailed())
        return;
    QByteArray deallocate;
    for (const QByteArray& name : m_prepared)
        deallocate += "DEALLOCATE " + name + "; ";
    PgResult(m_session.exec(deallocate.constData()));
}

StoreError PostgreSqlStatementPath::prepareOther(const QByteArray& name, const QByteArray& statement,
                                                 int parameters)
{
    PgResult result(m_session.prepare(name.constData(), statement.constData(), parameters));
    if (!succeeded(result.get()))
        return runFailure(result.get());
    m_prepared.push_back(name);
    return {};
}

StoreError PostgreSqlStatementPath::prepare()
{
    // Insert-if-absent needs the unique index on (Checktime, Userid). A
    // site's own database may lack it; then the import's locks alone keep
    // importers apart. The engine looked in the catalog: a statement the
    // server would refuse is never sent.
    const QByteArray statement =
        QByteArray(pgsql::kBatchStatement).replace("%1", m_insertIfAbsent ? pgsql::kInsertIfAbsent : "");
    m_logOrderName = nextStatementName("batch");
    if (StoreError error = prepareOther(m_logOrderName, QByteArray(statement).replace("%2", pgsql::kLogOrder), 7);
        !error.ok())
        return error;
    if (!m_insertIfAbsent)
        return {};
    m_keyOrderName = nextStatementName("batch_keyed");
    return prepareOther(m_keyOrderName, QByteArray(statement).replace("%2", pgsql::kKeyOrder), 7);
}

StoreError PostgreSqlStatementPath::importByStatement(std::span<const AttendanceRecord> records,
                                                      std::vector<RecordResult>* results, InsertOrder order)
{
    const QByteArray& name = order == InsertOrder::Key && m_insertIfAbsent ? m_keyOrderName : m_logOrderName;
    while (!records.empty()) {
        const std::size_t count = std::min(records.size(), kStatementRecords);
        if (StoreError error = importPart(records.first(count), results, name); !error.ok())
            return error;
        records = records.subspan(count);
    }
    return {};
}

const std::vector<bool>& PostgreSqlStatementPath::markOrdinals(const PGresult* answer, std::size_t count)
{
    m_stored.assign(count, false);
    const int rows = PQntuples(answer);
    for (int row = 0; row < rows; ++row) {
        if (PQgetlength(answer, row, 0) != 8)
            continue;
        const std::int64_t ordinal = readBinaryBigInt(PQgetvalue(answer, row, 0));
        if (ordinal >= 1 && ordinal <= static_cast<long long>(count))
            m_stored[static_cast<std::size_t>(ordinal - 1)] = true;
    }
    return m_stored;
}

StoreError PostgreSqlStatementPath::runFailure(const PGresult* result)
{
    const char* state = errorState(result);
    m_lastState = state ? state : "";
    const SessionError error = m_session.errorOf(result);
    if (error.stopped)
        return StoreError::runFailed(error.text, StoreError::Cause::Stopped);
    if (error.sessionEnded)
        return PostgreSqlEngine::connectionLost(error.text);
    return StoreError::runFailed(QStringLiteral("table Checkinout: %1").arg(error.text));
}

bool PostgreSqlStatementPath::endedInDeadlock() const
{
    return m_lastState == "40P01" || m_lastState == "40001";
}

StoreError PostgreSqlStatementPath::command(const char* text)
{
    PgResult result(m_session.exec(text));
    if (PQresultStatus(result.get()) == PGRES_COMMAND_OK)
        return {};
    const char* state = errorState(result.get());
    m_lastState = state ? state : "";
    const SessionError error = m_session.errorOf(result.get());
    if (error.stopped)
        return StoreError::runFailed(error.text, StoreError::Cause::Stopped);
    return error.sessionEnded ? PostgreSqlEngine::connectionLost(error.text) : StoreError::runFailed(error.text);
}

// Runs `statement` inside a savepoint, so that a refusal leaves the rest of
// the transaction intact. RecordRefused: the records it wrote were refused,
// and the transaction is as it was before. On success `kept` gets the
// statement's result, unless `keep` turns it down: then the statement is
// undone as well and `kept` stays empty.
template <typename Statement, typename Keep>
StoreError PostgreSqlStatementPath::guarded(Statement statement, PgResult* kept, Keep keep)
{
    if (StoreError error = command("SAVEPOINT att_records"); !error.ok())
        return error;
    PgResult result = statement();
    if (succeeded(result.get()) && keep(result.get())) {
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
// whose stored rows the answer cannot tell (a trigger of the site's that
// skips or changes rows): a single record whose row is not there is a repeat.
StoreError PostgreSqlStatementPath::importPart(std::span<const AttendanceRecord> records,
                                               std::vector<RecordResult>* results, const QByteArray& name)
{
    m_arrays.clear();
    for (const AttendanceRecord& record : records)
        m_arrays.add(record);
    const char* const* values = m_arrays.finish();
    PgResult answer;
    bool byPair = true;  // the answer tells each record's row, else every record meant was stored
    StoreError error = guarded([&] { return PgResult(m_session.execPrepared(name.constData(), 7, values)); },
                               &answer, [&](const PGresult* result) {
        const int rows = PQntuples(result);
        if (rows == 0)
            return true;
        int matched = 0;
        for (int row = 0; row < rows; ++row)
            matched += *PQgetvalue(result, row, 1) == 't' ? 1 : 0;
        const long long stored = std::atoll(PQgetvalue(result, 0, 2));
        byPair = matched == stored;
        return byPair || stored == rows;
    });
    const bool skipped = error.ok() && !answer;
    if (skipped || error.kind() == StoreError::Kind::RecordRefused) {
        if (records.size() == 1) {
            results->push_back(skipped ? RecordResult{RecordResult::Outcome::Repeat, {}}
                                       : RecordResult{RecordResult::Outcome::Refused, error.message()});
            return {};
        }
        const std::size_t half = records.size() / 2;
        if (StoreError first = importPart(records.first(half), results, name); !first.ok())
            return first;
        return importPart(records.subspan(half), results, name);
    }
    if (!error.ok())
        return error;

    m_stored.assign(records.size(), false);
    for (int row = 0; row < PQntuples(answer.get()); ++row) {
        const long long ordinal = std::atoll(PQgetvalue(answer.get(), row, 0));
        const bool stored = !byPair || *PQgetvalue(answer.get(), row, 1) == 't';
        if (stored && ordinal >= 1 && ordinal <= static_cast<long long>(records.size()))
            m_stored[static_cast<std::size_t>(ordinal - 1)] = true;
    }
    for (const bool isStored : m_stored)
        results->push_back({isStored ? RecordResult::Outcome::Stored : RecordResult::Outcome::Repeat, {}});
    return {};
}

}  // namespace att
