#pragma once

#include "cli/importreport.h"
#include "cli/logimportcommand.h"
#include "import/importobserver.h"

#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

class QIODevice;

namespace att {

// Writes one line and its line end to `stream`, in the local encoding.
void writeLine(std::FILE* stream, const QString& text);

// How the command line shows a run: message lines on standard output (unless
// quiet), progress and per-record notes on standard error, and every rejected
// line into the current log's report entry and the rejects file.
//
// `streams`, `stopRequested` and `rejectsFile` (may be null) must outlive the
// observer; used from the importing thread only.
class CommandObserver final : public ImportObserver {
public:
    struct Settings {
        bool quiet = false;
        bool plainProgress = false;  // --progress: lines when `err` is no terminal
    };

    CommandObserver(const CommandStreams& streams, Settings settings, const std::atomic<bool>& stopRequested,
                    QIODevice* rejectsFile);

    // The log whose lines come next; `log` must stay live until endLog().
    // `label` names it in notes on standard error (empty for a run of one log).
    void beginLog(LogResult* log, const QString& label);
    // Puts the log's rejected lines in log order, in its report entry and in
    // the rejects file: a refusal is told when its record reaches the store,
    // which may be after later lines were read.
    void endLog();

    void clearMessages() override {}
    void appendMessage(const QString& line) override;
    void recordRefused(qint64 lineNumber, std::string_view lineText, const QString& reason) override;
    void lineMalformed(qint64 lineNumber, std::string_view text) override;
    void recordCutOff(qint64 lineNumber, int recordIndex) override;
    void notice(const QString& text) override;
    void logNotice(const QString& text) override;
    void setProgress(int) override {}
    void setSummary(const QString& text) override { m_summary = text; }
    void setBusy(bool) override {}
    bool stopRequested() override { return m_stopRequested.load(std::memory_order_relaxed); }
    void reportPosition(qint64 bytesRead, qint64 totalBytes) override;

    // Removes a progress bar from the terminal before other output.
    void clearProgress();
    const QString& summary() const { return m_summary; }

private:
    // "logimport: " and the log's label, for notes on standard error.
    QString notePrefix() const;
    void keepReject(qint64 lineNumber, std::string_view text);

    const CommandStreams& m_streams;
    const Settings m_settings;
    const std::atomic<bool>& m_stopRequested;
    QIODevice* m_rejectsFile;

    LogResult* m_log = nullptr;
    QString m_label;
    QString m_summary;
    QString m_lastMessage;  // the message line of the record being imported
    // The log's lines for the rejects file, as they were told.
    std::vector<std::pair<qint64, std::string>> m_rejectedLines;
    qint64 m_linesRead = 0;

    QElapsedTimer m_sinceDraw;
    bool m_progressShown = false;
};

}  // namespace att
