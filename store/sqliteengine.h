#pragma once

#include "store/sqlitesession.h"
#include "store/storeengine.h"

#include "platform/fileidentity.h"

#include <QElapsedTimer>

#include <optional>

namespace att {

// After a long streak of write batches, a pause long enough that another
// program waiting for the lock with its busy timeout gets its turn.
class LockTurns {
public:
    // A waiting SQLite writer retries every 100 ms at most: a pause of twice
    // that, even on a loaded machine long enough for its retry to fall inside,
    // after at most this much writing lets a writer with a busy timeout of
    // 2 s in (a pause starts within 1.5 s of its first try).
    static constexpr int kMaxHoldStreakMs = 1200;
    static constexpr int kYieldPauseMs = 200;

    // Before taking the lock: sleeps out the pause when the streak is long.
    void beforeTaking();
    // The lock was left free.
    void released();

private:
    QElapsedTimer m_holdStreak;  // time since the lock was last left free for a while
    QElapsedTimer m_sinceRelease;
    bool m_released = false;
};

// SQLite: one writer at a time for the whole file. A batch takes the write lock
// up front; between batches the lock is left free long enough that another
// program waiting for it with its busy timeout gets its turn.
class SqliteEngine final : public StoreEngine {
public:
    // How long a statement waits for a lock another program holds before the
    // run fails, unless the connection string sets "Busy Timeout".
    static constexpr int kDefaultBusyTimeoutMs = 10000;
    static constexpr int kMaxHoldStreakMs = LockTurns::kMaxHoldStreakMs;
    static constexpr int kYieldPauseMs = LockTurns::kYieldPauseMs;

    explicit SqliteEngine(const ConnectionTarget& target);

    StoreError open(const ConnectionTarget& target, bool mayCreate) override;
    Session& session() override { return m_session; }
    void setStopCheck(std::function<bool()> stopRequested) override;
    StoreError begin() override;
    StoreError commit() override;
    void rollback() override;
    // SQLite refuses to write into a file that was removed or replaced under
    // it, in the words of a read-only database: that is said instead.
    StoreError writeFailed(StoreError error) const override;
    bool refusesRecordOnly(const SessionError& error) const override;
    StoreError::Cause causeOf(const SessionError& error) const override;
    std::unique_ptr<RecordStatements> prepareRecordStatements(StoreError* error) override;
    QString missingRepeatCheckIndex() override;
    bool checkTypeReferencesStatus() override;
    bool hasCheckpointTable() override;

    QString schemaResource() const override { return QStringLiteral(":/schema/sqlite.sql"); }
    QString countTablesStatement() const override { return QStringLiteral("select count(*) from sqlite_master"); }

protected:
    std::optional<CheckpointTypes> checkpointTypes() const override;

private:
    // The file the connection opened must still be the one at its path: a
    // batch committed into a removed or replaced file would be lost unseen.
    StoreError checkFileIdentity() const;

    QString m_path;
    bool m_readOnly;
    SqliteSession m_session;
    std::optional<FileIdentity> m_identity;  // of the file opened
    LockTurns m_turns;
};

}  // namespace att
