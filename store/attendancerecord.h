#pragma once

#include <QString>

namespace att {

// One attendance record as it goes into Checkinout.
struct AttendanceRecord {
    qint64 userId = 0;
    double checkTime = 0;  // day-count time
    int checkType = 0;
    QString sensorId;
    int workType = 0;
    int attFlag = 0;
    bool openDoor = false;
};

}  // namespace att
