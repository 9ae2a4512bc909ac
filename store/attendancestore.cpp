/*
 * Ties one database connection to the import's statements, its write batch and a snapshot of the
 * devices. Connect() creates the engine and a WriteBatch on top of it; importRecords() then goes
 * through ensureBatch(), which prepares the statements when needed and opens the batch, and
 * reports back to the batch how many records were handled. Commits are left to the batch, whether
 * asked for by commitIfDue(), CommitPending() or Disconnect(). Batch and statements work on the
 * engine, so they have to go before it is replaced.
 */
#include "store/attendancestore.h"

#include "store/dryrun.h"
#include "store/schemainstall.h"
#include "store/storeengine.h"

namespace att {

AttendanceStore::AttendanceStore() = default;

AttendanceStore::~AttendanceStore()
{
    // Pending writes are still committed here, but the result is dropped; a caller that must know
    // whether the last batch was stored calls Disconnect() itself.
    Disconnect();
    m_batch.reset();
}

bool AttendanceStore::isConnected() const
{
    return m_engine && m_engine->session().isOpen();
}

StoreError AttendanceStore::Connect(const QString& connectionString)
{
    Disconnect();
    ConnectionTarget target;
    if (StoreError error = resolveConnection(connectionString, &target); !error.ok())
        return error;
    target.readOnly = m_dryRun;
    // The old batch refers to the old engine, so it goes before the next line destroys that
    // engine.
    m_batch.reset();
    m_engine = StoreEngine::create(target);
    // Set before open(), so that waits while connecting can be stopped too.
    m_engine->setStopCheck(m_stopCheck);
    m_target = target;
    m_batch = std::make_unique<WriteBatch>(*m_engine, target.readOnly);
    if (StoreError error = m_engine->open(target); !error.ok()) {
        // The engine object stays after a failed open, but with its session closed isConnected()
        // is false and the other calls refuse.
        m_engine->close();
        return error;
    }
    return {};
}

void AttendanceStore::setStopCheck(std::function<bool()> stopRequested)
{
    m_stopCheck = std::move(stopRequested);
    if (m_engine)
        m_engine->setStopCheck(m_stopCheck);
}

StoreError AttendanceStore::Disconnect()
{
    StoreError error;
    // The commit comes first, while the connection is still there. Its error is kept and the
    // closing goes on regardless.
    if (hasPendingWrites())
        error = m_batch->commit();
    // The batch object itself is kept, so committedRecords() still answers after the connection is
    // closed.
    if (m_batch)
        m_batch->stopTracking();
    m_records.reset();  // its statements end before the connection does
    m_devices.clear();
    if (m_engine)
        m_engine->close();
    return error;
}

StoreError AttendanceStore::prepareStatements()
{
    if (!isConnected())
        return StoreError::runFailed(QStringLiteral("not connected to the database"));
    if (StoreError error = checkReferenceTables(*m_engine); !error.ok())
        return error;
    m_records.reset();
    StoreError error;
    if (m_target.readOnly) {
        // The statements of the import are still prepared, so that a table a
        // real run would miss fails a dry run too.
        m_records = m_engine->prepareRecordStatements(&error);
        if (!m_records)
            return error;
        // Takes the place of the real statements, which were prepared only to see whether that
        // works.
        auto dryRun = std::make_unique<DryRunRecordStatements>(*m_engine, m_target.engine == Engine::PostgreSql);
        if (error = dryRun->prepare(); error.ok())
            m_records = std::move(dryRun);
        else
            m_records.reset();
        // On failure m_records is null, so the next ensureBatch() prepares again rather than
        // running half-prepared statements.
        return error;
    }
    m_records = m_engine->prepareRecordStatements(&error);
    return error;
}

QString AttendanceStore::missingRepeatCheckIndex()
{
    return isConnected() ? m_engine->missingRepeatCheckIndex() : QString();
}

StoreError AttendanceStore::SeedStatusTable()
{
    if (!isConnected())
        return StoreError::runFailed(QStringLiteral("not connected to the database"));
    // Seeding has a transaction of its own, so the open batch must end first; if its commit fails,
    // nothing is seeded.
    if (hasPendingWrites()) {
        if (StoreError error = m_batch->commit(); !error.ok())
            return error;
    }
    return seedStatusTable(*m_engine, m_target.readOnly);
}

StoreError AttendanceStore::OpenDeviceTable()
{
    // Cleared before the connection is tested, so after a failure lookups find nothing rather than
    // old rows.
    m_devices.clear();
    if (!isConnected())
        return StoreError::runFailed(QStringLiteral("not connected to the database"));
    return m_devices.load(*m_engine);
}

const DeviceRow* AttendanceStore::LookupDevice(const QString& deviceIdText) const
{
    return m_devices.lookup(deviceIdText);
}

StoreError AttendanceStore::ensureBatch()
{
    if (!isConnected())
        return StoreError::runFailed(QStringLiteral("not connected to the database"));
    // Disconnect() drops the statements, so the first import after each Connect() prepares them
    // unless prepareStatements() was already called.
    if (!m_records) {
        if (StoreError error = prepareStatements(); !error.ok())
            return error;
    }
    return m_batch->open();
}

StoreError AttendanceStore::commitIfDue()
{
    return m_batch ? m_batch->commitIfDue() : StoreError();
}

StoreError AttendanceStore::checkConnection()
{
    if (!m_engine)
        return StoreError::runFailed(QStringLiteral("not connected to the database"));
    // Tests the session rather than isConnected(), so that a lost connection returns the engine's
    // own failure and not just the text above.
    return m_engine->session().stillOpen() ? StoreError() : m_engine->failure();
}

StoreError AttendanceStore::CommitPending()
{
    return m_batch ? m_batch->commit() : StoreError();
}

StoreError AttendanceStore::trackCheckpoint(const QString& logPath, std::optional<LogCheckpoint>* stored,
                                            QStringList* otherLogs)
{
    // Emptied before anything can fail, so the caller never takes an earlier log's checkpoint for
    // this one.
    stored->reset();
    otherLogs->clear();
    if (!isConnected())
        return StoreError::runFailed(QStringLiteral("not connected to the database"));
    return m_batch->trackCheckpoint(logPath, stored, otherLogs);
}

void AttendanceStore::advanceCheckpoint(const LogFingerprint& fingerprint, std::int64_t offset,
                                        std::int64_t lineNumber, const QByteArray& tail, const QString& fileId)
{
    if (m_batch)
        m_batch->advanceCheckpoint(fingerprint, offset, lineNumber, tail, fileId);
}

StoreError AttendanceStore::importRecords(std::span<const AttendanceRecord> records,
                                          std::vector<RecordResult>* results)
{
    results->clear();
    if (StoreError error = ensureBatch(); !error.ok())
        return error;
    StoreError error = m_records->importBatch(records, results);
    // Trying again is possible only while results is empty: no record has an outcome yet, so
    // handing over the whole span again repeats none. It happens once; a second request for a new
    // transaction is not followed.
    if (error.ok() && results->empty() && m_records->wantsNewTransaction()) {
        // What the transaction holds is committed first: the checkpoint in
        // it covers the lines before these records only.
        if (error = m_batch->commit(); error.ok())
            error = m_batch->open();
        if (!error.ok())
            return m_engine->writeFailed(error);
        error = m_records->importBatch(records, results);
    }
    int stored = 0;
    for (const RecordResult& result : *results)
        stored += result.outcome == RecordResult::Outcome::Stored ? 1 : 0;
    // Runs even when importBatch() failed, so records finished before the error still count. Five
    // results of which three are Stored give handled(5, 3); the other two count towards the batch
    // but not as stored.
    m_batch->handled(static_cast<int>(results->size()), stored);
    return m_engine->writeFailed(error);
}

StoreError AttendanceStore::createSchema(const QString& connectionString)
{
    return installSchema(connectionString);
}

}  // namespace att
