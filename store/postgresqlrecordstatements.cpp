#include "store/recordstatements.h"

#include "store/daytime.h"
#include "store/postgresqlbatchtext.h"
#include "store/postgresqlcopybatch.h"
#include "store/postgresqlengine.h"
#include "store/postgresqlrecordsql.h"
#include "store/postgresqlsession.h"
#include "store/postgresqlstatementpath.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <utility>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace att {

namespace {

// How often a batch that the server ended in a deadlock is tried again, its
// inserts in key order: each time the server lets the other side go on.
constexpr int kDeadlockRetries = 5;

// How often a copy in key order that met pairs another importer committed
// meanwhile is looked up and made again before its batch goes by statement.
constexpr int kRecopies = 3;

constexpr char kUndoRecords[] = "ROLLBACK TO SAVEPOINT att_records; RELEASE SAVEPOINT att_records";

// Another importer stored a pair of the copy first (the unique index says
// so), the copy waited too long for another's new row, or the server ended
// a deadlock between two copies of the same pairs.
bool meetsOtherImporter(const char* state)
{
    return state && (std::strcmp(state, "23505") == 0 || std::strcmp(state, "55P03") == 0 ||
                     std::strcmp(state, "40P01") == 0 || std::strcmp(state, "40001") == 0);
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
        : m_path(session, insertIfAbsent), m_batch(session, m_path), m_session(session),
          m_insertIfAbsent(insertIfAbsent), m_checkTimeLeads(checkTimeLeads)
    {
    }

    StoreError prepare()
    {
        if (StoreError error = m_path.prepare(); !error.ok())
            return error;
        return m_batch.prepare(m_checkTimeLeads, !m_insertIfAbsent);
    }

    // With the unique index importers write at once and the index keeps
    // pairs single; without it a batch is checked while others write, and
    // only its copy, checked again, is made under the move lock.
    StoreError importBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results) override
    {
        m_wantsNewTransaction = false;
        if (records.empty())
            return {};
        const std::size_t told = results->size();
        Route route = Route::Done;
        StoreError error = m_insertIfAbsent ? copyBatch(records, results, &route) : lockedCopyBatch(records, results, &route);
        m_batch.remember(error.ok() && route == Route::Done);
        if (!(error.ok() && route == Route::Done)) {
            // Nothing of the batch is stored now: no outcome is told.
            results->resize(told);
            if (error.ok())
                error = m_batch.checkKeysAtOnce();
            if (!error.ok())
                return error;
            if (!m_insertIfAbsent) {
                error = m_path.importByStatement(records, results, InsertOrder::Log);
            } else if (m_rowsHeldIn == m_session.transactionNumber()) {
                // The statements wait for other importers without a limit:
                // not while this transaction holds rows of earlier batches,
                // which the others may be waiting for in turn.
                m_wantsNewTransaction = true;
                return {};
            } else {
                error = importContended(records, results,
                                        route == Route::Contended ? InsertOrder::Key : InsertOrder::Log);
            }
        }
        if (std::any_of(results->begin() + static_cast<std::ptrdiff_t>(told), results->end(),
                        [](const RecordResult& r) { return r.outcome == RecordResult::Outcome::Stored; }))
            m_rowsHeldIn = m_session.transactionNumber();
        return error;
    }

    bool wantsNewTransaction() const override { return m_wantsNewTransaction; }

