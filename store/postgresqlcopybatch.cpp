#include "store/postgresqlcopybatch.h"

#include "store/daytime.h"
#include "store/postgresqlbatchtext.h"
#include "store/postgresqlrecordsql.h"
#include "store/postgresqlsession.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

namespace att {

PostgreSqlCopyBatch::PostgreSqlCopyBatch(PostgreSqlSession& session, PostgreSqlStatementPath& path)
    : m_session(session), m_path(path)
{
}

StoreError PostgreSqlCopyBatch::prepare(bool checkTimeLeads, bool twins)
{
    static std::atomic<int> counter{0};
    const QByteArray number = QByteArray::number(++counter);
    m_checkName = "att_checkinout_check_" + number;
    const QByteArray check = QByteArray(pgsql::kCheckStatement).replace("%1", checkTimeLeads ? pgsql::kLaterThanStored : "");
    if (StoreError error = m_path.prepareOther(m_checkName, check, 2); !error.ok())
        return error;
    if (twins) {
        m_twinName = "att_checkinout_twins_" + number;
        if (StoreError error = m_path.prepareOther(m_twinName, pgsql::kTwinStatement, 2); !error.ok())
            return error;
    }
    return prepareCopies();
}

StoreError PostgreSqlCopyBatch::prepareCopies()
{
    PgResult answer(m_session.exec(pgsql::kDeferrableChecks));
    if (!succeeded(answer.get()))
        return m_path.runFailure(answer.get());
    QByteArray deferred;
    if (PQntuples(answer.get()) == 1 && !PQgetisnull(answer.get(), 0, 0)) {
        const QByteArray names(PQgetvalue(answer.get(), 0, 0));
        deferred = "SET CONSTRAINTS " + names + " DEFERRED; ";
        m_checkDeferred = "SET CONSTRAINTS " + names + " IMMEDIATE";
    }
    m_copyStatement = QByteArray(pgsql::kCopyStatement).replace("%1", deferred);
    m_copyBesideOthers = QByteArray(pgsql::kCopyBesideOthers).replace("%1", deferred);
    return {};
}

StoreError PostgreSqlCopyBatch::sortOut(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results,
                                        bool lookUp)
{
    if (!m_lastStored.empty() && !lastStoredHolds())
        m_lastStored.clear();
    if (!lookUp) {
        if (StoreError error = probe(records, &lookUp); !error.ok())
            return error;
    }
    const std::vector<bool>* stored = nullptr;
    if (lookUp) {
        m_pairs.clear();
        for (const AttendanceRecord& record : records)
            m_pairs.add(record);
        PgResult answer = lookUpPairs(m_checkName);
        if (!succeeded(answer.get()))
            return m_path.runFailure(answer.get());
        stored = &m_path.markOrdinals(answer.get(), records.size());
        m_foundStored = PQntuples(answer.get()) > 0 && storedBeforeLastBatch(records, *stored);
    }
    m_copy.clear();
    m_fresh.clear();
    markNewPairs(records, stored);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const bool isNew = m_new[i];
        results->push_back({isNew ? RecordResult::Outcome::Stored : RecordResult::Outcome::Repeat, {}});
        if (!isNew)
            continue;
        m_fresh.push_back(i);
        appendToCopy(records[i]);
    }
    return {};
}

void PostgreSqlCopyBatch::appendToCopy(const AttendanceRecord& record)
{
    char time[kStorageTimeCapacity];
    appendCopyRow(m_copy, record, {time, static_cast<std::size_t>(writeStorageTime(record.checkTime, time))});
}

// Whether a few records spread over the batch, its last among them, are
// stored other than by the last batch: a log that reaches pairs stored by
// another importer reaches them at a batch's end, and a copy made without a
// look would be undone there. A few lookups cost less than undoing the rows
// copied before the first such pair. A packet sent again across the batch's
// start repeats the last batch's pairs, which need no look.
StoreError PostgreSqlCopyBatch::probe(std::span<const AttendanceRecord> records, bool* found)
{
    m_pairs.clear();
    const std::size_t count = records.size();
    const std::size_t samples = std::min<std::size_t>(count, kProbes);
    bool any = false;
    for (std::size_t k = 1; k <= samples; ++k) {
        const AttendanceRecord& record = records[k * count / samples - 1];
        if (!storedByLastBatch(record)) {
            m_pairs.add(record);
            any = true;
        }
    }
    *found = false;
    if (!any)
        return {};
    PgResult answer = lookUpPairs(m_checkName);
    if (!succeeded(answer.get()))
        return m_path.runFailure(answer.get());
    *found = PQntuples(answer.get()) > 0;
    return {};
}

PostgreSqlCopyBatch::PairKey PostgreSqlCopyBatch::makeKey(const AttendanceRecord& record)
{
    return {storageTimeMicroseconds(record.checkTime), record.userId};
}

bool PostgreSqlCopyBatch::storedByLastBatch(const AttendanceRecord& record) const
{
    return !m_lastStored.empty() && std::binary_search(m_lastStored.begin(), m_lastStored.end(), makeKey(record));
}

// Whether a record that `stored` marks has a pair the last batch did not
// store: only such a pair tells of rows written before or beside this run.
bool PostgreSqlCopyBatch::storedBeforeLastBatch(std::span<const AttendanceRecord> records,
                                                const std::vector<bool>& stored) const
{
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (stored[i] && !storedByLastBatch(records[i]))
            return true;
    }
    return false;
}

