#include "store/odbcsession.h"

#include "store/connectiontarget.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlRecord>

#include <atomic>

namespace att {

namespace {

const QString kDriver = QStringLiteral("QODBC");

QString nextConnectionName()
{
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
        order->append(match.captured(1).toInt() - 1);
        from = match.capturedEnd();
    }
    return text + statement.mid(from);
}

}  // namespace

QString databaseErrorText(const QSqlError& error)
{
    QString text = error.databaseText().trimmed();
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
    if (!m_db.isValid())
        m_db = QSqlDatabase::addDatabase(kDriver, m_connectionName);
    m_db.setDatabaseName(target.databaseName);
    m_db.setUserName(target.user);
    m_db.setPassword(target.password);
    if (!m_db.open()) {
        fail(m_db.lastError());
        m_db.close();
        return false;
    }
    return true;
}

void OdbcSession::close()
{
    m_statements.clear();  // they end before the connection does
    if (m_db.isValid())
        m_db.close();
}

bool OdbcSession::fail(const QSqlError& error)
{
    m_error = {databaseErrorText(error), error.nativeErrorCode(), !isOpen()};
    return false;
}

bool OdbcSession::run(const QString& statement, const QVariantList& parameters, SessionRows* rows)
{
    QList<int> order;
    const QString text = positional(statement, &order);
    auto it = m_statements.find(text);
    if (it == m_statements.end()) {
        QSqlQuery query(m_db);
        query.setForwardOnly(true);
        if (!query.prepare(text))
            return fail(query.lastError());
        it = m_statements.insert(text, query);
    }
    QSqlQuery& query = it.value();
    for (int i = 0; i < order.size(); ++i)
        query.bindValue(i, parameters.value(order[i]));
    if (!query.exec())
        return fail(query.lastError());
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
    const bool failed = query.lastError().isValid();
    const QSqlError error = query.lastError();
    query.finish();
    return !failed || fail(error);
}

bool OdbcSession::runScript(const QString& script)
{
    QSqlQuery query(m_db);
    return query.exec(script) || fail(query.lastError());
}

}  // namespace att