    // A copy costs the server work beside its rows: copies of 5,000 rows
    // took it about a fifth longer than one copy of them all, of 20,000
    // about a twelfth. An importer alone copies the larger batches; beside
    // others it keeps to the usual size, so that they wait for its rows
    // briefly.
    std::size_t batchRecords() const override
    {
        return m_session.metOtherWriters() ? kBatchRecords : 4 * kBatchRecords;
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
            StoreError error = order == InsertOrder::Key ? importInKeyOrder(records, results)
                                                         : m_path.importByStatement(records, results, order);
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

    // The statement path on the batch sorted by the unique index's key
    // (equal pairs in log order), so that all the transaction's inserts go in
    // that order; the outcomes are told in log order. On a failure none is.
    StoreError importInKeyOrder(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results)
    {
        std::vector<std::pair<std::string, qint64>> keys;
        keys.reserve(records.size());
        for (const AttendanceRecord& record : records) {
            char time[kStorageTimeCapacity];
            const int timeLength = writeStorageTime(record.checkTime, time);
            keys.emplace_back(std::string(time, static_cast<std::size_t>(timeLength)), record.userId);
        }
        std::vector<std::size_t> order(records.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        std::vector<AttendanceRecord> sorted;
        sorted.reserve(records.size());
        for (const std::size_t i : order)
            sorted.push_back(records[i]);
        std::vector<RecordResult> outcomes;
        if (StoreError error = m_path.importByStatement(sorted, &outcomes, InsertOrder::Key); !error.ok())
            return error;
        const std::size_t told = results->size();
        results->resize(told + records.size());
        for (std::size_t k = 0; k < order.size(); ++k)
            (*results)[told + order[k]] = std::move(outcomes[k]);
        return {};
    }

    // With the unique index: the new records go by COPY straight into the
    // table. A copy the database refuses, or that meets another importer's
    // rows, is undone, and `route` says where the batch goes instead.
    // While the batches' checks find nothing stored, a batch goes without
    // one: the unique index refuses a copy that holds a stored pair, and
    // then the copy is undone, the batch looked up, and the copy made again
    // without the pairs found. Once other importers were met, the copy goes
    // in key order and waits for their rows without a limit: copies in key
    // order, each in a transaction of its own, wait for each other in one
    // direction only, and one that finds a pair committed meanwhile is made
    // again in the same way, at a copy's cost.
    StoreError copyBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results, Route* route)
    {
        bool known = false;
        *route = Route::ByStatement;
        if (StoreError error = checkTypesKnown(records, &known); !error.ok() || !known)
            return error;
        const std::size_t told = results->size();
        bool lookedUp = m_batch.foundStored();
        if (StoreError error = m_batch.sortOut(records, results, lookedUp); !error.ok())
            return error;
        *route = Route::Done;
        if (m_batch.fresh() == 0)
            return {};
        const bool keyed = m_session.metOtherWriters();
        if (keyed)
            m_batch.putInKeyOrder(records);
        for (int attempt = 0;; ++attempt) {
            if (m_batch.copy(!keyed))
                return m_path.command(keyed ? "RELEASE SAVEPOINT att_records" : pgsql::kCopiedBesideOthers);
            // A pair stored meanwhile, or before a copy made without a look.
            const char* state = errorState(m_batch.copied());
            const bool mayLookAgain = keyed || !lookedUp;
            if (!mayLookAgain || attempt == kRecopies || !state || std::strcmp(state, "23505") != 0)
                return undoCopy(m_batch.copied(), route);
            if (StoreError error = m_path.command(kUndoRecords); !error.ok())
                return error;
            if (StoreError error = m_batch.dropStored(records, results->data() + told); !error.ok())
                return error;
            lookedUp = true;
            if (m_batch.fresh() == 0)
                return {};
        }
    }

    // After a copy that failed or fell short: whether the batch goes by
    // statement (`route`) once the copy is undone, or the run ends.
    StoreError undoCopy(const PGresult* copied, Route* route)
    {
        *route = Route::ByStatement;
        if (!succeeded(copied)) {
            const char* state = errorState(copied);
            if (m_session.errorOf(copied).sessionEnded || !(refusesRecords(state) || meetsOtherImporter(state)))
                return m_path.runFailure(copied);
            if (meetsOtherImporter(state)) {
                *route = Route::Contended;
                m_session.noteOtherWriters();
            }
        }
        return m_path.command(kUndoRecords);
    }

    // Without the unique index: the batch is checked and copied while other
    // importers write; then the move lock is taken, and the copied records
    // are looked up for twins, rows of their pairs stored besides the copy's.
    // Importers commit only under that lock, so what it finds is all there
    // is: without twins the copy stands; with some, it is undone and copied
    // again without the pairs stored. The lock is held to the commit. While
    // the looks find nothing stored, the check before the copy is left out:
    // the look for twins finds any pair that it would have.
    StoreError lockedCopyBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results,
                               Route* route)
    {
        bool known = false;
        *route = Route::ByStatement;
        if (StoreError error = checkTypesKnown(records, &known); !error.ok())
            return error;
        if (!known)
            return takeMoveLock();
        const std::size_t told = results->size();
        if (StoreError error = m_batch.sortOut(records, results, m_batch.foundStored()); !error.ok())
            return error;
        *route = Route::Done;
        if (m_batch.fresh() == 0)
            return {};
        if (!m_batch.copy(false)) {
            // The statement path that follows runs under the lock.
            StoreError error = undoCopy(m_batch.copied(), route);
            return error.ok() ? takeMoveLock() : error;
        }
        bool twins = false;
        if (StoreError error = takeMoveLock(); !error.ok())
            return error;
        if (StoreError error = m_batch.lookForTwins(records, &twins); !error.ok() || !twins)
            return error.ok() ? m_path.command("RELEASE SAVEPOINT att_records") : error;
        // The lock was taken in the copy's savepoint, and goes with it: it is
        // taken again outside it, and the new records are looked up again.
        if (StoreError error = m_path.command(kUndoRecords); !error.ok())
            return error;
        if (StoreError error = takeMoveLock(); !error.ok())
            return error;
        if (StoreError error = m_batch.dropStored(records, results->data() + told); !error.ok())
            return error;
        if (m_batch.fresh() == 0)
            return {};
        if (!m_batch.copy(false))
            return undoCopy(m_batch.copied(), route);
        return m_path.command("RELEASE SAVEPOINT att_records");
    }

    // The move lock, which the transaction holds to its end when taken
    // outside a savepoint, or in one that is released.
    StoreError takeMoveLock()
    {
        const QByteArray statement =
            "SELECT pg_advisory_xact_lock(" + QByteArray::number(PostgreSqlEngine::kMoveLockKey) + ")";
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
    PostgreSqlCopyBatch m_batch;
    PostgreSqlSession& m_session;
    const bool m_insertIfAbsent;
    const bool m_checkTimeLeads;
    quint64 m_rowsHeldIn = 0;                   // the transaction in which a batch last stored rows
    bool m_wantsNewTransaction = false;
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
