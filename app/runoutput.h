#pragma once

#include "import/importobserver.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace att {

// What a run showed since the batch before it, in one piece, so that the
// window redraws once per batch instead of once per line.
struct RunOutput {
    bool cleared = false;  // a log began: drop the lines shown before
    // New message lines in UTF-8, joined by '\n', as the list keeps them
    // (LineStore::appendUtf8Lines).
    QByteArray lines;
    int lineCount = 0;
    std::optional<int> progress;
    std::optional<QString> summary;
};

// Gathers what the window shows of a run: the message line of each repeated
// or refused record, the gauge and the summary. The gauge reads 0 when a log
// begins, then cycles 0 to 99 with the lines read as a sign of activity, and
// 100 once the log was read to its end; the summary is empty until the log
// ends. A run that cannot start changes none of them.
class RunOutputGatherer : public ImportObserver {
public:
    // Hands over what was gathered since the last call.
    RunOutput take();

    void logStarted() override;
    void recordOutcome(const RecordOutcome& outcome) override;
    void lineRead(const ReadPosition& position) override;
    void logEnded(const RunReport& report) override;

protected:
    // After each change to what the window would show: where a driver sends
    // what was gathered when it is due.
    virtual void gathered() {}

private:
    RunOutput m_output;
    std::int64_t m_linesWithText = 0;  // as the gauge last showed them
};

}  // namespace att
