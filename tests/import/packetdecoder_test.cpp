/*
 * Checks the way from the bytes of a packet to a decoded record and on to the message text shown
 * for it. The decoding tests build packets byte by byte with packetWithRecord() and compare what
 * decodeRecord() and the header functions read from them. Others cover the check type forced by a
 * device status and the test for records that a short line cuts off. The last tests start from
 * filled-in AttendanceRecord values, so they depend on the time conversion but not on the decoder.
 */
#include "store/attendancestore.h"
#include "import/checktime.h"
#include "import/outcometext.h"
#include "import/packetdecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace att {
namespace {

// A packet of device 12345 holding one record of 14 bytes.
PacketBuffer packetWithRecord(std::initializer_list<int> record, int packetCode = 0xC0)
{
    PacketBuffer buffer{};
    // Bytes 1 to 4 hold the device id, high byte first (0x3039 = 12345), byte 5 the packet code
    // and byte 9 the record count. The record follows at byte 10 and ends before byte 24; the rest
    // of the buffer stays zero.
    const int header[] = {0xA5, 0x00, 0x00, 0x30, 0x39, packetCode, 0, 0, 0, 1};
    int i = 0;
    for (int byte : header)
        buffer[static_cast<size_t>(i++)] = static_cast<std::uint8_t>(byte);
    for (int byte : record)
        buffer[static_cast<size_t>(i++)] = static_cast<std::uint8_t>(byte);
    return buffer;
}

// The fields after `imported` matter only when it is true, so a case for a skipped record leaves
// them at their defaults.
struct RecordCase {
    const char* name;
    PacketBuffer packet;
    bool imported;
    std::int64_t userId = 0;
    std::int32_t seconds = 0;
    int checkType = 0;
    bool openDoor = false;
    int workType = 0;
    int attFlag = 0;
};

TEST(DecodeRecord, ReadsEveryField)
{
    // Record bytes 0 to 4 are the user id, 5 to 8 the signed seconds, 9 the flag, 10 the check
    // type with the door bit on top, and 11 to 13 the work type. So 0x81 gives check type 1 with
    // the door open, while 0x7F gives 127 with it closed. A first byte of 0xFF leaves the id to
    // the low bytes and sets flag 128, whatever the flag byte says: 7 in the second case is
    // ignored.
    const RecordCase cases[] = {
        {"worked example", packetWithRecord({0, 0, 0, 0x30, 0x39, 0x0C, 0x3B, 0x8E, 0x20, 0, 1, 0, 0, 2}), true,
         12345, 0x0C3B8E20, 1, false, 2, 0},
        {"short user id takes flag 128", packetWithRecord({0xFF, 0, 0, 0x30, 0x39, 0, 0, 0, 5, 7, 0, 0, 0, 0}), true,
         12345, 5, 0, false, 0, 128},
        {"user id 4294967295 is skipped", packetWithRecord({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 5, 0, 0, 0, 0, 0}),
         false},
        {"user id 0 is skipped", packetWithRecord({0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0}), false},
        {"short user id in a DF packet is skipped",
         packetWithRecord({0xFF, 0, 0, 0x30, 0x39, 0, 0, 0, 5, 0, 0, 0, 0, 0}, 0xDF), false},
        {"long user id in a DF packet is read", packetWithRecord({0, 0, 0, 0x30, 0x39, 0, 0, 0, 5, 3, 0, 0, 0, 0}, 0xDF),
         true, 12345, 5, 0, false, 0, 3},
        {"door-open bit", packetWithRecord({0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0x81, 0, 0, 0}), true, 9, 0, 1, true, 0, 0},
        {"40-bit user id", packetWithRecord({0x12, 0x34, 0x56, 0x78, 0x9A, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}),
         true, 0x123456789ALL, 0, 127, false, 0xFFFFFF, 0},
        {"marked user id takes flag 128", packetWithRecord({0xE8, 0xD4, 0xA5, 0x10, 0x00, 0, 0, 0, 0, 9, 0, 0, 0, 0}),
         true, 1000000000000LL, 0, 0, false, 0, 128},
        {"negative time stamp", packetWithRecord({0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}), true, 1, -1,
         0, false, 0, 0},
    };
    for (const RecordCase& c : cases) {
        const std::optional<DecodedRecord> record = decodeRecord(c.packet, 0);
        // Must stop the test on a mismatch: the checks below dereference the record whenever one
        // was decoded.
        ASSERT_EQ(record.has_value(), c.imported) << c.name;
        if (!record)
            continue;
        EXPECT_EQ(record->userId, c.userId) << c.name;
        EXPECT_EQ(record->checkTime, checkTimeFromSeconds(c.seconds)) << c.name;
        EXPECT_EQ(record->checkType, c.checkType) << c.name;
        EXPECT_EQ(record->openDoor, c.openDoor) << c.name;
        EXPECT_EQ(record->workType, c.workType) << c.name;
        EXPECT_EQ(record->attFlag, c.attFlag) << c.name;
    }
}

TEST(DecodeRecord, HeaderFields)
{
    // 0xFFFFFFFE reads as 4294967294, so the device id is unsigned. The count comes back as it
    // stands, even at 26, which is more than a packet can hold; decodeRecord() is what refuses
    // index 25, the first one past the end.
    PacketBuffer buffer{};
    buffer[1] = 0xFF;
    buffer[2] = 0xFF;
    buffer[3] = 0xFF;
    buffer[4] = 0xFE;
    buffer[9] = 26;
    EXPECT_EQ(packetDeviceId(buffer), 4294967294u);
    EXPECT_EQ(packetRecordCount(buffer), 26);
    EXPECT_FALSE(decodeRecord(buffer, 25).has_value()) << "only 25 records fit a packet";
}

TEST(ApplyDeviceStatus, ForcesCheckTypeForStatusOneAndTwo)
{
    // Status 1 turns check type 5 into 0 and status 2 turns it into 1. With 0, 3 or -1 the check
    // type passes through unchanged.
    const struct {
        int checkType, recStatus, expected;
    } cases[] = {{5, 0, 5}, {5, 1, 0}, {5, 2, 1}, {5, 3, 5}, {20, -1, 20}, {0, 2, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(applyDeviceStatus(c.checkType, c.recStatus), c.expected)
            << "check type " << c.checkType << ", status " << c.recStatus;
}

TEST(IsRecordCutOff, ARecordTheLineDoesNotHoldWhole)
{
    // Record i ends at byte 10 + 14 * (i + 1). Record 0 therefore needs 24 bytes on the line and
    // record 1 needs 38, so 30 bytes cut the second one. A negative index counts as not cut off.
    const struct {
        const char* name;
        int index;
        std::size_t bytesOnLine;
        bool cutOff;
    } cases[] = {
        {"line ends exactly after the record", 0, 24, false},
        {"line ends one byte short", 0, 23, true},
        {"line holds only the record's first byte", 0, 11, true},
        {"line ends where the record would begin", 0, 10, true},
        {"record wholly past the line", 1, 24, true},
        {"line ends in the header", 0, 6, true},
        {"second record cut", 1, 30, true},
        {"line fills the whole buffer", 24, kPacketBufferSize, false},
        {"no such record", -1, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isRecordCutOff(c.index, c.bytesOnLine), c.cutOff) << c.name;
}

// A packet decoded from just the bytes its line supplied reads as the
// zero-filled buffer of the same bytes: a byte past them reads as zero.
TEST(PacketBytes, BytesPastTheLineReadAsZero)
{
    const PacketBuffer full = packetWithRecord({0, 0, 0, 0x30, 0x39, 0x0C, 0x3B, 0x8E, 0x20, 0, 0x81, 0, 0, 2});
    // The lengths stop at different places: 3 inside the device id, 7 later in the header, 10
    // right before the record, 17 in the middle of its seconds and 23 one byte short of its end.
    // Up to 10 bytes the user id reads as zero and both sides must give no record.
    for (const std::size_t supplied : {0, 3, 7, 10, 17, 23, 24}) {
        SCOPED_TRACE(supplied);
        PacketBuffer padded{};
        std::copy_n(full.begin(), supplied, padded.begin());
        const std::vector<std::uint8_t> bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(supplied));
        EXPECT_EQ(packetDeviceId(bytes), packetDeviceId(padded));
        EXPECT_EQ(packetRecordCount(bytes), packetRecordCount(padded));
        const std::optional<DecodedRecord> fromBytes = decodeRecord(bytes, 0);
        const std::optional<DecodedRecord> fromBuffer = decodeRecord(padded, 0);
        ASSERT_EQ(fromBytes.has_value(), fromBuffer.has_value());
        if (fromBytes) {
            EXPECT_EQ(fromBytes->userId, fromBuffer->userId);
            EXPECT_EQ(fromBytes->checkTime, fromBuffer->checkTime);
            EXPECT_EQ(fromBytes->checkType, fromBuffer->checkType);
            EXPECT_EQ(fromBytes->openDoor, fromBuffer->openDoor);
            EXPECT_EQ(fromBytes->workType, fromBuffer->workType);
            EXPECT_EQ(fromBytes->attFlag, fromBuffer->attFlag);
        }
    }
    // The loop only compares two results and would also pass if both were empty, so this pins down
    // a real value for the whole record.
    EXPECT_EQ(decodeRecord(std::vector<std::uint8_t>(full.begin(), full.begin() + 24), 0)->userId, 12345);
}

TEST(DescribeRecord, UsesTheMessageListForm)
{
    // Work type and flag are left unset and must show as 0 in the text.
    AttendanceRecord record;
    record.userId = 12345;
    record.checkTime = checkTimeFromSeconds(421144200);  // 2013-05-07 08:30:00
    record.checkType = 1;
    record.sensorId = QStringLiteral("3");
    EXPECT_EQ(describeRecord(record).toStdString(),
              "Userid:12345, Checktime:13-05-07 08:30:00, Checktype:1, Sensorid:3, WorkType:0, AttFlag:0");
}

// The message lines of outcomes, with numbers at their limits and sensor ids
// that look like a pattern's placeholders or are not Latin-1, and with check
// times on both sides of a day's end.
TEST(OutcomeMessage, WordsEveryFieldAsItStands)
{
    const auto record = [](qint64 user, std::int64_t seconds, int type, const QString& sensor, int work, int flag) {
        AttendanceRecord r;
        r.userId = user;
        r.checkTime = checkTimeFromSeconds(seconds);
        r.checkType = type;
        r.sensorId = sensor;
        r.workType = work;
        r.attFlag = flag;
        return r;
    };
    // A Refused record gets the "Error Checktype" prefix with type 16 but none with type 5, and a
    // Stored one gives an empty message. The id 1099511627775 is 2^40 - 1, the largest that five
    // bytes hold. The first two times are one second apart, which must move the date from 05-07 to
    // 05-08. The lowest int is written as a subtraction because 2147483648 does not fit an int.
    const struct {
        RecordOutcome::Kind kind;
        AttendanceRecord record;
        const char* message;
    } cases[] = {
        {RecordOutcome::Kind::Repeat, record(1099511627775, 421199999, 0, QStringLiteral("%1 %2"), -7, 1),
         "Repeat Record, Userid:1099511627775, Checktime:13-05-07 23:59:59, Checktype:0, Sensorid:%1 %2, "
         "WorkType:-7, AttFlag:1"},
        {RecordOutcome::Kind::Repeat, record(-1, 421200000, 15, QString(), 2147483647, -2147483647 - 1),
         "Repeat Record, Userid:-1, Checktime:13-05-08 00:00:00, Checktype:15, Sensorid:, WorkType:2147483647, "
         "AttFlag:-2147483648"},
        {RecordOutcome::Kind::Refused, record(7, 421144200, 16, QStringLiteral("Türe \u6771"), 0, 0),
         "Error Checktype, Userid:7, Checktime:13-05-07 08:30:00, Checktype:16, Sensorid:Türe \u6771, WorkType:0, "
         "AttFlag:0"},
        {RecordOutcome::Kind::Refused, record(7, 421144200, 5, QStringLiteral("3"), 0, 0),
         "Userid:7, Checktime:13-05-07 08:30:00, Checktype:5, Sensorid:3, WorkType:0, AttFlag:0"},
        {RecordOutcome::Kind::Stored, record(7, 421144200, 5, QStringLiteral("3"), 0, 0), ""},
    };
    for (const auto& c : cases) {
        RecordOutcome outcome;
        outcome.kind = c.kind;
        // The outcome only points at the record, which stays alive in the table of cases.
        outcome.record = &c.record;
        EXPECT_EQ(outcomeMessage(outcome).toStdString(), c.message);
    }
}

}  // namespace
}  // namespace att
