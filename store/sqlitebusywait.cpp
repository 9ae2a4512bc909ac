/*
 * Answers SQLite each time a lock is met: the handler that install() registers passes the call to
 * retry(), which sleeps and says whether to try again.
 */
#include "store/sqlitebusywait.h"

#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

namespace att {

namespace {

int waitForLock(void* wait, int tries)
{
    return static_cast<SqliteBusyWait*>(wait)->retry(tries) ? 1 : 0;
}

}  // namespace

void SqliteBusyWait::install(sqlite3* db)
{
    sqlite3_busy_handler(db, waitForLock, this);
}

bool SqliteBusyWait::retry(int tries)
{
    // SQLite counts from 0 again for each new wait, so 0 restarts the clock.
    if (tries == 0)
        m_waiting.start();
    if (m_waiting.elapsed() >= kStopGraceMs && m_stopRequested && m_stopRequested())
        return false;
    const qint64 left = m_timeoutMs - m_waiting.elapsed();
    if (left <= 0)
        return false;
    // Short sleeps first: most locks are a batch of another importer, gone in
    // milliseconds.
    static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, kMaxRetryMs};
    // Try 3 sleeps 10 ms; from try 11 on it is 100 ms, cut below to the time left.
    const int delay = tries < static_cast<int>(std::size(kDelaysMs)) ? kDelaysMs[tries] : kMaxRetryMs;
    QThread::msleep(static_cast<unsigned long>(std::min<qint64>(delay, left)));
    return true;
}

}  // namespace att
