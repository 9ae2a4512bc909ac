#include "import/outcometext.h"

#include "store/connectiontarget.h"
#include "store/daytime.h"

#include <charconv>
#include <iterator>

namespace att {

namespace {

// Check types 0..15 are those of the Status table; a larger one is the
// terminal's mistake rather than the database's.
constexpr int kLargestCheckType = 15;

void appendNumber(QString& out, qint64 value)
{
    char digits[24];
    const std::to_chars_result written = std::to_chars(std::begin(digits), std::end(digits), value);
    out += QLatin1StringView(digits, written.ptr);
}

// A repeated log prints a line per record: the text is appended in place,
// where QString::arg() would parse its pattern and build each number apart.
void appendDescription(QString& out, const AttendanceRecord& record)
{
    out += QLatin1StringView("Userid:");
    appendNumber(out, record.userId);
    out += QLatin1StringView(", Checktime:");
    out += formatShortTime(record.checkTime);
    out += QLatin1StringView(", Checktype:");
    appendNumber(out, record.checkType);
    out += QLatin1StringView(", Sensorid:");
    out += record.sensorId;
    out += QLatin1StringView(", WorkType:");
    appendNumber(out, record.workType);
    out += QLatin1StringView(", AttFlag:");
    appendNumber(out, record.attFlag);
}

QString describeAfter(QLatin1StringView prefix, const AttendanceRecord& record)
{
    QString text;
    text.reserve(prefix.size() + 96 + record.sensorId.size());
    text += prefix;
    appendDescription(text, record);
    return text;
}

}  // namespace

QString connectionFailedText(const QString& connectionString, const QString& error)
{
    ConnectionTarget target;
    if (!resolveConnection(connectionString, &target).ok() || target.engine != Engine::PostgreSql)
        return QString::fromLatin1(kConnectionFailedText);
    QString server = target.host.isEmpty() ? QStringLiteral("on this machine") : target.host;
    if (target.port != -1)
        server += u':' + QString::number(target.port);
    // The store's error names the database first; the reason follows.
    const QString named = target.description + QStringLiteral(": ");
    const QString reason = error.startsWith(named) ? error.mid(named.size()) : error;
    // A host may quote connection-string text, a password left in it included.
    return maskSecrets(QStringLiteral("Cannot connect to the PostgreSQL server %1: %2").arg(server, reason));
}

QString summaryText(int recordCount, int successCount)
{
    return QStringLiteral("Records number:%1 ; Success:%2").arg(recordCount).arg(successCount);
}

QString describeRecord(const AttendanceRecord& record)
{
    return describeAfter({}, record);
}

QString outcomeMessage(const RecordOutcome& outcome)
{
    if (!outcome.record)
        return QString();
    switch (outcome.kind) {
    case RecordOutcome::Kind::Repeat:
        return describeAfter(QLatin1StringView("Repeat Record, "), *outcome.record);
    case RecordOutcome::Kind::Refused:
        return describeAfter(outcome.record->checkType > kLargestCheckType ? QLatin1StringView("Error Checktype, ")
                                                                           : QLatin1StringView(),
                             *outcome.record);
    case RecordOutcome::Kind::Stored:
    case RecordOutcome::Kind::CutOff:
        break;
    }
    return QString();
}

}  // namespace att
