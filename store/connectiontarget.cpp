/*
 * Turns a connection string into a ConnectionTarget: parseConnectionString splits the text into a
 * map with lower-cased keys, resolveTarget picks a branch by the provider (or by dsn and driver
 * when none is named), and that branch fills the target or returns a StoreError. resolveConnection
 * wraps this and passes both the description and an error's message through printable and
 * maskSecrets, which is why the inner functions can quote raw parts of the string. No database
 * connection is opened here. A failed call can leave the target partly filled, so its fields count
 * only when the returned error is ok.
 */
#include "store/connectiontarget.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QStringList>

#include <libpq-fe.h>

#include <algorithm>

namespace att {

namespace {

// The order of `keys` decides, not the order in the connection string, and a key that is present
// wins even when its value is empty: "Server=db1;Host=" gives an empty host, because "host" is
// asked for first. The keys must be given in lower case, as the parsed map holds them.
QString firstOf(const QMap<QString, QString>& pairs, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        auto it = pairs.constFind(QLatin1String(key));
        if (it != pairs.constEnd())
            return it.value();
    }
    // An absent key reads like an empty value; the callers here test only isEmpty().
    return {};
}

// A setting scrambled with other constants decodes to arbitrary bytes; keep
// messages that quote part of it on one printable line.
QString printable(QString text)
{
    for (QChar& c : text) {
        // Characters are replaced one for one, so a line feed becomes '?' and the text keeps its
        // length.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = u'?';
    }
    return text;
}

// Expects a provider already in lower case. The trailing dot makes a suffix necessary:
// "microsoft.jet.oledb.4.0" matches, the bare "microsoft.jet.oledb" does not.
bool isAccessProvider(const QString& provider)
{
    return provider.startsWith(u"microsoft.jet.oledb.") || provider.startsWith(u"microsoft.ace.oledb.");
}

StoreError resolveSqlite(const QString& dataSource, DatabaseFile file, ConnectionTarget* target)
{
    // A regular file passes in both modes. A path where nothing exists passes only with
    // MayBeCreated, and a directory fails either way, since it exists without being a file.
    if (!QFileInfo(dataSource).isFile() && !(file == DatabaseFile::MayBeCreated && !QFileInfo::exists(dataSource)))
        return StoreError::connectionFailed(QStringLiteral("database file not found: %1").arg(dataSource));
    target->engine = Engine::Sqlite;
    target->databaseName = dataSource;
    target->description = QStringLiteral("SQLite database %1").arg(dataSource);
    return {};
}

// The keys an SQLite database file is opened with, as a message lists them.
// A Password is taken and not used (an SQLite file has none), as it always was.
const QStringList kSqliteKeys = {
    QStringLiteral("Provider"), QStringLiteral("Data Source"), QStringLiteral("Busy Timeout"),
    QStringLiteral("Password"),
};

// A key an SQLite file is not opened with ("Mode=ReadOnly", a typo) would
// otherwise be dropped unseen: it is refused by name.
StoreError checkSqliteKeys(const QString& providerName, const QMap<QString, QString>& pairs)
{
    // The map iterates in key order, so with several unknown keys the alphabetically first is the
    // one reported, in its lower-cased form.
    for (auto it = pairs.constBegin(); it != pairs.constEnd(); ++it) {
        // kSqliteKeys keeps the spelling shown in messages while the map's keys are lower-cased,
        // hence the comparison without regard to case.
        const bool known = std::any_of(kSqliteKeys.begin(), kSqliteKeys.end(), [&](const QString& key) {
            return key.compare(it.key(), Qt::CaseInsensitive) == 0;
        });
        if (!known)
            return StoreError::connectionFailed(
                QStringLiteral("provider %1: unknown connection key \"%2\" for an SQLite database; the keys "
                               "understood are %3")
                    .arg(providerName, it.key(), kSqliteKeys.join(QStringLiteral(", "))));
    }
    return {};
}

// The keys of a PostgreSQL connection string that this program reads itself.
const QSet<QString> kOwnPostgreSqlKeys = {
    QStringLiteral("provider"), QStringLiteral("host"),     QStringLiteral("server"),
    QStringLiteral("data source"), QStringLiteral("port"),  QStringLiteral("database"),
    QStringLiteral("initial catalog"), QStringLiteral("dbname"), QStringLiteral("user id"),
    QStringLiteral("username"), QStringLiteral("uid"),      QStringLiteral("user"),
    QStringLiteral("password"), QStringLiteral("pwd"),
};

// libpq's connection keywords, as the library this program runs with knows them.
const QSet<QString>& libpqKeywords()
{
    // Built once, on the first call, and shared from then on. The names are copied into QStrings
    // before the option array goes back to libpq.
    static const QSet<QString> keywords = [] {
        QSet<QString> names;
        PQconninfoOption* options = PQconndefaults();
        for (const PQconninfoOption* option = options; option && option->keyword; ++option)
            names.insert(QString::fromLatin1(option->keyword));
        PQconninfoFree(options);
        return names;
    }();
    return keywords;
}

StoreError resolvePostgreSql(const QMap<QString, QString>& pairs, ConnectionTarget* target)
{
    for (auto it = pairs.constBegin(); it != pairs.constEnd(); ++it) {
        // Some of these, such as host, port and user, are libpq keywords too. Skipping them first
        // keeps them out of libpqOptions, as they get fields of their own below.
        if (kOwnPostgreSqlKeys.contains(it.key()))
            continue;
        // "sslmode=require" is passed on as the pair sslmode/require, while a misspelt "sslmod"
        // ends here. Only the key is quoted, not its value.
        if (!libpqKeywords().contains(it.key()))
            return StoreError::connectionFailed(
                QStringLiteral("provider PostgreSQL: unknown connection key \"%1\"").arg(it.key()));
        target->libpqOptions.append({it.key(), it.value()});
    }

    target->engine = Engine::PostgreSql;
    target->host = firstOf(pairs, {"host", "server", "data source"});
    target->databaseName = firstOf(pairs, {"database", "initial catalog", "dbname"});
    target->user = firstOf(pairs, {"user id", "username", "uid", "user"});
    target->password = firstOf(pairs, {"password", "pwd"});
    // libpq's multi-host form: one port for each host (Host=a,b;Port=5432,5433),
    // where an empty one stands for the default; a single port serves every host.
    if (const QString port = firstOf(pairs, {"port"}); !port.isEmpty()) {
        const QStringList ports = port.split(u',');
        for (const QString& each : ports) {
            // "5432," splits into "5432" and an empty part, which is skipped here. With a single
            // port there is no such exception, so a quoted blank fails the number test below.
            if (ports.size() > 1 && each.trimmed().isEmpty())
                continue;
            bool ok = false;
            const int number = each.trimmed().toInt(&ok);
            if (!ok || number <= 0 || number > 65535)
                return StoreError::connectionFailed(QStringLiteral("provider PostgreSQL: Port is not a port number"));
        }
        // The int field can hold one port only. A list goes to libpq as text, and target->port
        // keeps its -1.
        if (ports.size() == 1)
            target->port = port.trimmed().toInt();
        else
            target->libpqOptions.append({QStringLiteral("port"), port});
    }
    // Without Database, libpq takes the service file's dbname, PGDATABASE, or
    // the user's name, as it does for its own programs.
    target->description = QStringLiteral("PostgreSQL database %1 on %2")
                              .arg(target->databaseName.isEmpty() ? QStringLiteral("(libpq's default)")
                                                                  : target->databaseName,
                                   target->host.isEmpty() ? QStringLiteral("the local server") : target->host);
    return {};
}

// True when the file at `path` is a regular file that starts with the SQLite
// database header. Nothing else is opened: opening a named pipe would wait for
// a writer.
bool isSqliteDatabaseFile(const QString& path)
{
    if (!QFileInfo(path).isFile())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    static constexpr char kHeader[] = "SQLite format 3";  // followed by a NUL byte
    // sizeof counts the terminating NUL, so 16 bytes are read: 15 visible characters and the NUL.
    const QByteArray head = file.read(sizeof kHeader);
    // An empty or shorter file fails on size before back() is reached. startsWith compares the
    // visible characters up to the NUL, so the last byte needs its own test.
    return head.size() == sizeof kHeader && head.startsWith(kHeader) && head.back() == '\0';
}

StoreError resolveAccess(const QString& providerName, const QString& dataSource, DatabaseFile file,
                         ConnectionTarget* target)
{
    if (dataSource.isEmpty())
        return StoreError::connectionFailed(QStringLiteral("provider %1: no Data Source given").arg(providerName));
#ifdef Q_OS_WIN
    // When the ODBC plugin is there, this branch returns without looking at the file, so `file`
    // and the SQLite header play no part in it.
    if (QSqlDatabase::isDriverAvailable(QStringLiteral("QODBC"))) {
        target->engine = Engine::Odbc;
        QString path = dataSource;
        path.replace(u'"', QString());
        target->databaseName =
            QStringLiteral("Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=%1").arg(path);
        target->description = QStringLiteral("Access database %1").arg(dataSource);
        return {};
    }
#endif
    // Only an existing path is refused here. A missing one goes on to resolveSqlite, which accepts
    // or rejects it according to `file`.
    if (QFileInfo::exists(dataSource) && !isSqliteDatabaseFile(dataSource))
        return StoreError::connectionFailed(
            QStringLiteral("%1 is not an SQLite database, and no driver for Access files is available "
                           "on this machine")
                .arg(dataSource));
    return resolveSqlite(dataSource, file, target);
}

}  // namespace

