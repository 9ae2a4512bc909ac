#pragma once

#include "import/importobserver.h"
#include "import/importrun.h"
#include "import/outcometext.h"

#include <QString>
#include <QStringList>

namespace att::test {

// Keeps what a run shows: its message lines, its notices and its summary, as
// the programs word them.
class MessageObserver : public ImportObserver {
public:
    void logStarted() override
    {
        messages.clear();
        summary.clear();
    }
    void recordOutcome(const RecordOutcome& outcome) override
    {
        if (const QString message = outcomeMessage(outcome); !message.isEmpty())
            messages << message;
    }
    void logEnded(const RunReport& report) override { summary = summaryText(report.recordCount, report.successCount); }
    bool stopRequested() override { return false; }
    void logNotice(const QString& text) override { notices << text; }

    QStringList messages;
    QStringList notices;
    QString summary;
};

}  // namespace att::test
