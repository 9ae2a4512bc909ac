#pragma once

#include "store/session.h"

#include <functional>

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
class PostgreSqlSession final : public Session {
public:
    PostgreSqlSession() = default;
    ~PostgreSqlSession() override;

    // How often a connect that waits for the server asks the stop check.
    static constexpr int kConnectTickMs = 200;
    // How long a connect waits for the server when neither the connection
    // string (connect_timeout) nor the environment (PGCONNECT_TIMEOUT) says.
    static constexpr int kDefaultConnectTimeoutSeconds = 10;

    // Asked while a connect waits for the server; true gives the connect up.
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

    // The connection itself, for statements that bind straight to it; null
    // while closed.
    PGconn* handle() const { return m_connection; }

    // The error of `result`, a failed statement on this connection.
    SessionError errorOf(const PGresult* result) const;

private:
    // Drives the connect libpq started until it is made, fails, times out
    // after `timeoutMs` (none when 0) or is asked to stop.
    bool awaitConnection(int timeoutMs);
    bool finish(PGresult* result, SessionRows* rows);

    PGconn* m_connection = nullptr;
    std::function<bool()> m_stopRequested;
};

// Whether `result` holds the answer of a statement that succeeded.
bool succeeded(const PGresult* result);
// The SQLSTATE of a failed statement; null when it has none.
const char* errorState(const PGresult* result);

}  // namespace att
