/*
 * Runs statements over Qt SQL's ODBC driver and turns its failures into one error text and code. A
 * statement passes through positional(), which trades numbered parameters for '?', then through
 * the cache of prepared queries, and its rows are copied out before the cursor is released.
 * Failures go through fail(), which asks the ODBC handle for the SQLSTATE while the failed query
 * still exists. The cached queries belong to the connection, so close() drops them first.
 */
#include "store/odbcsession.h"

#include "store/connectiontarget.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlDriver>
#include <QSqlRecord>
#include <QSqlResult>

#include <sql.h>
#include <sqlext.h>

#include <atomic>

namespace att {

namespace {

const QString kDriver = QStringLiteral("QODBC");

QString nextConnectionName()
{
    // Qt finds connections by name across the whole process, so two sessions must not share one.
    // The counter is atomic so that sessions may be constructed on several threads at once; the
    // first gets attendance-store-1.
    static std::atomic<int> counter{0};
    return QStringLiteral("attendance-store-%1").arg(++counter);
}

// The statement with ODBC's '?' for $1, $2, ..., and in `order` the parameter
// each '?' takes, by its index.
QString positional(const QString& statement, QList<int>* order)
{
    static const QRegularExpression numbered(QStringLiteral("\\$(\\d+)"));
    QString text;
    qsizetype from = 0;
    for (const QRegularExpressionMatch& match : numbered.globalMatch(statement)) {
        text += statement.mid(from, match.capturedStart() - from) + u'?';
        // A number used twice gets two entries, since each '?' is bound separately: "$2, $1, $2"
        // becomes "?, ?, ?" with the order 1, 0, 1.
        order->append(match.captured(1).toInt() - 1);
        from = match.capturedEnd();
    }
    return text + statement.mid(from);
}

// The ODBC handle Qt's driver keeps behind `handle`; null when it is not one.
SQLHANDLE odbcHandle(const QVariant& handle)
{
    // The cast below reads the variant's storage as a handle, which holds only when the variant
    // contains exactly that type.
    if (handle.metaType() != QMetaType::fromType<SQLHANDLE>())
        return nullptr;
    return *static_cast<const SQLHANDLE*>(handle.constData());
}

// The SQLSTATE and native error of the first diagnostic record of `statement`.
bool statementDiagnostic(SQLHANDLE statement, QString* state, int* nativeCode)
{
    SQLCHAR text[SQL_SQLSTATE_SIZE + 1] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    // Only the state and the native code are asked for, so no message buffer is passed; the text
    // comes from Qt's error.
    const SQLRETURN result = SQLGetDiagRec(SQL_HANDLE_STMT, statement, 1, text, &native, nullptr, 0, &length);
    if (!SQL_SUCCEEDED(result) && result != SQL_SUCCESS_WITH_INFO)
        return false;
    *state = QString::fromLatin1(reinterpret_cast<const char*>(text), SQL_SQLSTATE_SIZE);
    *nativeCode = static_cast<int>(native);
    return true;
}

// Whether the connection's data source calls itself SQLite.
bool dataSourceIsSqlite(const QSqlDatabase& db)
{
    const SQLHANDLE connection = odbcHandle(db.driver()->handle());
    if (!connection)
        return false;
    SQLCHAR name[64] = {};
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetInfo(connection, SQL_DBMS_NAME, name, sizeof name, &length)))
        return false;
    return QString::fromLatin1(reinterpret_cast<const char*>(name)).contains(u"sqlite", Qt::CaseInsensitive);
}

}  // namespace

QString databaseErrorText(const QSqlError& error)
{
    QString text = error.databaseText().trimmed();
    // The code is reported on its own, so a copy of it at the end of the text is cut: with code 1,
    // "no such table (1)" loses three characters, and the trim below takes the space left behind.
    if (const QString state = error.nativeErrorCode(); text.endsWith(u'(' + state + u')'))
        text.chop(state.size() + 2);
    text = text.trimmed();
    if (text.isEmpty())
        text = error.driverText().trimmed();
    if (text.isEmpty())
        text = QStringLiteral("unknown database error");
    return maskSecrets(text.simplified());
}

