#pragma once

#include "store/attendancerecord.h"
#include "store/daytime.h"
#include "store/postgresqlbatchtext.h"
#include "store/postgresqlstatementpath.h"
#include "store/recordstatements.h"
#include "store/storeerror.h"

#include <QByteArray>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace att {

class PostgreSqlSession;

// A batch of records on the bulk path: which of them are new, and the COPY
// of those. A record is new unless its pair is stored, or an earlier record
// of the batch has it; the pairs the last batch stored by copy count as
// stored without a look, as a terminal sends a packet again right after it,
// often across a batch's end. The copy runs in the savepoint att_records.
class PostgreSqlCopyBatch {
public:
    PostgreSqlCopyBatch(PostgreSqlSession& session, PostgreSqlStatementPath& path);

    // Prepares the look at stored pairs (which skips records later than
    // every stored row when `checkTimeLeads`), with `twins` the look for a
    // copied pair's twin, and the copies, which check the table's deferrable
    // foreign keys after themselves.
    StoreError prepare(bool checkTimeLeads, bool twins);

    // Gives each record of `records` its outcome among `results`, looking
    // the batch up among the stored rows when `lookUp`, or when a few of its
    // records looked up all the same are stored, and makes the COPY
    // text of the new ones.
    StoreError sortOut(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results, bool lookUp);
    // How many records of the batch are new, to be copied.
    std::size_t fresh() const { return m_fresh.size(); }
    // Whether the last look at stored pairs found any but the last batch's.
    bool foundStored() const { return m_foundStored; }

    // The new records looked up again: those stored now become repeats
    // among `outcomes` (the batch's) and leave the copy.
    StoreError dropStored(std::span<const AttendanceRecord> records, RecordResult* outcomes);
    // Whether a pair of the copy made has another row beside it.
    StoreError lookForTwins(std::span<const AttendanceRecord> records, bool* twins);
    // The copy's rows in the order of (Checktime, Userid).
    void putInKeyOrder(std::span<const AttendanceRecord> records);

    // The new records by a COPY in the savepoint att_records, with a limit on
    // its waits for other importers' rows when `besideOthers`: whether all of
    // them went in and passed the checks deferred to after it. copied() is
    // the server's answer to the copy, or to the checks when they failed.
    bool copy(bool besideOthers);
    const PGresult* copied() const { return m_copied.get(); }
    // Has the table's deferrable foreign keys checked at once for the rest of
    // the transaction, before records go by statement: a key deferred until
    // the commit would fail the commit instead of the record it refuses.
    StoreError checkKeysAtOnce();

    // After the batch: whether all its new records are stored by copy, so
    // that the next batch may count their pairs as stored.
    void remember(bool stored);

private:
    // A (Userid, Checktime) pair as the server tells pairs apart: the check
    // time as stored, in microseconds, then the user. Keys are equal when
    // the pairs are, and go in the unique index's order: a log, which comes
    // in time order, gives them nearly sorted.
    struct PairKey {
        std::int64_t time = 0;
        std::int64_t user = 0;
        friend bool operator==(const PairKey&, const PairKey&) = default;
        friend auto operator<=>(const PairKey&, const PairKey&) = default;
    };

    // How many records of a batch going without a look are looked up all the same.
    static constexpr std::size_t kProbes = 8;
    StoreError probe(std::span<const AttendanceRecord> records, bool* found);
    static PairKey makeKey(const AttendanceRecord& record);
    // Appends the new record `record` to the COPY text.
    void appendToCopy(const AttendanceRecord& record);
    bool storedByLastBatch(const AttendanceRecord& record) const;
    bool storedBeforeLastBatch(std::span<const AttendanceRecord> records, const std::vector<bool>& stored) const;
    StoreError lookUp(std::span<const AttendanceRecord> records, const QByteArray& statement,
                      const std::vector<bool>** found);
    // Runs the look at stored pairs `statement` with the pairs of m_pairs.
    PgResult lookUpPairs(const QByteArray& statement);
    void keepNew(std::span<const AttendanceRecord> records, const std::vector<bool>* found, RecordResult* outcomes);
    void markNewPairs(std::span<const AttendanceRecord> records, const std::vector<bool>* stored);
    bool lastStoredHolds() const;
    StoreError prepareCopies();

    PostgreSqlSession& m_session;
    PostgreSqlStatementPath& m_path;
    QByteArray m_checkName;
    QByteArray m_twinName;
    QByteArray m_copyStatement;
    QByteArray m_copyBesideOthers;
    QByteArray m_checkDeferred;          // makes the deferred checks; empty when none are
    PairArrays m_pairs;                  // the pairs a look binds
    std::string m_copy;                  // the COPY text of the new records
    std::vector<std::size_t> m_fresh;    // where the new records are in the batch
    std::vector<PairKey> m_keys;         // the batch's records' pairs
    std::vector<std::size_t> m_order;    // the batch's records by pair, then place
    std::vector<bool> m_new;             // a record is the first of its pair, not stored: in the copy
    std::vector<PairKey> m_lastStored;   // the pairs the last batch stored, in order
    quint64 m_lastStoredIn = 0;          // the transaction they were stored in
    bool m_foundStored = true;           // the last look found pairs but the last batch's
    PgResult m_copied;
};

}  // namespace att
