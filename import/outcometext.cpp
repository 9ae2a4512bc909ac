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

void appendNumber(std::string& out, qint64 value)
{
    char digits[24];
    const std::to_chars_result written = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, written.ptr);
}

// The sensor id as UTF-8. A log's records come from a few terminals, so the
// last one's text is kept rather than converted for every record.
void appendSensorId(std::string& out, const QString& sensorId)
{
    thread_local QString lastId;
    thread_local QByteArray lastText;
    if (sensorId != lastId) {
        lastId = sensorId;
        lastText = sensorId.toUtf8();
    }
    out.append(lastText.constData(), static_cast<std::size_t>(lastText.size()));
}

// A repeated log prints a line per record: the bytes are appended in place,
// where QString::arg() would parse its pattern and build each number apart.
void appendDescription(std::string& out, const AttendanceRecord& record)
{
    out += "Userid:";
    appendNumber(out, record.userId);
    out += ", Checktime:";
    char time[kShortTimeCapacity];
    out.append(time, static_cast<std::size_t>(writeShortTime(record.checkTime, time)));
    out += ", Checktype:";
    appendNumber(out, record.checkType);
    out += ", Sensorid:";
    appendSensorId(out, record.sensorId);
    out += ", WorkType:";
    appendNumber(out, record.workType);
    out += ", AttFlag:";
    appendNumber(out, record.attFlag);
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
    std::string text;
    appendDescription(text, record);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void appendOutcomeMessage(std::string& out, const RecordOutcome& outcome)
{
    if (!outcome.record)
        return;
    switch (outcome.kind) {
    case RecordOutcome::Kind::Repeat:
        out += "Repeat Record, ";
        break;
    case RecordOutcome::Kind::Refused:
        if (outcome.record->checkType > kLargestCheckType)
            out += "Error Checktype, ";
        break;
    case RecordOutcome::Kind::Stored:
    case RecordOutcome::Kind::CutOff:
        return;
    }
    appendDescription(out, *outcome.record);
}

QString outcomeMessage(const RecordOutcome& outcome)
{
    std::string text;
    appendOutcomeMessage(text, outcome);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace att
