#include "import/outcometext.h"

#include "store/connectiontarget.h"
#include "store/daytime.h"

namespace att {

namespace {

// Check types 0..15 are those of the Status table; a larger one is the
// terminal's mistake rather than the database's.
constexpr int kLargestCheckType = 15;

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
    return QStringLiteral("Userid:%1, Checktime:%2, Checktype:%3, Sensorid:%4, WorkType:%5, AttFlag:%6")
        .arg(QString::number(record.userId), formatShortTime(record.checkTime), QString::number(record.checkType),
             record.sensorId, QString::number(record.workType), QString::number(record.attFlag));
}

QString outcomeMessage(const RecordOutcome& outcome)
{
    if (!outcome.record)
        return QString();
    switch (outcome.kind) {
    case RecordOutcome::Kind::Repeat:
        return QStringLiteral("Repeat Record, ") + describeRecord(*outcome.record);
    case RecordOutcome::Kind::Refused:
        return outcome.record->checkType > kLargestCheckType
                   ? QStringLiteral("Error Checktype, ") + describeRecord(*outcome.record)
                   : describeRecord(*outcome.record);
    case RecordOutcome::Kind::Stored:
    case RecordOutcome::Kind::CutOff:
        break;
    }
    return QString();
}

}  // namespace att