OdbcSession::OdbcSession() : m_connectionName(nextConnectionName()) {}

OdbcSession::~OdbcSession()
{
    close();
    // Qt expects no QSqlDatabase object to refer to a connection when it is removed, so the member
    // is emptied first.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool OdbcSession::open(const ConnectionTarget& target)
{
    close();
    if (!QSqlDatabase::isDriverAvailable(kDriver)) {
        m_error = {QStringLiteral("the Qt SQL driver %1 is not installed").arg(kDriver), {}, false};
        return false;
    }
    // The connection is registered once under its name; opening again reuses it with the new
    // target's settings.
    if (!m_db.isValid())
        m_db = QSqlDatabase::addDatabase(kDriver, m_connectionName);
    m_db.setDatabaseName(target.databaseName);
    m_db.setUserName(target.user);
    m_db.setPassword(target.password);
    if (!m_db.open()) {
        // The error is read before close().
        fail(m_db.lastError());
        m_db.close();
        return false;
    }
    // The driver has a connection handle to ask only once the connection is open.
    m_reachesSqlite = dataSourceIsSqlite(m_db);
    return true;
}

void OdbcSession::close()
{
    m_statements.clear();  // they end before the connection does
    if (m_db.isValid())
        m_db.close();
}

bool OdbcSession::fail(const QSqlError& error, const QSqlQuery* failed)
{
    m_error = {databaseErrorText(error), error.nativeErrorCode(), !isOpen()};
    // Text that is not a number gives 0 here; the driver's own diagnostic replaces it below when
    // there is one.
    m_error.nativeCode = error.nativeErrorCode().toInt();
    QString state;
    int nativeCode = 0;
    if (const SQLHANDLE statement = failed ? odbcHandle(failed->result()->handle()) : nullptr;
        statement && statementDiagnostic(statement, &state, &nativeCode)) {
        m_error.code = state;
        m_error.nativeCode = nativeCode;
    }
    return false;
}

bool OdbcSession::run(const QString& statement, const QVariantList& parameters, SessionRows* rows)
{
    QList<int> order;
    const QString text = positional(statement, &order);
    // The key is the translated text, so statements that differ only in their parameter numbers
    // share a prepared query. The order is therefore worked out on every call and not kept with
    // the query.
    auto it = m_statements.find(text);
    if (it == m_statements.end()) {
        QSqlQuery query(m_db);
        // Rows are read once from first to last, so the driver need not keep those already passed.
        // This has to be set before prepare().
        query.setForwardOnly(true);
        if (!query.prepare(text))
            return fail(query.lastError(), &query);
        it = m_statements.insert(text, query);
    }
    QSqlQuery& query = it.value();
    // A number beyond the end of the parameters binds an invalid variant, which stands for NULL.
    for (int i = 0; i < order.size(); ++i)
        query.bindValue(i, parameters.value(order[i]));
    if (!query.exec())
        return fail(query.lastError(), &query);
    if (rows) {
        *rows = {};
        const QSqlRecord record = query.record();
        for (int column = 0; column < record.count(); ++column)
            rows->columns << record.fieldName(column);
        while (query.next()) {
            QVariantList row;
            for (int column = 0; column < record.count(); ++column)
                row << query.value(column);
            rows->rows << row;
        }
    }
    // next() returns false both at the end of the rows and on a failed fetch; only the query's
    // error tells them apart. Rows read before such a failure stay in `rows`.
    const bool failed = query.lastError().isValid();
    const QSqlError error = query.lastError();
    if (failed)
        return fail(error, &query);
    // Releases the cursor but keeps the statement prepared for its next run.
    query.finish();
    return true;
}

bool OdbcSession::runScript(const QString& script)
{
    // A script is not cached: its query ends with this call.
    QSqlQuery query(m_db);
    return query.exec(script) || fail(query.lastError(), &query);
}

}  // namespace att
