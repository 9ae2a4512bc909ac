#pragma once

#include "store/session.h"

#include <QList>
#include <QPair>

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

    // Connects to the server and database `target` names, with its libpq
    // options. False with lastError() set when the server refuses or cannot
    // be reached.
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
    bool finish(PGresult* result, SessionRows* rows);

    PGconn* m_connection = nullptr;
};

// Whether `result` holds the answer of a statement that succeeded.
bool succeeded(const PGresult* result);
// The SQLSTATE of a failed statement; null when it has none.
const char* errorState(const PGresult* result);

}  // namespace att
