#pragma once

#include "import/importobserver.h"
#include "import/packetdecoder.h"
#include "store/attendancerecord.h"
#include "store/recordstatements.h"
#include "store/storeerror.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace att {

class AttendanceStore;
struct DeviceRow;

// One log's records so far, by what became of them.
struct RecordCounts {
    int records = 0;            // reached the store: stored, repeated or refused
    std::int64_t repeats = 0;   // the database already held them
    std::int64_t refused = 0;   // the database refused them
    std::int64_t cutOff = 0;    // cut off by the end of their line: not read
};

// The records of packet lines on their way to the store. They are queued so
// that engines paying a round trip per statement get many at once; each one's
// outcome is told to the observer, in log order, when the store gives it.
// The store and the observer must outlive the queue.
class RecordQueue {
public:
    RecordQueue(AttendanceStore& store, ImportObserver& observer) : m_store(store), m_observer(observer) {}

    // Decodes the records of the packet that log line `lineNumber` supplied
    // and queues them; a record the line cuts off is told at once and not
    // queued. `lineText` must stay valid until the queue is flushed. With
    // `stopBetweenRecords` a stop request is honoured before each record:
    // false then, and the rest of the packet is not queued.
    bool addPacket(PacketBytes packet, std::int64_t lineNumber, std::string_view lineText, bool stopBetweenRecords);

    // Hands the queued records to the store and tells each one's outcome.
    // Records after a failure are neither counted nor told (the next run
    // takes them again); `failedLine` then receives the log line of the first
    // of them. The queue is empty afterwards.
    StoreError flush(std::int64_t* failedLine);

    // Drops what is queued and starts the counts again, for the next log.
    void reset();

    bool empty() const { return m_records.empty(); }
    std::size_t size() const { return m_records.size(); }
    const RecordCounts& counts() const { return m_counts; }

private:
    // A packet line with records in the queue; they end at `recordsEnd`.
    struct QueuedLine {
        std::int64_t lineNumber = 0;
        std::string_view text;
        std::size_t recordsEnd = 0;
    };

    // Queues one decoded record, as the device's status makes it.
    void queueRecord(const DecodedRecord& decoded, const DeviceRow* device, const QString& deviceIdText);
    void tell(RecordResult& result, const AttendanceRecord& record, const QueuedLine& line);

    AttendanceStore& m_store;
    ImportObserver& m_observer;
    // As the store takes them, in one piece; the lines they came from beside.
    std::vector<AttendanceRecord> m_records;
    std::vector<QueuedLine> m_lines;
    std::vector<RecordResult> m_results;
    RecordCounts m_counts;
};

}  // namespace att
