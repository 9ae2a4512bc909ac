#include "import/importrun.h"

#include "store/attendancestore.h"
#include "import/logline.h"
#include "import/logreader.h"
#include "import/packetdecoder.h"

#include <QFile>

namespace att {

namespace {

bool isBlank(const std::string& line)
{
    return trimLine(line).empty();
}

}  // namespace

QString summaryText(int recordCount, int successCount)
{
    return QStringLiteral("Records number:%1 ; Success:%2").arg(recordCount).arg(successCount);
}

ImportRun::ImportRun(AttendanceStore& store, ImportObserver& observer) : m_store(store), m_observer(observer) {}

StoreError ImportRun::commitIfDue()
{
    const int pending = m_store.pendingRecords();
    StoreError error = m_store.commitIfDue();
    if (!error.ok())
        m_successCount -= pending;  // the batch was rolled back
    return error;
}

RunReport ImportRun::finish(RunReport report)
{
    const int pending = m_store.pendingRecords();
    if (StoreError error = m_store.CommitPending(); !error.ok()) {
        m_successCount -= pending;
        if (report.outcome != RunOutcome::Failed) {
            report.outcome = RunOutcome::Failed;
            report.error = error.message();
        }
    }
    report.recordCount = m_recordCount;
    report.successCount = m_successCount;
    if (report.outcome == RunOutcome::Completed)
        m_observer.setProgress(100);
    m_observer.setSummary(summaryText(m_recordCount, m_successCount));
    m_observer.setBusy(false);
    return report;
}

RunReport ImportRun::run(const QString& connectionString, const QString& logPath)
{
    RunReport report;
    m_recordCount = 0;
    m_successCount = 0;
    m_stopRequested = false;

    m_observer.clearMessages();
    if (StoreError error = m_store.Connect(connectionString); !error.ok()) {
        report.outcome = RunOutcome::ConnectionFailed;
        report.error = error.message();
        return report;
    }

    m_observer.setBusy(true);
    auto fail = [&](const QString& message) {
        report.outcome = RunOutcome::Failed;
        report.error = message;
        m_observer.setBusy(false);
        return report;
    };
    if (StoreError error = m_store.SeedStatusTable(); !error.ok())
        return fail(error.message());
    if (StoreError error = m_store.OpenDeviceTable(); !error.ok())
        return fail(error.message());

    m_observer.setSummary(QString());
    m_observer.setProgress(0);
    std::int64_t lineCount = 0;

    QFile file(logPath);
    if (logPath.isEmpty())
        return fail(QStringLiteral("no log file chosen"));
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot open log file %1: %2").arg(logPath, file.errorString()));
    const qint64 totalBytes = file.size();

    LogReader reader(file);
    std::string line;
    PacketBuffer buffer;
    for (;;) {
        if (m_observer.stopRequested()) {
            m_stopRequested = true;
            break;
        }
        const LogReader::Result result = reader.next(line);
        if (result == LogReader::Result::End)
            break;
        if (result == LogReader::Result::Error) {
            report.outcome = RunOutcome::Failed;
            report.error = QStringLiteral("cannot read log file %1: %2").arg(logPath, reader.errorString());
            break;
        }
        ++report.linesRead;
        // A blank line is skipped; the lines after it are still read.
        if (result == LogReader::Result::Line && isBlank(line))
            continue;

        const LineKind kind =
            result == LogReader::Result::TooLong ? LineKind::Malformed : ParseLogLine(line, buffer);
        if (kind == LineKind::Malformed) {
            ++report.malformedLines;
        } else if (kind == LineKind::Packet) {
            ++report.packetLines;
            StoreError error = ImportPacket(buffer);
            if (!error.ok()) {
                ++report.failedPackets;
                m_observer.appendMessage(
                    QStringLiteral("Error at log line %1: %2").arg(reader.lineNumber()).arg(error.message()));
            }
            if (StoreError commitError = commitIfDue(); !commitError.ok()) {
                report.outcome = RunOutcome::Failed;
                report.error = commitError.message();
                break;
            }
            if (m_stopRequested)
                break;
        }
        ++lineCount;
        m_observer.setProgress(static_cast<int>(lineCount % 100));
        m_observer.reportPosition(reader.bytesRead(), totalBytes);
    }
    if (m_stopRequested && report.outcome == RunOutcome::Completed)
        report.outcome = RunOutcome::Stopped;
    return finish(report);
}

StoreError ImportRun::ImportPacket(const PacketBuffer& buffer)
{
    const int count = packetRecordCount(buffer);
    if (count > kMaxRecordsPerPacket)
        return {};

    const QString deviceIdText = QString::number(packetDeviceId(buffer));
    // The device table is a snapshot taken at the start of the run, so one
    // lookup serves every record of the packet.
    const DeviceRow* device = m_store.LookupDevice(deviceIdText);

    for (int i = 0; i < count; ++i) {
        if (m_observer.stopRequested()) {
            m_stopRequested = true;
            return {};
        }
        const std::optional<DecodedRecord> decoded = decodeRecord(buffer, i);
        if (!decoded)
            continue;

        AttendanceRecord record;
        record.userId = decoded->userId;
        record.checkTime = decoded->checkTime;
        record.checkType = device ? applyDeviceStatus(decoded->checkType, device->recStatus) : decoded->checkType;
        record.sensorId = device ? device->clientNumber : deviceIdText;
        record.workType = decoded->workType;
        record.attFlag = decoded->attFlag;
        record.openDoor = decoded->openDoor;

        ++m_recordCount;
        bool duplicate = false;
        if (StoreError error = m_store.IsDuplicateRecord(record.userId, record.checkTime, &duplicate); !error.ok())
            return error;
        if (duplicate) {
            m_observer.appendMessage(QStringLiteral("Repeat Record, ") + describeRecord(record));
            continue;
        }
        StoreError error = m_store.InsertRecord(record);
        if (error.ok()) {
            ++m_successCount;
        } else if (error.kind() == StoreError::Kind::Statement) {
            // A refused record is reported and the packet goes on.
            m_observer.appendMessage(record.checkType > 15 ? QStringLiteral("Error Checktype, ") + describeRecord(record)
                                                           : describeRecord(record));
        } else {
            return error;
        }
    }
    return {};
}

}  // namespace att
