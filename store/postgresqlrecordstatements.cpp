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
#include <numeric>
#include <utility>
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

// How often a copy in key order that met pairs another importer committed
// meanwhile is looked up and made again before its batch goes by statement.
constexpr int kRecopies = 3;

constexpr char kUndoRecords[] = "ROLLBACK TO SAVEPOINT att_records; RELEASE SAVEPOINT att_records";

bool refusesRecords(const char* state)
{
    return state && sqlStateRefusesRecord(state);
}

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
        : m_path(session, insertIfAbsent), m_session(session), m_insertIfAbsent(insertIfAbsent),
          m_checkTimeLeads(checkTimeLeads)
    {
    }

    StoreError prepare()
    {
        if (StoreError error = m_path.prepare(); !error.ok())
            return error;
        static std::atomic<int> counter{0};
        const QByteArray number = QByteArray::number(++counter);
        m_checkName = "att_checkinout_check_" + number;
        if (StoreError error = m_path.prepareOther(
                m_checkName,
                QByteArray(pgsql::kCheckStatement).replace("%1", m_checkTimeLeads ? pgsql::kLaterThanStored : ""), 2);
            !error.ok() || m_insertIfAbsent)
            return error;
        m_twinName = "att_checkinout_twins_" + number;
        return m_path.prepareOther(m_twinName, pgsql::kTwinStatement, 2);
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
        rememberStored(error.ok() && route == Route::Done);
        if (!(error.ok() && route == Route::Done)) {
            // Nothing of the batch is stored now: no outcome is told.
            results->resize(told);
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

private:
    // The pairs of a batch that stored all its new records by copy are
    // repeats in the next one without a look: a terminal sends a packet
    // again right after it, often across a batch's end.
    void rememberStored(bool stored)
    {
        m_lastStored.clear();
        if (!stored)
            return;
        m_lastStored.swap(m_pairs);
        m_lastStoredIn = m_session.transactionNumber();
    }

    // Whether the pairs of m_lastStored are in the database for this
    // transaction: it holds them, or they were committed.
    bool lastStoredHolds() const
    {
        return m_lastStoredIn == m_session.transactionNumber() ? !m_session.transactionFailed()
                                                              : m_lastStoredIn == m_session.lastCommitted();
    }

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

    // Gives each record of the batch its outcome: stored unless its pair is
    // stored already or an earlier record of the batch has it. Stored pairs
    // are those the last batch stored and, when `lookUp`, those the server
    // finds. m_copy gets the COPY text of the new records, m_fresh their
    // places in the batch. `fresh`: how many.
    StoreError checkBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results,
                          bool lookUp, std::size_t* fresh)
    {
        const std::vector<bool>* stored = nullptr;
        if (lookUp) {
            BatchArrays& arrays = m_path.arrays();
            arrays.clear();
            for (const AttendanceRecord& record : records)
                arrays.add(record);
            PgResult answer(m_session.execPrepared(m_checkName.constData(), 2, arrays.finish()));
            if (!succeeded(answer.get()))
                return m_path.runFailure(answer.get());
            m_foundStored = PQntuples(answer.get()) > 0;
            stored = &m_path.markOrdinals(answer.get(), records.size());
        }
        m_copy.clear();
        m_pairs.clear();
        m_fresh.clear();
        *fresh = 0;
        if (!m_lastStored.empty() && !lastStoredHolds())
            m_lastStored.clear();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const AttendanceRecord& record = records[i];
            char time[kStorageTimeCapacity];
            const int timeLength = writeStorageTime(record.checkTime, time);
            std::string pair(reinterpret_cast<const char*>(&record.userId), sizeof record.userId);
            pair.append(time, static_cast<std::size_t>(timeLength));
            const bool isNew = !(stored && (*stored)[i]) && !m_lastStored.contains(pair) &&
                               m_pairs.insert(std::move(pair)).second;
            results->push_back({isNew ? RecordResult::Outcome::Stored : RecordResult::Outcome::Repeat, {}});
            if (!isNew)
                continue;
            ++*fresh;
            m_fresh.push_back(i);
            appendCopyRow(m_copy, record, std::string_view(time, static_cast<std::size_t>(timeLength)));
        }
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
        std::size_t fresh = 0;
        bool lookedUp = m_foundStored;
        if (StoreError error = checkBatch(records, results, lookedUp, &fresh); !error.ok())
            return error;
        *route = Route::Done;
        if (fresh == 0)
            return {};
        const bool keyed = m_session.metOtherWriters();
        if (keyed)
            putFreshInKeyOrder(records);
        for (int attempt = 0;; ++attempt) {
            if (keyed ? copyWhole(pgsql::kCopyStatement, fresh) : copyWhole(pgsql::kCopyBesideOthers, fresh))
                return m_path.command(keyed ? "RELEASE SAVEPOINT att_records" : pgsql::kCopiedBesideOthers);
            const char* state = errorState(m_copied.get());
            if (!(keyed || !lookedUp) || attempt == kRecopies || !state || std::strcmp(state, "23505") != 0)
                return undoCopy(m_copied.get(), kUndoRecords, route);
            const std::vector<bool>* found = nullptr;
            if (StoreError error = m_path.command(kUndoRecords); !error.ok())
                return error;
            if (StoreError error = lookUpFresh(records, m_checkName, &found); !error.ok())
                return error;
            lookedUp = m_foundStored = true;
            if (dropFound(records, found, results->data() + told, &fresh) == 0)
                return {};
        }
    }

    // m_fresh, and m_copy with it, in the order of (Checktime, Userid).
    void putFreshInKeyOrder(std::span<const AttendanceRecord> records)
    {
        std::stable_sort(m_fresh.begin(), m_fresh.end(), [&](std::size_t a, std::size_t b) {
            const AttendanceRecord& x = records[a];
            const AttendanceRecord& y = records[b];
            return x.checkTime != y.checkTime ? x.checkTime < y.checkTime : x.userId < y.userId;
        });
        std::size_t fresh = 0;
        dropFound(records, nullptr, nullptr, &fresh);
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
            if (meetsOtherImporter(state)) {
                *route = Route::Contended;
                m_session.noteOtherWriters();
            }
        }
        return m_path.command(undo);
    }

    // Without the unique index: the batch is checked and copied while other
    // importers write; then the move lock is taken, and the copied records
    // are looked up for twins, rows of their pairs that another importer
    // committed meanwhile. Importers commit only under that lock, so what it
    // finds is all there is: without twins the copy stands; with some, it is
    // undone and copied again without them. The lock is held to the commit.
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
        std::size_t fresh = 0;
        if (StoreError error = checkBatch(records, results, true, &fresh); !error.ok())
            return error;
        *route = Route::Done;
        if (fresh == 0)
            return {};
        if (!copyWhole(pgsql::kCopyStatement, fresh)) {
            // The statement path that follows runs under the lock.
            StoreError error = undoCopy(m_copied.get(), kUndoRecords, route);
            return error.ok() ? takeMoveLock() : error;
        }
        if (StoreError error = takeMoveLock(); !error.ok())
            return error;
        const std::vector<bool>* twins = nullptr;
        if (StoreError error = lookUpFresh(records, m_twinName, &twins); !error.ok() || !twins)
            return error.ok() ? m_path.command("RELEASE SAVEPOINT att_records") : error;
        // The lock was taken in the copy's savepoint, and goes with it: it is
        // taken again outside it, and the new records are looked up again.
        if (StoreError error = m_path.command(kUndoRecords); !error.ok())
            return error;
        if (StoreError error = takeMoveLock(); !error.ok())
            return error;
        const std::vector<bool>* found = nullptr;
        if (StoreError error = lookUpFresh(records, m_checkName, &found); !error.ok())
            return error;
        if (dropFound(records, found, results->data() + told, &fresh) == 0)
            return {};
        return copyWhole(pgsql::kCopyStatement, fresh) ? m_path.command("RELEASE SAVEPOINT att_records")
                                : undoCopy(m_copied.get(), kUndoRecords, route);
    }

    // m_copy by `statement`, a COPY in the savepoint att_records: whether
    // all `fresh` rows went in. The server's answer stays in m_copied.
    bool copyWhole(const char* statement, std::size_t fresh)
    {
        m_copied.reset(m_session.copyIn(statement, m_copy));
        return succeeded(m_copied.get()) && std::strtoull(PQcmdTuples(m_copied.get()), nullptr, 10) == fresh;
    }

    // Looks up the records of the batch that checkBatch() found new with the
    // prepared statement `name`; `found` points at which of them it answered
    // for, or is null when it answered for none.
    StoreError lookUpFresh(std::span<const AttendanceRecord> records, const QByteArray& name,
                           const std::vector<bool>** found)
    {
        BatchArrays& arrays = m_path.arrays();
        arrays.clear();
        for (const std::size_t i : m_fresh)
            arrays.add(records[i]);
        PgResult answer(m_session.execPrepared(name.constData(), 2, arrays.finish()));
        if (!succeeded(answer.get()))
            return m_path.runFailure(answer.get());
        *found = PQntuples(answer.get()) == 0 ? nullptr : &m_path.markOrdinals(answer.get(), m_fresh.size());
        return {};
    }

    // The new records of the batch that `found` marks (none when null) become
    // repeats among `outcomes`, and leave m_fresh; m_copy is made again of
    // the others, in m_fresh's order. Returns how many are left new.
    std::size_t dropFound(std::span<const AttendanceRecord> records, const std::vector<bool>* found,
                          RecordResult* outcomes, std::size_t* fresh)
    {
        m_copy.clear();
        *fresh = 0;
        for (std::size_t k = 0; k < m_fresh.size(); ++k) {
            const std::size_t i = m_fresh[k];
            if (found && (*found)[k]) {
                outcomes[i] = {RecordResult::Outcome::Repeat, {}};
                continue;
            }
            m_fresh[(*fresh)++] = i;
            char time[kStorageTimeCapacity];
            const int timeLength = writeStorageTime(records[i].checkTime, time);
            appendCopyRow(m_copy, records[i], std::string_view(time, static_cast<std::size_t>(timeLength)));
        }
        m_fresh.resize(*fresh);
        return *fresh;
    }

    // The move lock, which the transaction holds to its end (it is taken
    // outside any savepoint).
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
    PostgreSqlSession& m_session;
    const bool m_insertIfAbsent;
    const bool m_checkTimeLeads;
    QByteArray m_checkName;
    QByteArray m_twinName;                      // without the unique index: the look for twins
    PgResult m_copied;                          // the server's answer to the last copy
    std::string m_copy;                         // the COPY text of a batch's new records
    std::unordered_set<std::string> m_pairs;    // a batch's new (Userid, Checktime) pairs
    std::unordered_set<std::string> m_lastStored;  // those of the last batch, once stored
    quint64 m_lastStoredIn = 0;                 // the transaction they were stored in
    bool m_foundStored = true;                  // the last look at stored pairs found some
    std::vector<std::size_t> m_fresh;           // where the batch's new records are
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