// Walks the text once, with `i` at the start of an entry on each round. `A="x;y"; B=z` gives a →
// x;y and b → z. Blank text succeeds with an empty map, which the caller has to test for. On
// false, the map may still hold the entries read before the bad one.
bool parseConnectionString(const QString& text, QMap<QString, QString>* pairs)
{
    pairs->clear();
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype eq = text.indexOf(u'=', i);
        const qsizetype semi = text.indexOf(u';', i);
        // The next ';' comes before any '=', so this entry has no value. Blank entries, as in
        // "a=1;;b=2", are skipped.
        if (semi >= 0 && (eq < 0 || semi < eq)) {
            // An entry without '=' is acceptable only when it is blank.
            if (!text.mid(i, semi - i).trimmed().isEmpty())
                return false;
            i = semi + 1;
            continue;
        }
        if (eq < 0)
            return text.mid(i).trimmed().isEmpty();

        // The key ends at the first '=', so later ones belong to the value: "a=b=c" gives a →
        // "b=c".
        const QString key = text.mid(i, eq - i).trimmed().toLower();
        if (key.isEmpty())
            return false;
        i = eq + 1;
        while (i < n && text[i].isSpace())
            ++i;

        QString value;
        // A quote opens a quoted value only as its first character; further in, it is an ordinary
        // character.
        if (i < n && (text[i] == u'"' || text[i] == u'\'')) {
            const QChar quote = text[i++];
            bool closed = false;
            while (i < n) {
                // Only the opening kind of quote matters here. In 'it''s' the doubled quote adds
                // one to the value and reading goes on, giving it's; a lone one closes the value.
                if (text[i] == quote) {
                    if (i + 1 < n && text[i + 1] == quote) {
                        value += quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value += text[i++];
            }
            if (!closed)
                return false;
            while (i < n && text[i].isSpace())
                ++i;
            // Only blanks may stand between the closing quote and the ';', so "a='x'y" is rejected
            // rather than cut short.
            if (i < n && text[i] != u';')
                return false;
        } else {
            const qsizetype end = text.indexOf(u';', i);
            value = text.mid(i, end < 0 ? n - i : end - i).trimmed();
            i = end < 0 ? n : end;
        }
        if (i < n && text[i] == u';')
            ++i;
        // A repeated key replaces the earlier value: "Port=1;Port=2" leaves 2.
        pairs->insert(key, value);
    }
    return true;
}

namespace {

StoreError resolveTarget(const QString& connectionString, DatabaseFile file, ConnectionTarget* target)
{
    *target = ConnectionTarget{};
    QMap<QString, QString> pairs;
    // Blank text parses without error but yields no pairs, so it is refused together with
    // malformed text.
    if (!parseConnectionString(connectionString, &pairs) || pairs.isEmpty())
        return StoreError::connectionFailed(QStringLiteral("the connection string is not of the form key=value;..."));

    const QString providerName = pairs.value(QStringLiteral("provider"));
    const QString provider = providerName.toLower();
    const QString dataSource = firstOf(pairs, {"data source"});

    if (isAccessProvider(provider) || provider == u"sqlite") {
        // resolveAccess tests for an empty Data Source itself; for SQLite it has to happen before
        // resolveSqlite would report a missing file with no name.
        if (provider == u"sqlite" && dataSource.isEmpty())
            return StoreError::connectionFailed(QStringLiteral("provider SQLite: no Data Source given"));
        const StoreError error = isAccessProvider(provider) ? resolveAccess(providerName, dataSource, file, target)
                                                            : resolveSqlite(dataSource, file, target);
        // An Access provider served by ODBC is finished here. One that fell back to SQLite goes on
        // to the same key and timeout checks as the SQLite provider.
        if (!error.ok() || target->engine != Engine::Sqlite)
            return error;
        if (StoreError keys = checkSqliteKeys(providerName, pairs); !keys.ok())
            return keys;
        const QString busyTimeout = firstOf(pairs, {"busy timeout"});
        if (!busyTimeout.isEmpty()) {
            bool ok = false;
            target->busyTimeoutMs = busyTimeout.toInt(&ok);
            // "abc" fails through `ok` and "-5" through the sign; 0 is accepted. Without the key
            // the field keeps -1, the default.
            if (!ok || target->busyTimeoutMs < 0)
                return StoreError::connectionFailed(
                    QStringLiteral("Busy Timeout is not a number of milliseconds"));
        }
        return {};
    }

    if (provider == u"postgresql" || provider.startsWith(u"postgresql."))
        return resolvePostgreSql(pairs, target);

    const QString dsn = pairs.value(QStringLiteral("dsn"));
    const QString driver = pairs.value(QStringLiteral("driver"));
    // A string without a Provider counts as ODBC as soon as it has a dsn or driver: "DSN=shop"
    // ends up here.
    if (provider == u"msdasql" || provider.startsWith(u"msdasql.") || (provider.isEmpty() && (!dsn.isEmpty() || !driver.isEmpty()))) {
        target->engine = Engine::Odbc;
        // The whole string is handed on, any password included, so the description is built from
        // the dsn or driver alone.
        target->databaseName = connectionString;
        target->description = dsn.isEmpty() ? QStringLiteral("ODBC driver %1").arg(driver)
                                            : QStringLiteral("ODBC data source %1").arg(dsn);
        return {};
    }

    if (provider.isEmpty())
        return StoreError::connectionFailed(QStringLiteral("the connection string names no Provider"));
    return StoreError::connectionFailed(QStringLiteral("provider %1 is not supported").arg(providerName));
}

}  // namespace

// The key and the spacing around '=' are put back as found: "Database Password = x;Port=1" becomes
// "Database Password = ***;Port=1". The quoted forms are tried before the plain one; otherwise
// Pwd="a;b" would be masked only up to the ';' and leave b" in the text.
QString maskSecrets(const QString& text)
{
    // A quoted value runs to its closing quote (to the end when there is none),
    // any other to the next ';'. "sslpassword" and "Database Password" match too.
    static const QRegularExpression secret(
        QStringLiteral(R"((password|pwd)(\s*=\s*)("(?:[^"]|"")*"?|'(?:[^']|'')*'?|[^;]*))"),
        QRegularExpression::CaseInsensitiveOption);
    QString masked = text;
    masked.replace(secret, QStringLiteral("\\1\\2***"));
    return masked;
}

StoreError resolveConnection(const QString& connectionString, ConnectionTarget* target, DatabaseFile file)
{
    // The description is masked after a failure too, since a branch may have set it before a later
    // check failed, as with a bad Busy Timeout.
    const StoreError error = resolveTarget(connectionString, file, target);
    // Printable first: a control character must not end the masked stretch early.
    target->description = maskSecrets(printable(target->description));
    return error.ok() ? error : StoreError(error.kind(), maskSecrets(printable(error.message())));
}

}  // namespace att
