/*
 * Closes a file at most once: the handle is forgotten before the system call, so later closes do
 * nothing.
 */
#include "platform/writablefile.h"

#include <utility>

namespace att {

WritableFile::~WritableFile()
{
    QString unused;
    close(&unused);
}

bool WritableFile::close(QString* error)
{
    const std::intptr_t handle = std::exchange(m_handle, -1);
    const bool owned = std::exchange(m_owned, false);
    return handle == -1 || !owned || closeHandle(handle, error);
}

}  // namespace att
