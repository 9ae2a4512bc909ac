/*
 * A flag under a mutex keeps a wake that comes before the wait, which then returns at once and
 * clears it.
 */
#include "platform/changenotifier.h"

namespace att {

void ChangeNotifier::waitForWake(std::chrono::milliseconds fallback)
{
    std::unique_lock lock(m_mutex);
    m_woken.wait_for(lock, fallback, [&] { return m_wakeRequested; });
    m_wakeRequested = false;
}

void ChangeNotifier::signalWake()
{
    std::lock_guard lock(m_mutex);
    m_wakeRequested = true;
    m_woken.notify_all();
}

}  // namespace att
