#pragma once

#include "store/session.h"

#include <QElapsedTimer>

#include <functional>
#include <string_view>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace att {

struct ConnectionTarget;

// A session on libpq. Statements are sent with their values and none is
// prepared on the server, so that a session ending under them leaves nothing
// behind to free. Server notices (a site's trigger saying something, a
// shutdown message between statements) are dropped instead of going to
// standard error: what matters reaches the program as the error of the
// statement it concerns.
//
// Every statement is sent without blocking and its answer waited for in
// ticks that ask the stop check, so that a stop request is honoured whatever
// the server does: a statement still unanswered kCancelAfterMs after the stop
// was first seen is cancelled on the server, and one still unanswered
// kGiveUpAfterMs after it (a server that is stopped or cut off) is given up
// with the session, whose transaction the server then rolls back. A
// statement answered within a tick is never cancelled, so that what a stop
// commits is committed.
class PostgreSqlSession final : public Session {
public:
    PostgreSqlSession() = default;
    ~PostgreSqlSession() override;

    // How often a connect that waits for the server asks the stop check.
    static constexpr int kConnectTickMs = 200;
    // How long a connect waits for the server when neither the connection
    // string (connect_timeout) nor the environment (PGCONNECT_TIMEOUT) says.
    static constexpr int kDefaultConnectTimeoutSeconds = 10;
    // How often a statement that waits for its answer asks the stop check.
    static constexpr int kStatementTickMs = 50;
    // After the stop was first seen: when a statement still waiting is
    // cancelled, and when it is given up with the session.
    static constexpr int kCancelAfterMs = 250;
    static constexpr int kGiveUpAfterMs = 700;

    // Asked while a connect or a statement waits for the server; see above.
    // Set before open().
    void setStopCheck(std::function<bool()> stopRequested) { m_stopRequested = std::move(stopRequested); }

    // Connects to the server and database `target` names, with its libpq
    // options, waiting no longer than connect_timeout and giving up once a
    // stop is requested. False with lastError() set when the server refuses,
    // cannot be reached in time, or the connect was given up.
    bool open(const ConnectionTarget& target);
    void close() override;

    bool run(const QString& statement, const QVariantList& parameters = {}, SessionRows* rows = nullptr) override;
    bool runScript(const QString& script) override;
    bool isOpen() const override;
    bool stillOpen() override;

    // libpq's PQexec, PQexecParams (values as text), PQprepare and
    // PQexecPrepared, waiting as described above. The result belongs to the
    // caller; null when nothing came back (errorOf(nullptr) tells why).
    PGresult* exec(const char* statement);
    PGresult* execParams(const char* statement, int count, const char* const* values);
    PGresult* prepare(const char* name, const char* statement, int count);
    // With `binaryLengths`, the values are in the server's binary form, of
    // those lengths, and so are the results.
    PGresult* execPrepared(const char* name, int count, const char* const* values,
                           const int* binaryLengths = nullptr);
    // Runs `statement`, which must end in a COPY ... FROM STDIN, and sends
    // `data` as the copy's text, waiting as described above. The copy's own
    // result, or the first that failed; null as for exec().
    PGresult* copyIn(const char* statement, std::string_view data);

    // Whether the open transaction failed: the server rolls it back, and
    // answers its COMMIT as if it had succeeded.
    bool transactionFailed() const;
    // Whether a statement was cancelled or given up for a stop request since
    // the session opened.
    bool cutShortByStop() const { return m_cancelledForStop || m_givenUp; }
    // A number that changes with each write transaction the engine begins,
    // so that statements can tell whether they are still in the same one.
    quint64 transactionNumber() const { return m_transactionNumber; }
    void countTransaction() { ++m_transactionNumber; }
    // The number of the last transaction that committed.
    quint64 lastCommitted() const { return m_lastCommitted; }
    void noteCommitted() { m_lastCommitted = m_transactionNumber; }
    // Whether a write of this session met another importer's rows.
    bool metOtherWriters() const { return m_metOtherWriters; }
    void noteOtherWriters() { m_metOtherWriters = true; }

    // The error of `result`, a failed statement on this connection.
    SessionError errorOf(const PGresult* result) const;

private:
    // Drives the connect libpq started until it is made, fails, times out
    // after `timeoutMs` (none when 0) or is asked to stop.
    bool awaitConnection(int timeoutMs);
    // Waits for the answer of the statement just sent (`sent`: libpq took
    // it), as described above; the last result, or the first that failed.
    PGresult* awaitResult(bool sent);
    // Waits one tick for `events` on the socket; false once the statement is
    // given up for a stop.
    bool waitTick(short events);
    bool finish(PGresult* result, SessionRows* rows);
    SessionError stopError() const;

    PGconn* m_connection = nullptr;
    std::function<bool()> m_stopRequested;
    QElapsedTimer m_sinceStop;     // since a wait first saw the stop request
    bool m_cancelSent = false;     // for the statement waited for
    bool m_cancelledForStop = false;  // a statement was cancelled for the stop
    bool m_givenUp = false;        // a statement and its session were given up
    quint64 m_transactionNumber = 0;
    quint64 m_lastCommitted = 0;
    bool m_metOtherWriters = false;
};

// Whether `result` holds the answer of a statement that succeeded.
bool succeeded(const PGresult* result);
// The SQLSTATE of a failed statement; null when it has none.
const char* errorState(const PGresult* result);

}  // namespace att
