/*
 * Decodes the bytes of one packet line into its device id, record count and records. Reads go
 * through byteAt, where bytes past the end count as zero, so a short line needs no bounds checks
 * but looks like zero data; isRecordCutOff tells the two apart and is asked before decodeRecord.
 * Nothing is kept between calls.
 */
#include "import/packetdecoder.h"

#include "import/checktime.h"

namespace att {

namespace {

constexpr int kRecordOffset = 10;
constexpr int kRecordSize = 14;
constexpr std::uint8_t kShortUserIdMarker = 0xFF;
constexpr int kMarkedAttFlag = 128;
constexpr std::int64_t kMarkedUserId = 1000000000000;  // 0xE8D4A51000

std::uint8_t byteAt(PacketBytes packet, std::size_t offset)
{
    return offset < packet.size() ? packet[offset] : 0;
}

// The `count` bytes from `offset` on as one number.
std::uint64_t bigEndian(PacketBytes packet, std::size_t offset, int count)
{
    std::uint64_t value = 0;
    // Earlier bytes weigh more: 01 02 gives 1 * 256 + 2 = 258.
    for (int i = 0; i < count; ++i)
        value = (value << 8) | byteAt(packet, offset + static_cast<std::size_t>(i));
    return value;
}

}  // namespace

std::uint32_t packetDeviceId(PacketBytes packet)
{
    return static_cast<std::uint32_t>(bigEndian(packet, 1, 4));
}

int packetRecordCount(PacketBytes packet)
{
    return byteAt(packet, 9);
}

std::optional<DecodedRecord> decodeRecord(PacketBytes packet, int index)
{
    if (index < 0 || index >= kMaxRecordsPerPacket)
        return std::nullopt;
    const auto r = static_cast<std::size_t>(kRecordOffset + kRecordSize * index);
    const std::uint8_t first = byteAt(packet, r);
    if (first == kShortUserIdMarker && byteAt(packet, 5) == kSkipMarkedPacketCode)
        return std::nullopt;

    DecodedRecord record;
    // The marker takes the place of the id's top byte, leaving four id bytes; the record's own
    // flag byte at r + 9 is then ignored.
    if (first == kShortUserIdMarker) {
        record.userId = static_cast<std::int64_t>(bigEndian(packet, r + 1, 4));
        record.attFlag = kMarkedAttFlag;
    } else {
        record.userId = static_cast<std::int64_t>(bigEndian(packet, r, 5));
        record.attFlag = byteAt(packet, r + 9);
    }
    const auto seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(bigEndian(packet, r + 5, 4)));
    record.checkTime = checkTimeFromSeconds(seconds);
    const std::uint8_t check = byteAt(packet, r + 10);
    // A check byte of 0x81 gives an open door and check type 1.
    record.openDoor = check >= 128;
    record.checkType = check & 0x7F;
    record.workType = static_cast<int>(bigEndian(packet, r + 11, 3));

    // Compared by value, so a five-byte id 00 FF FF FF FF is dropped as well.
    if (record.userId == 0 || record.userId == 0xFFFFFFFF)
        return std::nullopt;
    if (record.userId == kMarkedUserId)
        record.attFlag = kMarkedAttFlag;
    return record;
}

int applyDeviceStatus(int checkType, int recStatus)
{
    if (recStatus == 1)
        return 0;
    if (recStatus == 2)
        return 1;
    return checkType;
}

bool isRecordCutOff(int index, std::size_t bytesOnLine)
{
    if (index < 0)
        return false;
    const auto begin = static_cast<std::size_t>(kRecordOffset + kRecordSize * index);
    // Record 0 needs 24 bytes: a line of 23 cuts it off, one of 24 does not.
    return bytesOnLine < begin + kRecordSize;
}

}  // namespace att
