#pragma once

#include "store/session.h"
#include "store/sqlitebusywait.h"

#include <QHash>

#include <functional>

struct sqlite3;
struct sqlite3_stmt;

namespace att {

// A session on SQLite's C API: statements are prepared once and kept for the
// life of the connection; a wait for another program's lock runs through
// SqliteBusyWait, so that it honours a stop request.
class SqliteSession final : public Session {
public:
    enum class OpenMode { ReadOnly, ReadWrite, Create };

    // How long a wait for a lock lasts before the statement fails with
    // SQLITE_BUSY.
    explicit SqliteSession(int busyTimeoutMs) : m_busyWait(busyTimeoutMs) {}
    ~SqliteSession() override;

    // Opens the file at `path`; only Create makes a file that is missing.
    // False with lastError() set when SQLite cannot open it.
    bool open(const QString& path, OpenMode mode);
    void close() override;
    // Set before open().
    void setStopCheck(std::function<bool()> stopRequested) { m_busyWait.setStopCheck(std::move(stopRequested)); }

    bool run(const QString& statement, const QVariantList& parameters = {}, SessionRows* rows = nullptr) override;
    bool runScript(const QString& script) override;
    bool isOpen() const override { return m_db != nullptr; }

    // The connection itself, for statements that bind straight to it; null
    // while closed.
    sqlite3* handle() const { return m_db; }

private:
    sqlite3_stmt* prepared(const QString& statement);
    bool bind(sqlite3_stmt* statement, const QVariantList& parameters);
    bool fail();

    sqlite3* m_db = nullptr;
    SqliteBusyWait m_busyWait;
    QHash<QString, sqlite3_stmt*> m_statements;
};

}  // namespace att
