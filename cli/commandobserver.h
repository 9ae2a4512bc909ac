#pragma once

#include "cli/importreport.h"
#include "cli/logimportcommand.h"
#include "import/importobserver.h"

#include <QElapsedTimer>
#include <QString>

#include <QStringList>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace att {

class OutputFile;

// `text` with every control character (C0, DEL and C1, which a terminal may
// take for a command) written as \xHH or \u00HH, so that text from a log, a
// path or the database cannot drive the terminal it is shown on.
QString escapeControlCharacters(const QString& text);

// Writes one line and its line end to `stream`, in the local encoding; with
// `escape`, its control characters escaped (escapeControlCharacters()).
void writeLine(std::FILE* stream, const QString& text, bool escape = true);
// The same for a line already in UTF-8, which may get its line end appended.
void writeUtf8Line(std::FILE* stream, std::string& line, bool escape);

// How the command line shows a run: message lines on standard output (unless
// quiet), progress and per-record notes on standard error, and every rejected
// line into the current log's report entry and the rejects file.
//
// Rejected lines go out in log order as soon as their lines are settled (no
// refusal can come for them any more), each line once in the rejects file, so
// that only the lines of the batch on its way to the store are held. The
// report entry keeps the first LogResult::kRejectedLimit of them and counts
// the rest. A rejects file that cannot be written stops the run (see
// rejectsFailed()).
//
// `streams`, `stopRequested` and `rejectsFile` (may be null) must outlive the
// observer; used from the importing thread only.
class CommandObserver final : public ImportObserver {
public:
    struct Settings {
        bool quiet = false;
        bool plainProgress = false;  // --progress: lines when `err` is no terminal
        // Make the rejects file durable with each commit (resumed runs, whose
        // commits are final).
        bool syncRejects = false;
        // Called after each commit, on the run's thread (a live report).
        std::function<void()> committed;
    };

    CommandObserver(const CommandStreams& streams, Settings settings, const std::atomic<bool>& stopRequested,
                    OutputFile* rejectsFile);

    // The log whose lines come next; `log` must stay live until endLog().
    // `label` names it in notes on standard error (empty for a run of one log).
    void beginLog(LogResult* log, const QString& label);
    // Writes out the log's rejected lines still held.
    void endLog();

    void recordOutcome(const RecordOutcome& outcome) override;
    void lineDropped(const DroppedLine& line) override;
    void linesSettled(qint64 lineNumber) override;
    void aboutToCommit() override;
    void linesCommitted() override;
    void lineRead(const ReadPosition& position) override;
    void recordsCounted(std::int64_t records) override { m_records = records; }
    void notice(const QString& text) override;
    void logNotice(const QString& text) override;
    bool stopRequested() override { return m_rejectsFailed || m_stopRequested.load(std::memory_order_relaxed); }

    // Removes a progress bar from the terminal before other output.
    void clearProgress();
    // The warnings about the database told so far (notice()).
    const QStringList& notices() const { return m_notices; }
    // Since beginLog().
    std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(m_sinceBegin.elapsed()); }
    // The rejects file could not be written (see OutputFile::errorString()):
    // the run was asked to stop, so that no rejected line is lost unnoticed.
    bool rejectsFailed() const { return m_rejectsFailed; }

private:
    // "logimport: " and the log's label, for notes on standard error.
    QString notePrefix() const;
    // A repeated or refused record: its message line, and a refusal's note
    // and rejected line.
    void showRecord(const RecordOutcome& outcome);
    void showCutOff(const RecordOutcome& outcome);
    void hold(RejectedLine entry, std::string_view text);
    // Puts out the held lines up to `lineNumber`, in log order.
    void release(qint64 lineNumber);
    void writeReject(qint64 lineNumber, const std::string& text);

    const CommandStreams& m_streams;
    const Settings m_settings;
    const std::atomic<bool>& m_stopRequested;
    OutputFile* m_rejectsFile;
    bool m_rejectsFailed = false;

    LogResult* m_log = nullptr;
    QString m_label;
    // Rejected lines not yet settled, as they were told, with the whole text
    // for the rejects file.
    struct HeldLine {
        RejectedLine entry;
        std::string text;
    };
    std::vector<HeldLine> m_held;
    qint64 m_lastRejectLine = 0;  // the line last written to the rejects file
    qint64 m_linesRead = 0;
    std::int64_t m_records = 0;
    std::string m_recordLine;  // the message line of the record being told

    QStringList m_notices;

    QElapsedTimer m_sinceBegin;
    QElapsedTimer m_sinceDraw;
    bool m_progressShown = false;
};

}  // namespace att
