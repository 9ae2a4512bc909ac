#pragma once

#include "store/attendancerecord.h"
#include "store/postgresqlbatchtext.h"
#include "store/recordstatements.h"
#include "store/storeerror.h"

#include <QByteArray>

#include <memory>
#include <span>
#include <string>
#include <vector>

typedef struct pg_result PGresult;

namespace att {

class PostgreSqlSession;

struct PgResultDeleter {
    void operator()(PGresult* result) const;
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// Whether the SQLSTATE `state` (null when there is none) refuses a record
// rather than ending the run.
bool refusesRecords(const char* state);

// The order in which a statement inserts a batch's new rows: the log's, so
// that Logid follows it, or the unique index's key, so that importers
// inserting the same pairs at once never wait for each other in a circle.
enum class InsertOrder { Log, Key };

// The way records go when the bulk path cannot take them: a batch as bound
// arrays in one statement, split in halves down to the single records the
// database refuses, so that the outcomes are those of taking the records one
// at a time. Also the session's common ground for the bulk path: commands,
// savepoints and the errors that end the run.
class PostgreSqlStatementPath {
public:
    PostgreSqlStatementPath(PostgreSqlSession& session, bool insertIfAbsent);
    ~PostgreSqlStatementPath();
    PostgreSqlStatementPath(const PostgreSqlStatementPath&) = delete;
    PostgreSqlStatementPath& operator=(const PostgreSqlStatementPath&) = delete;

    // Prepares the batch statement, in key order too with insert-if-absent.
    StoreError prepare();
    // Prepares another statement of the session under `name`; it is freed
    // with the others.
    StoreError prepareOther(const QByteArray& name, const QByteArray& statement, int parameters);

    StoreError importByStatement(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results,
                                 InsertOrder order);

    // A failed statement that ends the run: the session's end, or the table's
    // failure. Its SQLSTATE is kept for endedInDeadlock().
    StoreError runFailure(const PGresult* result);
    // Whether the last failure was the server ending a deadlock (or a
    // serialization failure): the transaction may go on past the savepoint
    // before it, and the work be tried again.
    bool endedInDeadlock() const;
    // Runs `text`, one or more commands; a failure is kept as runFailure()'s.
    StoreError command(const char* text);

    PostgreSqlSession& session() { return m_session; }
    // m_stored: for each of `count` records, whether `answer` lists its
    // ordinal (from 1) in its first column, a bigint in binary form.
    const std::vector<bool>& markOrdinals(const PGresult* answer, std::size_t count);

private:
    template <typename Statement, typename Keep>
    StoreError guarded(Statement statement, PgResult* kept, Keep keep);
    StoreError importPart(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results,
                          const QByteArray& name);

    PostgreSqlSession& m_session;
    const bool m_insertIfAbsent;
    QByteArray m_logOrderName;
    QByteArray m_keyOrderName;
    std::vector<QByteArray> m_prepared;
    std::string m_lastState;  // the SQLSTATE of the last failure
    BatchArrays m_arrays;
    std::vector<bool> m_stored;
};

}  // namespace att