// m_keys gets the pairs of the records not `stored`; m_new marks the first
// record of each such pair in the batch unless the last batch stored the
// pair. Sorting indices, unlike a set of pairs, allocates nothing once the
// vectors have grown to a batch, and costs little for a log in time order;
// the last batch's pairs, in the same order, are met in one walk.
void PostgreSqlCopyBatch::markNewPairs(std::span<const AttendanceRecord> records, const std::vector<bool>* stored)
{
    m_keys.resize(records.size());
    m_order.clear();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (stored && (*stored)[i])
            continue;
        m_keys[i] = makeKey(records[i]);
        m_order.push_back(i);
    }
    const auto byPairThenPlace = [&](std::size_t a, std::size_t b) {
        const auto order = m_keys[a] <=> m_keys[b];
        return order != 0 ? order < 0 : a < b;
    };
    if (!std::is_sorted(m_order.begin(), m_order.end(), byPairThenPlace))
        std::sort(m_order.begin(), m_order.end(), byPairThenPlace);
    m_new.assign(records.size(), false);
    auto last = m_lastStored.cbegin();
    for (std::size_t k = 0; k < m_order.size(); ++k) {
        const PairKey& key = m_keys[m_order[k]];
        if (k > 0 && key == m_keys[m_order[k - 1]])
            continue;
        while (last != m_lastStored.cend() && *last < key)
            ++last;
        m_new[m_order[k]] = last == m_lastStored.cend() || *last != key;
    }
}

StoreError PostgreSqlCopyBatch::dropStored(std::span<const AttendanceRecord> records, RecordResult* outcomes)
{
    const std::vector<bool>* found = nullptr;
    if (StoreError error = lookUp(records, m_checkName, &found); !error.ok())
        return error;
    m_foundStored = true;
    keepNew(records, found, outcomes);
    return {};
}

StoreError PostgreSqlCopyBatch::lookForTwins(std::span<const AttendanceRecord> records, bool* twins)
{
    const std::vector<bool>* found = nullptr;
    StoreError error = lookUp(records, m_twinName, &found);
    *twins = found != nullptr;
    return error;
}

void PostgreSqlCopyBatch::putInKeyOrder(std::span<const AttendanceRecord> records)
{
    // The new records' pairs differ, and their keys go in the index's
    // order, as the statement path's do.
    std::sort(m_fresh.begin(), m_fresh.end(), [&](std::size_t a, std::size_t b) { return m_keys[a] < m_keys[b]; });
    keepNew(records, nullptr, nullptr);
}

bool PostgreSqlCopyBatch::copy(bool besideOthers)
{
    m_copied.reset(m_session.copyIn((besideOthers ? m_copyBesideOthers : m_copyStatement).constData(), m_copy));
    if (!succeeded(m_copied.get()) || std::strtoull(PQcmdTuples(m_copied.get()), nullptr, 10) != m_fresh.size())
        return false;
    if (m_checkDeferred.isEmpty())
        return true;
    // A row the checks refuse is the copy's refusal: the savepoint undoes both.
    PgResult checked(m_session.exec(m_checkDeferred.constData()));
    if (succeeded(checked.get()))
        return true;
    m_copied = std::move(checked);
    return false;
}

StoreError PostgreSqlCopyBatch::checkKeysAtOnce()
{
    return m_checkDeferred.isEmpty() ? StoreError() : m_path.command(m_checkDeferred.constData());
}

void PostgreSqlCopyBatch::remember(bool stored)
{
    m_lastStored.clear();
    if (!stored)
        return;
    // m_order has the batch's pairs in order already: no sort is needed.
    for (const std::size_t i : m_order) {
        if (m_new[i])
            m_lastStored.push_back(m_keys[i]);
    }
    m_lastStoredIn = m_session.transactionNumber();
}

// Looks up the new records with the prepared statement `statement`; `found`
// points at which of them it answered for, or is null when it answered for
// none.
StoreError PostgreSqlCopyBatch::lookUp(std::span<const AttendanceRecord> records, const QByteArray& statement,
                                       const std::vector<bool>** found)
{
    m_pairs.clear();
    for (const std::size_t i : m_fresh)
        m_pairs.add(records[i]);
    PgResult answer = lookUpPairs(statement);
    if (!succeeded(answer.get()))
        return m_path.runFailure(answer.get());
    *found = PQntuples(answer.get()) == 0 ? nullptr : &m_path.markOrdinals(answer.get(), m_fresh.size());
    return {};
}

// The new records that `found` marks (none when null) become repeats among
// `outcomes` and leave m_fresh and m_new; the COPY text is made again of the
// others, in m_fresh's order.
void PostgreSqlCopyBatch::keepNew(std::span<const AttendanceRecord> records, const std::vector<bool>* found,
                                  RecordResult* outcomes)
{
    m_copy.clear();
    std::size_t kept = 0;
    for (std::size_t k = 0; k < m_fresh.size(); ++k) {
        const std::size_t i = m_fresh[k];
        if (found && (*found)[k]) {
            outcomes[i] = {RecordResult::Outcome::Repeat, {}};
            m_new[i] = false;
            continue;
        }
        m_fresh[kept++] = i;
        appendToCopy(records[i]);
    }
    m_fresh.resize(kept);
}

PgResult PostgreSqlCopyBatch::lookUpPairs(const QByteArray& statement)
{
    const char* const* values = m_pairs.values();
    return PgResult(m_session.execPrepared(statement.constData(), 2, values, m_pairs.lengths()));
}

// Whether the last batch's pairs are in the database for this transaction:
// it holds them, or they were committed.
bool PostgreSqlCopyBatch::lastStoredHolds() const
{
    return m_lastStoredIn == m_session.transactionNumber() ? !m_session.transactionFailed()
                                                          : m_lastStoredIn == m_session.lastCommitted();
}

}  // namespace att
