/*
 * Turns an import report, filled in elsewhere, into its two written forms: an indented JSON
 * document and Prometheus metrics text. Both walk the report's logs and sum the figures of the
 * imported ones through the same counter type, so their totals agree for the same report. The JSON
 * path also builds one object per log with its byte ranges, gaps and rejected lines, whose text
 * was already cut to a limit when the entry was constructed. The database description is built
 * separately, with secrets masked, and is embedded as it stands. Nothing here changes the report,
 * so it can be rendered repeatedly while a run is still going on.
 */
#include "cli/importreport.h"

#include "import/outcometext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

namespace att {

namespace {

// Log text is single-byte text in the system's code page, or UTF-8: UTF-8 when
// it decodes as such, otherwise byte for character, so no byte is lost.
QString decodeLineText(const QByteArray& bytes)
{
    // Stateless makes a character left incomplete at the end count as an error instead of being
    // held for a next call. Without it, a line ending in the middle of a sequence would not reach
    // the byte-for-character fallback.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    // hasError() has a meaning only after decode() has run, so the text is decoded first and
    // dropped if it proves wrong. Latin-1 gives each byte one character: the lone byte E9, which
    // is not valid UTF-8, becomes U+00E9.
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

// The first `limit` bytes of `text`, not ending inside a UTF-8 character.
QByteArray cutText(std::string_view text, qsizetype limit)
{
    if (static_cast<qsizetype>(text.size()) <= limit)
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    // `end` indexes the first byte left out, which exists because the text is longer than `limit`.
    // With a limit of 512 and a three-byte character at 510 to 512, byte 512 is a continuation
    // byte, so `end` steps back to 510 and the whole character is dropped.
    qsizetype end = limit;
    // Step back over continuation bytes (10xxxxxx) to the start of a character.
    for (qsizetype back = 0; back < 4 && end > 0 && (static_cast<unsigned char>(text[static_cast<size_t>(end)]) & 0xC0) == 0x80;
         ++back)
        --end;
    // A UTF-8 character has three continuation bytes at most, so four steps back mean the bytes
    // are something else. The cut then falls at the plain limit.
    if (limit - end >= 4)
        end = limit;  // not UTF-8 after all
    return QByteArray(text.data(), end);
}

// A local QDateTime prints in ISO form without its offset. Converting it to a fixed offset first
// adds one, such as +02:00, so the time can be read in any zone.
QString isoTime(const QDateTime& time)
{
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// Sums of the run figures, for one log or for several. A new counter needs a field here, a line in
// add() and a key in toJson(); a missed line in add() would leave it at zero without an error.
struct Counts {
    qint64 linesRead = 0;
    qint64 packetLines = 0;
    qint64 malformedLines = 0;
    qint64 cutOffRecords = 0;
    qint64 records = 0;
    qint64 stored = 0;
    qint64 repeats = 0;
    qint64 refused = 0;
    qint64 notCommitted = 0;

    void add(const RunReport& run)
    {
        notCommitted += run.notCommitted;
        linesRead += run.linesRead;
        packetLines += run.packetLines;
        malformedLines += run.malformedLines;
        cutOffRecords += run.cutOffRecords;
        records += run.recordCount;
        stored += run.successCount;
        repeats += run.repeatCount;
        refused += run.refusedCount;
    }

    QJsonObject toJson() const
    {
        return QJsonObject{
            {QStringLiteral("linesRead"), linesRead},
            {QStringLiteral("packetLines"), packetLines},
            {QStringLiteral("malformedLines"), malformedLines},
            {QStringLiteral("cutOffRecords"), cutOffRecords},
            {QStringLiteral("records"), records},
            {QStringLiteral("stored"), stored},
            {QStringLiteral("repeats"), repeats},
            {QStringLiteral("refused"), refused},
            {QStringLiteral("notCommitted"), notCommitted},
        };
    }
};

// The order of the checks matters: a log not started has only default figures in `run`, and one
// still running has no final outcome yet. A gap turns completed or interrupted into incomplete,
// but a failure stays a failure.
QString outcomeName(const LogResult& log)
{
    if (log.state == LogResult::State::NotStarted)
        return QStringLiteral("not started");
    if (log.running)
        return QStringLiteral("running");
    // Bytes never read: the log is not complete, however the run ended.
    const bool gap = !log.run.gaps.empty();
    switch (log.run.outcome) {
    case RunOutcome::Completed: return gap ? QStringLiteral("incomplete") : QStringLiteral("completed");
    case RunOutcome::Stopped: return gap ? QStringLiteral("incomplete") : QStringLiteral("interrupted");
    case RunOutcome::ConnectionFailed:
    case RunOutcome::Failed: return QStringLiteral("failed");
    }
    // Reached only by a value outside the enumerators; leaving `default` out of the switch lets
    // the compiler warn when a new outcome is not handled.
    return QStringLiteral("failed");
}

// A line of 600 plain ASCII bytes gives 512 bytes of text, textBytes 600 and textCut true; one of
// exactly 512 bytes is not cut. The comparison uses the stored bytes, not the decoded characters,
// whose number can differ.
QJsonObject rejectedJson(const RejectedLine& line)
{
    QJsonObject object{
        {QStringLiteral("line"), line.lineNumber},
        {QStringLiteral("kind"), line.kind == RejectedLine::Kind::Refused ? QStringLiteral("refused")
                                                                          : QStringLiteral("malformed")},
        {QStringLiteral("text"), decodeLineText(line.text)},
        {QStringLiteral("textBytes"), line.textBytes},
        {QStringLiteral("textCut"), line.textBytes > line.text.size()},
        {QStringLiteral("reason"), line.reason},
    };
    if (line.kind == RejectedLine::Kind::Refused)
        object.insert(QStringLiteral("message"), line.message);
    return object;
}

// Keys that do not apply are either null (size, exitCode, endOfTextAt) or absent (error, counts,
// summary, byteRanges), so a reader has to handle both.
QJsonObject logJson(const LogResult& log)
{
    QJsonObject object{
        {QStringLiteral("path"), log.path},
        {QStringLiteral("size"), log.size ? QJsonValue(*log.size) : QJsonValue()},
        // What was committed: a failed run's last batch is read again by the next.
        {QStringLiteral("byteRange"),
         QJsonObject{{QStringLiteral("start"), 0},
                     {QStringLiteral("end"),
                      log.state == LogResult::State::Imported ? log.run.committedBytes : log.bytesRead}}},
        {QStringLiteral("outcome"), outcomeName(log)},
        {QStringLiteral("exitCode"), log.running ? QJsonValue() : QJsonValue(log.exitCode)},
    };
    // A resumed run reads from its checkpoint, and after a rotation from the
    // start of the new log: the range of the file now at the path, and all.
    if (!log.run.rangesRead.empty()) {
        QJsonArray ranges;
        for (const ByteRange& range : log.run.rangesRead)
            ranges.append(QJsonObject{{QStringLiteral("start"), static_cast<qint64>(range.from)},
                                      {QStringLiteral("end"), static_cast<qint64>(range.to)}});
        // insert() replaces the byteRange set above. After a rotation with ranges 500-900 and
        // 0-120, byteRange is 0-120 and byteRanges holds both. The emptiness check above is what
        // makes last() valid.
        object.insert(QStringLiteral("byteRange"), ranges.last());
        object.insert(QStringLiteral("byteRanges"), ranges);
    }
    QJsonArray gaps;
    for (const LogGap& gap : log.run.gaps)
        gaps.append(QJsonObject{{QStringLiteral("from"), static_cast<qint64>(gap.from)},
                                {QStringLiteral("to"), gap.to ? QJsonValue(static_cast<qint64>(*gap.to)) : QJsonValue()},
                                {QStringLiteral("reason"), gap.reason}});
    object.insert(QStringLiteral("gaps"), gaps);
    // Only the first recorded position is reported; null means there was none.
    object.insert(QStringLiteral("endOfTextAt"), log.run.endOfTextAt.empty()
                                                     ? QJsonValue()
                                                     : QJsonValue(static_cast<qint64>(log.run.endOfTextAt.front())));
    // A log that never started gets no counts, rather than zeros that would look like an import
    // which found nothing.
    if (log.state == LogResult::State::Imported) {
        if (!log.run.error.isEmpty())
            object.insert(QStringLiteral("error"), log.run.error);
        Counts counts;
        counts.add(log.run);
        object.insert(QStringLiteral("counts"), counts.toJson());
        object.insert(QStringLiteral("summary"), summaryText(log.run.recordCount, log.run.successCount));
    }
    QJsonArray rejected;
    for (const RejectedLine& line : log.rejected)
        rejected.append(rejectedJson(line));
    object.insert(QStringLiteral("rejected"), rejected);
    object.insert(QStringLiteral("rejectedLimit"), static_cast<qint64>(LogResult::kRejectedLimit));
    object.insert(QStringLiteral("rejectedLeftOut"), log.rejectedLeftOut);
    object.insert(QStringLiteral("notices"), QJsonArray::fromStringList(log.notices));
    return object;
}

}  // namespace

// The text is copied out of the view, so the entry does not depend on the caller's buffer.
// textBytes is taken from the full line, not from the cut copy, which is how a cut is detected
// later. `message` stays empty here and is for the caller to set on a refused record.
RejectedLine::RejectedLine(Kind kind, qint64 lineNumber, std::string_view lineText, QString reason)
    : kind(kind),
      lineNumber(lineNumber),
      text(cutText(lineText, kTextLimit)),
      textBytes(static_cast<qint64>(lineText.size())),
      reason(std::move(reason))
{
}

QJsonObject databaseDescription(const ConnectionTarget& target)
{
    if (target.description.isEmpty())
        return {};
    // A ';' left out puts a password into the value before it ("Database=x
    // Password=s"): every field is masked, and the password given is never
    // shown, wherever it landed.
    const auto safe = [&](const QString& value) {
        // maskSecrets() works on the value first, then the literal password is replaced wherever
        // it still appears.
        QString masked = maskSecrets(value);
        // Replacing a very short password would damage unrelated text: with "e", each e in a file
        // name would become ***. The length check also skips an empty password.
        if (target.password.size() >= 3)
            masked.replace(target.password, QStringLiteral("***"));
        return masked;
    };
    QJsonObject object{{QStringLiteral("description"), safe(target.description)}};
    // Each engine adds only the fields that apply to it. For PostgreSQL, a host or port that was
    // not given becomes null instead of an empty string or 0.
    switch (target.engine) {
    case Engine::Sqlite:
        object.insert(QStringLiteral("engine"), QStringLiteral("SQLite"));
        object.insert(QStringLiteral("file"), safe(target.databaseName));
        break;
    case Engine::PostgreSql:
        object.insert(QStringLiteral("engine"), QStringLiteral("PostgreSQL"));
        object.insert(QStringLiteral("host"), target.host.isEmpty() ? QJsonValue() : QJsonValue(safe(target.host)));
        object.insert(QStringLiteral("port"), target.port > 0 ? QJsonValue(target.port) : QJsonValue());
        object.insert(QStringLiteral("database"), safe(target.databaseName));
        break;
    case Engine::Odbc:
        // The ODBC string itself may hold a password: the description is all.
        object.insert(QStringLiteral("engine"), QStringLiteral("ODBC"));
        break;
    }
    return object;
}

QByteArray reportJson(const ImportReport& report)
{
    Counts totals;
    QJsonArray logs;
    qint64 logsFailed = 0;
    qint64 logsIncomplete = 0;
    for (const LogResult& log : report.logs) {
        // Logs not started are still listed below but add nothing to the totals. A failed log with
        // gaps counts as failed only, so no log is in both counts.
        if (log.state == LogResult::State::Imported) {
            totals.add(log.run);
            if (log.run.outcome == RunOutcome::Failed || log.run.outcome == RunOutcome::ConnectionFailed)
                ++logsFailed;
            else if (!log.run.gaps.empty())
                ++logsIncomplete;
        }
        logs.append(logJson(log));
    }
    QJsonObject totalsJson = totals.toJson();
    totalsJson.insert(QStringLiteral("logs"), static_cast<qint64>(report.logs.size()));
    totalsJson.insert(QStringLiteral("logsFailed"), logsFailed);
    totalsJson.insert(QStringLiteral("logsIncomplete"), logsIncomplete);

    // The worst result wins: with one failed log and one incomplete log the run is failed, and an
    // interrupted run with a gap is incomplete. Running comes first because the result is still
    // open.
    QString outcome = QStringLiteral("completed");
    if (report.running)
        outcome = QStringLiteral("running");
    else if (!report.failure.isEmpty() || logsFailed > 0)
        outcome = QStringLiteral("failed");
    else if (logsIncomplete > 0)
        outcome = QStringLiteral("incomplete");
    else if (report.interrupted)
        outcome = QStringLiteral("interrupted");

    // QJsonObject sorts its keys, so the order written here does not show in the document.
    QJsonObject root{
        {QStringLiteral("reportVersion"), ImportReport::kReportVersion},
        {QStringLiteral("program"), QStringLiteral("logimport")},
        {QStringLiteral("version"), report.version},
        {QStringLiteral("started"), isoTime(report.started)},
        {QStringLiteral("ended"), report.running ? QJsonValue() : QJsonValue(isoTime(report.ended))},
        {QStringLiteral("dryRun"), report.dryRun},
        {QStringLiteral("maxMalformed"), report.maxMalformed ? QJsonValue(*report.maxMalformed) : QJsonValue()},
        {QStringLiteral("database"), report.database},
        {QStringLiteral("outcome"), outcome},
        {QStringLiteral("exitCode"), report.running ? QJsonValue() : QJsonValue(report.exitCode)},
        {QStringLiteral("logs"), logs},
        {QStringLiteral("totals"), totalsJson},
        {QStringLiteral("notices"), QJsonArray::fromStringList(report.notices)},
    };
    if (!report.failure.isEmpty())
        root.insert(QStringLiteral("failure"), report.failure);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QByteArray metricsText(const ImportReport& report)
{
    Counts totals;
    qint64 logsFailed = 0;
    for (const LogResult& log : report.logs) {
        // Skipped logs still count in the logimport_logs gauge below, which uses the size of the
        // whole list.
        if (log.state != LogResult::State::Imported)
            continue;
        totals.add(log.run);
        if (log.run.outcome == RunOutcome::Failed || log.run.outcome == RunOutcome::ConnectionFailed)
            ++logsFailed;
    }
    QByteArray text;
    // Writes the HELP and TYPE lines of a metric. It goes once before that metric's samples, which
    // must follow together as one group.
    const auto metric = [&](const char* name, const char* type, const char* help) {
        text += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    };
    // `labels` is inserted as it stands, so it must bring its own braces and quotes. 42 stored
    // records give: logimport_records_total{result="stored"} 42
    const auto sample = [&](const char* name, qint64 value, const char* labels = "") {
        text += QByteArray(name) + labels + ' ' + QByteArray::number(value) + '\n';
    };
    metric("logimport_records_total", "counter", "Records of the logs read by this run, by what became of them.");
    sample("logimport_records_total", totals.stored, "{result=\"stored\"}");
    sample("logimport_records_total", totals.repeats, "{result=\"repeat\"}");
    sample("logimport_records_total", totals.refused, "{result=\"refused\"}");
    sample("logimport_records_total", totals.notCommitted, "{result=\"not_committed\"}");
    metric("logimport_lines_read_total", "counter", "Lines of the logs read by this run.");
    sample("logimport_lines_read_total", totals.linesRead);
    metric("logimport_malformed_lines_total", "counter", "Packet lines dropped for a bad token or their length.");
    sample("logimport_malformed_lines_total", totals.malformedLines);
    metric("logimport_logs", "gauge", "Logs given to this run.");
    sample("logimport_logs", static_cast<qint64>(report.logs.size()));
    metric("logimport_logs_failed", "gauge", "Logs of this run that failed.");
    sample("logimport_logs_failed", logsFailed);
    metric("logimport_running", "gauge", "1 while the run goes on (a follower), 0 once it has ended.");
    sample("logimport_running", report.running ? 1 : 0);
    // The exit code is left out while the run goes on, since a 0 there would read as success.
    if (!report.running) {
        metric("logimport_exit_code", "gauge", "The exit code the run ended with.");
        sample("logimport_exit_code", report.exitCode);
    }
    metric("logimport_started_timestamp_seconds", "gauge", "When the run started, in seconds since the epoch.");
    sample("logimport_started_timestamp_seconds", report.started.toSecsSinceEpoch());
    metric("logimport_updated_timestamp_seconds", "gauge", "When these figures were written, in seconds since the epoch.");
    // A running report has no end time yet, so the current time stands in; a value that stops
    // advancing while logimport_running is 1 shows that the figures are no longer being refreshed.
    sample("logimport_updated_timestamp_seconds",
           (report.running ? QDateTime::currentDateTime() : report.ended).toSecsSinceEpoch());
    return text;
}

}  // namespace att
