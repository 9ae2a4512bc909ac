// A log's text, read line by line as the import reads it, each line parsed
// into a log entry and its packet decoded as the run decodes it. Checks that
// nothing crashes and what the reading and decoding promise.
#include "import/logfeed.h"
#include "import/logline.h"
#include "import/logreader.h"
#include "import/packetdecoder.h"

#include <QBuffer>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

constexpr std::size_t kRecordOffset = 10;
constexpr std::size_t kRecordSize = 14;

// The records the import reads from a packet line: index and value.
std::vector<std::pair<int, att::DecodedRecord>> recordsRead(std::string_view line)
{
    att::PacketBuffer packet;
    std::size_t byteCount = 0;
    std::vector<std::pair<int, att::DecodedRecord>> records;
    if (att::ParseLogLine(line, packet, &byteCount) != att::LineKind::Packet)
        return records;
    const int count = att::packetRecordCount(packet);
    for (int i = 0; i < count && count <= att::kMaxRecordsPerPacket; ++i) {
        if (att::isRecordCutOff(i, byteCount))
            continue;
        if (const auto record = att::decodeRecord(packet, i))
            records.emplace_back(i, *record);
    }
    return records;
}

bool sameRecords(const std::vector<std::pair<int, att::DecodedRecord>>& a,
                 const std::vector<std::pair<int, att::DecodedRecord>>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && x.second.userId == y.second.userId &&
               x.second.checkTime == y.second.checkTime && x.second.checkType == y.second.checkType &&
               x.second.openDoor == y.second.openDoor && x.second.workType == y.second.workType &&
               x.second.attFlag == y.second.attFlag;
    });
}

// A line cut while it was written may end in half a byte: whatever that digit
// is, the records read are those of the line without it. A record is never
// read with a value only half there ("9F" written as "9").
void checkHalfByteAtTheEnd(std::string_view line)
{
    const std::string_view trimmed = att::trimLine(line);
    if (trimmed.size() < 2 || trimmed[trimmed.size() - 2] != ' ')
        return;
    const std::string_view withoutHalfByte = trimmed.substr(0, trimmed.size() - 2);
    if (!att::isPacketLine(withoutHalfByte))
        return;
    att::PacketBuffer packet;
    if (att::ParseLogLine(trimmed, packet) != att::LineKind::Packet)
        return;
    check(sameRecords(recordsRead(trimmed), recordsRead(withoutHalfByte)));
}

void checkPacket(const att::LogEntry& entry)
{
    checkHalfByteAtTheEnd(entry.text);
    check(entry.bytes.size() <= att::kPacketBufferSize);
    check(att::malformedLineReason(entry.text).empty());
    att::PacketBuffer packet{};
    std::copy(entry.bytes.begin(), entry.bytes.end(), packet.begin());
    const int count = att::packetRecordCount(packet);
    if (count > att::kMaxRecordsPerPacket)
        return;  // the run skips the packet
    for (int i = 0; i < count; ++i) {
        const std::size_t end = kRecordOffset + kRecordSize * static_cast<std::size_t>(i + 1);
        // A record is read only when the line supplied every byte of it.
        check(att::isRecordCutOff(i, entry.bytes.size()) == (entry.bytes.size() < end));
        if (att::isRecordCutOff(i, entry.bytes.size()))
            continue;
        const std::optional<att::DecodedRecord> record = att::decodeRecord(packet, i);
        if (!record)
            continue;
        check(record->userId != 0 && record->userId != 0xFFFFFFFF);
        check(record->userId > 0 && record->userId < (std::int64_t{1} << 40));
        check(record->checkType >= 0 && record->checkType <= 0x7F);
        check(record->workType >= 0 && record->workType < (1 << 24));
        check(record->attFlag >= 0 && record->attFlag <= 0xFF);
        check(std::isfinite(record->checkTime));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer device(&text);
    device.open(QIODevice::ReadOnly);
    att::LogReader reader(device);
    std::vector<att::LogEntry> batch;
    std::string line;
    std::int64_t lastLine = 0;
    std::int64_t lastOffset = 0;
    for (;;) {
        const att::LogReader::Result result = reader.next(line);
        if (result == att::LogReader::Result::End)
            break;
        check(result == att::LogReader::Result::Line || result == att::LogReader::Result::TooLong);
        batch.clear();
        const att::LogEntry& entry = att::appendEntry(batch, reader, result, line);
        check(entry.lineNumber == lastLine + 1);
        check(entry.endOffset >= lastOffset && entry.endOffset <= static_cast<std::int64_t>(size));
        check(line.find('\n') == std::string::npos);
        lastLine = entry.lineNumber;
        lastOffset = entry.endOffset;
        switch (entry.kind) {
        case att::LogEntry::Kind::Packet: checkPacket(entry); break;
        case att::LogEntry::Kind::Malformed:
            // A bad token has a reason; a line too long to be read has none.
            check(result == att::LogReader::Result::TooLong || !att::malformedLineReason(entry.text).empty());
            break;
        case att::LogEntry::Kind::Noise:
        case att::LogEntry::Kind::Blank: check(entry.text.empty()); break;
        case att::LogEntry::Kind::Start:
        case att::LogEntry::Kind::Gap:
        case att::LogEntry::Kind::EndOfText: check(false); break;  // made by the resumed reading, never from a line
        }
    }
    return 0;
}
