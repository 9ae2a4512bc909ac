#pragma once

#include <QTextLayout>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Laid-out lines of a memo, kept while they do not change: laying out a line
// costs time in proportion to its length (tens of milliseconds for a line of a
// million characters), and every caret move, click and paint needs the layout
// of its line. The memo clears it whenever a line it holds may have changed.
class LineLayoutCache {
public:
    // More than the lines a screen shows, so that a paint finds them all.
    static constexpr std::size_t kCapacity = 96;

    // The layout of `line`, made by `make` unless one is kept. Layouts held
    // by callers stay valid after the cache lets them go.
    std::shared_ptr<const QTextLayout> find(qsizetype line, const std::function<std::shared_ptr<QTextLayout>()>& make);
    void clear();

private:
    struct Entry {
        qsizetype line = 0;
        std::uint64_t lastUse = 0;
        std::shared_ptr<const QTextLayout> layout;
    };

    std::vector<Entry> m_entries;
    std::uint64_t m_uses = 0;
};
