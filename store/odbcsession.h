#pragma once

#include "store/session.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace att {

struct ConnectionTarget;

// A session through Qt SQL's ODBC driver, the one engine this program does
// not reach through its own library. Statements are prepared once and kept
// for the life of the connection.
class OdbcSession final : public Session {
public:
    OdbcSession();
    ~OdbcSession() override;

    // Opens the ODBC connection string of `target`. False with lastError()
    // set when the driver is missing or refuses.
    bool open(const ConnectionTarget& target);
    void close() override;

    // Parameters are bound by position: $1, $2, ... become ODBC's '?'.
    bool run(const QString& statement, const QVariantList& parameters = {}, SessionRows* rows = nullptr) override;
    // ODBC runs one statement at a time: the script is handed to the driver
    // as it is.
    bool runScript(const QString& script) override;
    bool isOpen() const override { return m_db.isValid() && m_db.isOpen(); }
    // Whether the data source is an SQLite database (its ODBC driver says so):
    // it stores times as SQLite's own path does, and tells every failure by
    // SQLSTATE HY000 with SQLite's result code as the native error.
    bool reachesSqlite() const { return m_reachesSqlite; }

    bool begin() { return m_db.transaction() || fail(m_db.lastError()); }
    bool commit() { return m_db.commit() || fail(m_db.lastError()); }
    bool rollback() { return m_db.rollback() || fail(m_db.lastError()); }

private:
    // Takes the SQLSTATE and native code from the driver's diagnostics of
    // `failed` where it has them: Qt's error holds only the native code.
    bool fail(const QSqlError& error, const QSqlQuery* failed = nullptr);

    QString m_connectionName;
    QSqlDatabase m_db;
    QHash<QString, QSqlQuery> m_statements;
    bool m_reachesSqlite = false;
};

// A one-line text for a Qt SQL error, without driver internals. A password
// that the driver echoes inside another value is masked.
QString databaseErrorText(const QSqlError& error);

}  // namespace att
