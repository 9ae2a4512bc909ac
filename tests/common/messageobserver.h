#pragma once

#include "import/importobserver.h"

#include <QString>
#include <QStringList>

namespace att::test {

// Keeps what a run shows: its message lines, its notices and its summary.
class MessageObserver : public ImportObserver {
public:
    void clearMessages() override { messages.clear(); }
    void appendMessage(const QString& line) override { messages << line; }
    void setProgress(int) override {}
    void setSummary(const QString& text) override { summary = text; }
    void setBusy(bool) override {}
    bool stopRequested() override { return false; }
    void logNotice(const QString& text) override { notices << text; }

    QStringList messages;
    QStringList notices;
    QString summary;
};

}  // namespace att::test
