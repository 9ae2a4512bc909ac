#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace att {

// How a statement failed, in the engine's own terms.
struct SessionError {
    // One line for a user: the database's words, without statement text,
    // driver internals or a password.
    QString text;
    // SQLite's extended result code as decimal text, or the SQLSTATE.
    QString code;
    // The session is gone with it (a closed connection, a server shutting down).
    bool sessionEnded = false;
    // The statement was cancelled, or given up unanswered, because the run
    // was asked to stop: its transaction is not kept.
    bool stopped = false;
    // An ODBC driver's own error number, beside the SQLSTATE; 0 elsewhere.
    int nativeCode = 0;
};

// The rows a statement answered, each value as the engine typed it: integers
// as qint64, reals as double, text as QString, booleans as bool, SQL NULL as a
// null QVariant.
struct SessionRows {
    QStringList columns;
    QList<QVariantList> rows;
};

// One open connection to a database in the store's terms: statements with
// parameters, rows read back, transactions, and the error of the last failure.
// Each engine has its own (SQLite's C API, libpq, Qt SQL for ODBC); the store
// speaks to no other. Used from the thread that opened it.
class Session {
public:
    Session() = default;
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Closes the connection; harmless when closed.
    virtual void close() = 0;

    // Runs one statement. Parameters are written $1, $2, ... and bound from
    // `parameters` in that order; a null QVariant binds SQL NULL. When `rows`
    // is given it receives what the statement answered. False on failure; see
    // lastError().
    virtual bool run(const QString& statement, const QVariantList& parameters = {}, SessionRows* rows = nullptr) = 0;
    // Runs a script of several statements, separated by ';', as written,
    // without parameters. False on failure, at the first statement that failed.
    virtual bool runScript(const QString& script) = 0;

    // Whether the connection is still open (a server may have ended it).
    virtual bool isOpen() const = 0;
    // Whether the connection is still open, after a look at what the server
    // sent while the session was idle (a server ending the session says so,
    // then closes it). Never waits. False with lastError() saying why.
    virtual bool stillOpen() { return isOpen(); }
    // The failure of the last call that returned false.
    const SessionError& lastError() const { return m_error; }

protected:
    SessionError m_error;
};

// The first value of the first row: a statement that answers one value.
inline QVariant firstValue(const SessionRows& rows)
{
    return rows.rows.isEmpty() || rows.rows.first().isEmpty() ? QVariant() : rows.rows.first().first();
}

}  // namespace att
