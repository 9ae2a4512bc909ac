/*
 * Collects decoded records from packet lines and passes them to the store in one batch. addPacket
 * appends to m_records and notes in m_lines where a line's records end; flush then walks results,
 * records and lines side by side, so that tell can name the log line of an outcome. Cut-off
 * records bypass the queue, so their outcome can come before those of earlier records still
 * waiting.
 */
#include "import/recordqueue.h"

#include "store/attendancestore.h"

#include <utility>

namespace att {

bool RecordQueue::addPacket(PacketBytes packet, std::int64_t lineNumber, std::string_view lineText,
                            bool stopBetweenRecords)
{
    const int count = packetRecordCount(packet);
    // A count above the limit drops the whole packet without an outcome; the result is still true
    // because false only reports a stop.
    if (count > kMaxRecordsPerPacket)
        return true;

    const QString deviceIdText = QString::number(packetDeviceId(packet));
    // The device table is a snapshot taken at the start of the run, so one
    // lookup serves every record of the packet.
    const DeviceRow* device = m_store.LookupDevice(deviceIdText);
    const std::size_t queuedBefore = m_records.size();
    bool whole = true;
    for (int i = 0; i < count; ++i) {
        if (stopBetweenRecords && m_observer.stopRequested()) {
            whole = false;
            // Leaving the loop rather than the function keeps the line entry below for records
            // already queued.
            break;
        }
        // The packet must span just the line's own bytes: a zero-padded PacketBuffer would never
        // count as cut off.
        if (isRecordCutOff(i, packet.size())) {
            ++m_counts.cutOff;
            RecordOutcome outcome;
            outcome.kind = RecordOutcome::Kind::CutOff;
            outcome.lineNumber = lineNumber;
            outcome.lineText = lineText;
            outcome.recordIndex = i;
            m_observer.recordOutcome(outcome);
            continue;
        }
        if (const std::optional<DecodedRecord> decoded = decodeRecord(packet, i))
            queueRecord(*decoded, device, deviceIdText);
    }
    // A line that queued nothing gets no entry. Packets of 3 and 2 records in an empty queue give
    // ends 3 and 5, so result 3 belongs to the second line.
    if (m_records.size() > queuedBefore)
        m_lines.push_back({lineNumber, lineText, m_records.size()});
    return whole;
}

void RecordQueue::queueRecord(const DecodedRecord& decoded, const DeviceRow* device, const QString& deviceIdText)
{
    AttendanceRecord& record = m_records.emplace_back();
    record.userId = decoded.userId;
    record.checkTime = decoded.checkTime;
    record.checkType = device ? applyDeviceStatus(decoded.checkType, device->recStatus) : decoded.checkType;
    record.sensorId = device ? device->clientNumber : deviceIdText;
    record.workType = decoded.workType;
    record.attFlag = decoded.attFlag;
    record.openDoor = decoded.openDoor;
}

StoreError RecordQueue::flush(std::int64_t* failedLine)
{
    if (m_records.empty())
        return {};
    const StoreError error = m_store.importRecords(m_records, &m_results);
    auto line = m_lines.begin();
    for (std::size_t i = 0; i < m_results.size(); ++i) {
        while (i >= line->recordsEnd)
            ++line;
        tell(m_results[i], m_records[i], *line);
    }
    m_observer.recordsCounted(m_counts.records);
    // The number of results is the index of the first record without one, as results match the
    // queue from its front.
    if (!error.ok() && m_results.size() < m_records.size() && failedLine) {
        while (m_results.size() >= line->recordsEnd)
            ++line;
        *failedLine = line->lineNumber;
    }
    // Cleared only now, because the outcomes told above point into these records.
    m_records.clear();
    m_lines.clear();
    return error;
}

void RecordQueue::tell(RecordResult& result, const AttendanceRecord& record, const QueuedLine& line)
{
    ++m_counts.records;
    RecordOutcome outcome;
    outcome.lineNumber = line.lineNumber;
    outcome.lineText = line.text;
    outcome.record = &record;
    switch (result.outcome) {
    case RecordResult::Outcome::Stored:
        outcome.kind = RecordOutcome::Kind::Stored;
        break;
    case RecordResult::Outcome::Repeat:
        ++m_counts.repeats;
        outcome.kind = RecordOutcome::Kind::Repeat;
        break;
    case RecordResult::Outcome::Refused:
        ++m_counts.refused;
        outcome.kind = RecordOutcome::Kind::Refused;
        outcome.reason = std::move(result.reason);
        break;
    }
    m_observer.recordOutcome(outcome);
}

void RecordQueue::reset()
{
    m_records.clear();
    m_lines.clear();
    m_counts = {};
}

}  // namespace att
