#include "import/packetdecoder.h"

#include "import/checktime.h"

namespace att {

namespace {

constexpr int kRecordOffset = 10;
constexpr int kRecordSize = 14;
constexpr std::uint8_t kShortUserIdMarker = 0xFF;
constexpr int kMarkedAttFlag = 128;
constexpr std::int64_t kMarkedUserId = 1000000000000;  // 0xE8D4A51000

std::uint64_t bigEndian(const std::uint8_t* bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

std::uint32_t packetDeviceId(const PacketBuffer& buffer)
{
    return static_cast<std::uint32_t>(bigEndian(&buffer[1], 4));
}

int packetRecordCount(const PacketBuffer& buffer)
{
    return buffer[9];
}

std::optional<DecodedRecord> decodeRecord(const PacketBuffer& buffer, int index)
{
    // 25 records end at byte 359, well inside the buffer.
    if (index < 0 || index >= kMaxRecordsPerPacket)
        return std::nullopt;
    const std::uint8_t* r = &buffer[static_cast<std::size_t>(kRecordOffset + kRecordSize * index)];
    if (r[0] == kShortUserIdMarker && buffer[5] == kSkipMarkedPacketCode)
        return std::nullopt;

    DecodedRecord record;
    if (r[0] == kShortUserIdMarker) {
        record.userId = static_cast<std::int64_t>(bigEndian(r + 1, 4));
        record.attFlag = kMarkedAttFlag;
    } else {
        record.userId = static_cast<std::int64_t>(bigEndian(r, 5));
        record.attFlag = r[9];
    }
    const auto seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(bigEndian(r + 5, 4)));
    record.checkTime = checkTimeFromSeconds(seconds);
    record.openDoor = r[10] >= 128;
    record.checkType = r[10] & 0x7F;
    record.workType = static_cast<int>(bigEndian(r + 11, 3));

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
    return bytesOnLine < begin + kRecordSize;
}

}  // namespace att
