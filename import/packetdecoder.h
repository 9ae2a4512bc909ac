#pragma once

#include "import/packetbuffer.h"

#include <cstdint>
#include <optional>
#include <span>

namespace att {

// Packet layout (big-endian): byte 1..4 device id, byte 5 packet code, byte 9
// record count N, then N records of 14 bytes from byte 10.
//
// A packet is read from the bytes its line supplied (a PacketBuffer, or just
// those bytes): a byte past them reads as zero.
using PacketBytes = std::span<const std::uint8_t>;

inline constexpr int kMaxRecordsPerPacket = 25;
inline constexpr std::uint8_t kSkipMarkedPacketCode = 0xDF;

// One record as the terminal sent it, before the device's status is applied.
struct DecodedRecord {
    std::int64_t userId = 0;
    double checkTime = 0;  // day-count time
    int checkType = 0;     // bits 0..6 of the check byte
    bool openDoor = false; // bit 7 of the check byte
    int workType = 0;
    int attFlag = 0;
};

std::uint32_t packetDeviceId(PacketBytes packet);
int packetRecordCount(PacketBytes packet);

// Record `index` of the packet, or nothing for a record that is not imported:
// one that the packet marks as skipped, or whose user id is 0 or 0xFFFFFFFF.
std::optional<DecodedRecord> decodeRecord(PacketBytes packet, int index);

// A device's RecStatus forces the check type: 1 gives 0, 2 gives 1.
int applyDeviceStatus(int checkType, int recStatus);

// Whether the line ends before the 14 bytes of record `index` do, inside the
// record or before it begins: such a record of the packet's count is not read.
// Ask only for records below the packet's record count.
bool isRecordCutOff(int index, std::size_t bytesOnLine);

}  // namespace att
