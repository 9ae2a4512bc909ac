#pragma once

#include "store/storeerror.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

namespace att {

enum class Engine { Sqlite, PostgreSql, Odbc };

// Where a connection string points, in the terms the engines need. Holds the
// password, so it is never printed; `description` is the safe text for messages.
struct ConnectionTarget {
    Engine engine = Engine::Sqlite;
    QString databaseName;  // SQLite file, PostgreSQL database, or the ODBC connection string
    QString host;
    int port = -1;
    QString user;
    QString password;
    int busyTimeoutMs = -1;  // SQLite: how long to wait for another program's lock; -1 for the default
    bool readOnly = false;   // open without the right to write, where the engine allows it
    // PostgreSQL: the connection string's libpq keywords other than ours, with
    // their values as they stand, in key order.
    QList<QPair<QString, QString>> libpqOptions;
    QString description;   // provider and data source or host only
};

// Splits an OLE DB style connection string into its key=value pairs: pairs are
// separated by ';', keys are lower-cased and trimmed, values trimmed; a value in
// double or single quotes may hold ';' (a doubled quote stands for itself).
// Returns false on text that is not of that form.
bool parseConnectionString(const QString& connectionString, QMap<QString, QString>* pairs);

// `text` with the value after every password or pwd key replaced by "***",
// wherever the key stands: also inside another value, as when a ';' was left
// out ("Data Source=a.db Password=x"). Apply to every message that may quote
// connection-string text, among them driver messages that echo a host,
// database or user name.
QString maskSecrets(const QString& text);

// Whether the database file a connection string names must exist already.
// Only creating the tables in a new database may create an SQLite file.
enum class DatabaseFile { MustExist, MayBeCreated };

// Decides which engine serves `connectionString`. Access files (Jet and ACE
// providers) go through ODBC where that driver exists, otherwise they are opened
// as SQLite when the file is an SQLite database (or, with MayBeCreated, when
// there is no file yet). For PostgreSQL, a key that is neither ours nor one of
// libpq's keywords (as PQconndefaults() lists them) is refused, and libpq's own
// keys land in `libpqOptions`. Errors and the
// description never hold a password.
StoreError resolveConnection(const QString& connectionString, ConnectionTarget* target,
                             DatabaseFile file = DatabaseFile::MustExist);

}  // namespace att
