/*
 * Keeps laid-out lines in a small vector searched from the front, stamping each entry with a
 * counter that rises on every lookup, so the lowest stamp marks the entry to evict.
 */
#include "app/linelayoutcache.h"

#include <algorithm>

std::shared_ptr<const QTextLayout> LineLayoutCache::find(qsizetype line,
                                                         const std::function<std::shared_ptr<QTextLayout>()>& make)
{
    ++m_uses;
    for (Entry& entry : m_entries) {
        // The line number is the whole key, so a changed line gets its old layout until clear().
        if (entry.line == line) {
            entry.lastUse = m_uses;
            return entry.layout;
        }
    }
    std::shared_ptr<const QTextLayout> layout = make();
    if (m_entries.size() >= kCapacity) {
        // The least recently used goes.
        const auto oldest = std::min_element(m_entries.begin(), m_entries.end(),
                                             [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
        m_entries.erase(oldest);
    }
    m_entries.push_back(Entry{line, m_uses, layout});
    return layout;
}

void LineLayoutCache::clear()
{
    m_entries.clear();
}
