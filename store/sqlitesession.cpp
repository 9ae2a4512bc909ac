/*
 * Runs the store's statements on one SQLite connection through the C interface. run() takes a
 * prepared statement from a cache, binds the parameters, steps to the end and resets it for the
 * next use. When run() or runScript() fails, fail() copies the connection's code and message into
 * m_error, which must happen before another call on the connection replaces them. close()
 * finalizes the cached statements before it lets go of the connection.
 */
#include "store/sqlitesession.h"

#include "store/connectiontarget.h"

#include <QFile>
#include <QRegularExpression>

#include <sqlite3.h>

namespace att {

namespace {

// SQLite numbers its parameters ?1, ?2, ...: the same places as $1, $2, ...
QString sqliteParameters(QString statement)
{
    // One digit is enough, as those after it stay in place: $12 becomes ?12.
    static const QRegularExpression numbered(QStringLiteral("\\$(\\d)"));
    return statement.replace(numbered, QStringLiteral("?\\1"));
}

QVariant columnValue(sqlite3_stmt* statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return QVariant(static_cast<qint64>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT: return QVariant(sqlite3_column_double(statement, column));
    case SQLITE_NULL: return QVariant();
    // SQLite's pointers hold only until the next step or reset, so blobs and texts are copied
    // here.
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                          sqlite3_column_bytes(statement, column));
    default:
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                 sqlite3_column_bytes(statement, column));
    }
}

}  // namespace

SqliteSession::~SqliteSession()
{
    close();
}

bool SqliteSession::open(const QString& path, OpenMode mode)
{
    close();
    int flags = mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (mode == OpenMode::Create)
        flags |= SQLITE_OPEN_CREATE;
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so two threads must
    // not use the session at once.
    const int code = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        // A failed open usually still gives a handle, which holds the message and has to be
        // closed; without one the text comes from the code.
        m_error = {m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(code)),
                   QString::number(code), false};
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        return false;
    }
    // Calls now return extended codes, such as 2067 instead of 19 for a broken unique constraint.
    sqlite3_extended_result_codes(m_db, 1);
    m_busyWait.install(m_db);
    return true;
}

void SqliteSession::close()
{
    for (sqlite3_stmt* statement : std::as_const(m_statements))
        sqlite3_finalize(statement);
    m_statements.clear();
    // Statements prepared elsewhere on the connection keep it until they end.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

bool SqliteSession::fail()
{
    const int code = m_db ? sqlite3_extended_errcode(m_db) : SQLITE_MISUSE;
    const QString text = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("not connected to the database");
    m_error = {maskSecrets(text.simplified()), QString::number(code), false};
    return false;
}

sqlite3_stmt* SqliteSession::prepared(const QString& statement)
{
    // The key is the text before its parameters are rewritten. Entries stay until close(), so
    // varying values belong in parameters: written into the text, each would add a statement.
    if (sqlite3_stmt* known = m_statements.value(statement))
        return known;
    sqlite3_stmt* made = nullptr;
    if (sqlite3_prepare_v2(m_db, sqliteParameters(statement).toUtf8().constData(), -1, &made, nullptr) != SQLITE_OK) {
        sqlite3_finalize(made);
        return nullptr;
    }
    m_statements.insert(statement, made);
    return made;
}

bool SqliteSession::bind(sqlite3_stmt* statement, const QVariantList& parameters)
{
    for (int i = 0; i < parameters.size(); ++i) {
        const QVariant& value = parameters[i];
        int code = SQLITE_OK;
        // Tested first, as a null value may have no type to choose by. Places count from 1:
        // parameters[0] goes to ?1.
        if (value.isNull()) {
            code = sqlite3_bind_null(statement, i + 1);
        } else if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
            code = sqlite3_bind_double(statement, i + 1, value.toDouble());
        } else if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
            const QByteArray text = value.toString().toUtf8();
            // `text` ends with this pass of the loop, so SQLite is told to make its own copy.
            code = sqlite3_bind_text(statement, i + 1, text.constData(), static_cast<int>(text.size()),
                                     SQLITE_TRANSIENT);
        } else {
            // Booleans come here too and are stored as 0 or 1.
            code = sqlite3_bind_int64(statement, i + 1, value.toLongLong());
        }
        if (code != SQLITE_OK)
            return false;
    }
    return true;
}

bool SqliteSession::run(const QString& statement, const QVariantList& parameters, SessionRows* rows)
{
    if (!m_db)
        return fail();
    sqlite3_stmt* prepared = this->prepared(statement);
    if (!prepared)
        return fail();
    if (!bind(prepared, parameters)) {
        sqlite3_clear_bindings(prepared);
        return fail();
    }
    // Earlier contents are dropped. If a later step fails, the rows read until then remain, so the
    // result counts only when run() returns true.
    if (rows) {
        *rows = {};
        for (int column = 0; column < sqlite3_column_count(prepared); ++column)
            rows->columns << QString::fromUtf8(sqlite3_column_name(prepared, column));
    }
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(prepared)) == SQLITE_ROW) {
        // Unwanted rows are still stepped over: the statement has finished only at SQLITE_DONE,
        // and an error can follow the first rows.
        if (!rows)
            continue;
        QVariantList row;
        for (int column = 0; column < rows->columns.size(); ++column)
            row << columnValue(prepared, column);
        rows->rows << row;
    }
    const bool done = code == SQLITE_DONE;
    // The error is taken before the calls below can change it.
    if (!done)
        fail();
    // Ends the statement's read of the file; the bindings go with it.
    sqlite3_reset(prepared);
    sqlite3_clear_bindings(prepared);
    return done;
}

bool SqliteSession::runScript(const QString& script)
{
    if (!m_db)
        return fail();
    // Statements before the failing one stay in effect unless the caller rolls back, which is why
    // runSchemaScript() opens a transaction first.
    if (sqlite3_exec(m_db, script.toUtf8().constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail();
    return true;
}

}  // namespace att
