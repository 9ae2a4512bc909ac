#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>

// Log text for tests: the worked example and builders for packet lines of
// device 12345. Records are 14 bytes: a five-byte user id, a four-byte time
// stamp, a zero byte, the check byte and a three-byte work type.
namespace att::test {

// One packet line of device 12345 holding one record: user 12345, check type 1,
// work type 2, at 0x0C3B8E20 seconds (2006-07-04 08:13:20).
inline constexpr char kWorkedLine[] =
    "A5 00 00 30 39 C0 00 00 00 01 00 00 00 30 39 0C 3B 8E 20 00 01 00 00 02";

// The worked example as a log file of one line.
inline const QByteArray kWorkedLog = QByteArray(kWorkedLine) + '\n';

// How messages describe the worked example's record.
inline const QString kWorkedRecord =
    QStringLiteral("Userid:12345, Checktime:06-07-04 08:13:20, Checktype:1, Sensorid:12345, WorkType:2, AttFlag:0");

// A record of user `user` (two hex digits: the id's last byte) with check byte
// `check`, at the worked example's time unless `seconds` says otherwise.
inline QByteArray record(const QByteArray& user, const QByteArray& check = "01",
                         const QByteArray& seconds = "0C 3B 8E 20")
{
    return "00 00 00 00 " + user + ' ' + seconds + " 00 " + check + " 00 00 00";
}

// A record of user number `user` (below 2^24), check type 1, at the worked
// example's time.
inline QByteArray record(int user)
{
    const QByteArray id = QByteArray::number(user, 16).rightJustified(6, '0');
    return "00 00 " + id.mid(0, 2) + ' ' + id.mid(2, 2) + ' ' + id.mid(4, 2) + " 0C 3B 8E 20 00 01 00 00 00";
}

// The hex text of one packet line, line end included, holding `records`.
inline QByteArray packetLine(const QList<QByteArray>& records, const QByteArray& device = "00 00 30 39")
{
    QByteArray line = "A5 " + device + " C0 00 00 00 " + QByteArray::number(records.size(), 16).rightJustified(2, '0');
    for (const QByteArray& record : records)
        line += ' ' + record;
    return line + '\n';
}

// A log of `records` records of the distinct users firstUser, firstUser + 1, ...,
// `perLine` to a packet line (at most 25, the most a packet may hold).
inline QByteArray manyRecordsLog(int records, int perLine = 25, int firstUser = 1)
{
    QByteArray log;
    const int end = firstUser + records;
    for (int first = firstUser; first < end; first += perLine) {
        QList<QByteArray> line;
        for (int user = first; user < std::min(first + perLine, end); ++user)
            line << record(user);
        log += packetLine(line);
    }
    return log;
}

}  // namespace att::test
