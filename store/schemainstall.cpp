/*
 * Fills a new database with the attendance tables. The connection string is resolved to a target,
 * the engine opens it, and only when its count of tables is 0 is the engine's script read and run.
 * Each step returns its error at once, so a later step can rely on the earlier ones.
 */
#include "store/schemainstall.h"

#include "store/connectiontarget.h"
#include "store/storeengine.h"

#include <QFile>

namespace att {

namespace {

// Runs the script whole, inside a transaction of its own.
StoreError runSchemaScript(StoreEngine& engine, const QString& script, const QString& description)
{
    if (StoreError error = engine.begin(); !error.ok())
        return error;
    if (!engine.session().runScript(script)) {
        // The message is copied before rollback(), which runs a statement of its own and could
        // replace lastError().
        const StoreError error = StoreError::runFailed(
            QStringLiteral("%1: %2").arg(description, engine.session().lastError().text));
        engine.rollback();
        return error;
    }
    return engine.commit();
}

}  // namespace

StoreError installSchema(const QString& connectionString)
{
    ConnectionTarget target;
    if (StoreError error = resolveConnection(connectionString, &target, DatabaseFile::MayBeCreated); !error.ok())
        return error;
    const std::unique_ptr<StoreEngine> engine = StoreEngine::create(target);
    // Asked before open(), which may create the file: an engine without a script is refused with
    // nothing left behind.
    if (engine->schemaResource().isEmpty())
        return StoreError::runFailed(
            QStringLiteral("%1: creating the tables is supported for SQLite and PostgreSQL databases only")
                .arg(target.description));
    if (StoreError error = engine->open(target, true); !error.ok())
        return error;
    SessionRows rows;
    // An answer without rows counts as a failure too: firstValue() would be a null QVariant, whose
    // toInt() is 0 and would pass for an empty database.
    if (!engine->session().run(engine->countTablesStatement(), {}, &rows) || rows.rows.isEmpty())
        return StoreError::connectionFailed(
            QStringLiteral("%1: %2").arg(target.description, engine->session().lastError().text));
    if (firstValue(rows).toInt() != 0)
        return StoreError::runFailed(QStringLiteral("%1 is not empty; the tables are created in a new database only")
                                      .arg(target.description));
    QFile script(engine->schemaResource());
    if (!script.open(QIODevice::ReadOnly))
        return StoreError::runFailed(QStringLiteral("the schema script is missing from this build"));
    return runSchemaScript(*engine, QString::fromUtf8(script.readAll()), target.description);
}

}  // namespace att
