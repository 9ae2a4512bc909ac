#pragma once

#include <QElapsedTimer>

#include <functional>

struct sqlite3;

namespace att {

// How an SQLite connection waits for a lock another program holds: it tries
// again for up to the busy timeout, as SQLite's own timeout would, and gives
// up once the run is asked to stop, so that a stop is honoured within a second
// also while the database is waited for. The statement that waited then fails
// as on a timeout (SQLITE_BUSY).
class SqliteBusyWait {
public:
    // Tries again at most this long after the last try: a waiting writer then
    // gets its turn in another program's pause of twice this.
    static constexpr int kMaxRetryMs = 100;
    // A wait goes on this long even when a stop was asked for, so that the
    // last commit of a stopped run still gets in after a reader's short lock.
    static constexpr int kStopGraceMs = 500;

    explicit SqliteBusyWait(int timeoutMs) : m_timeoutMs(timeoutMs) {}
    SqliteBusyWait(const SqliteBusyWait&) = delete;
    SqliteBusyWait& operator=(const SqliteBusyWait&) = delete;

    // Asked before each try; true ends the wait. Empty: never.
    void setStopCheck(std::function<bool()> stopRequested) { m_stopRequested = std::move(stopRequested); }

    // Makes `db`, an open connection, wait this way; it must not outlive this
    // object.
    void install(sqlite3* db);

    // Whether to try again after `tries` failed tries of one statement; sleeps
    // before saying yes.
    bool retry(int tries);

private:
    int m_timeoutMs;
    std::function<bool()> m_stopRequested;
    QElapsedTimer m_waiting;  // since the first failed try of the statement waiting now
};

}  // namespace att
