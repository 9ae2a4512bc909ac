#pragma once

#include "import/importobserver.h"
#include "store/attendancerecord.h"

#include <QString>

#include <string>

namespace att {

// The words both programs use for what a run did: the lines of the message
// list, which logimport prints exactly as the window shows them, the summary,
// and the connection failure's text. The run itself words none of its
// outcomes; each program shows them with these.

// The message shown when a database file cannot be opened.
inline constexpr char kConnectionFailedText[] =
    "Database connection failed , please copy to the directory of attendance program , and then run this software !";

// The first line of a connection failure, `error` as the store gave it: for
// a database server, that the server could not be reached and why
// ("Cannot connect to the PostgreSQL server HOST:PORT: REASON"); otherwise
// kConnectionFailedText, whose advice is about a file beside the program.
QString connectionFailedText(const QString& connectionString, const QString& error);

// "Records number:N ; Success:M"
QString summaryText(int recordCount, int successCount);

// "Userid:..., Checktime:yy-MM-dd HH:mm:ss, Checktype:..., Sensorid:..., WorkType:..., AttFlag:..."
QString describeRecord(const AttendanceRecord& record);

// The message line of a record's outcome: "Repeat Record, " and the record
// for a repeat; for a refused record the record, after "Error Checktype, "
// when its check type is above 15. Empty for a stored or cut-off record,
// which has no line.
QString outcomeMessage(const RecordOutcome& outcome);
// The same line as UTF-8, appended to `out`: for a program that prints a
// line per record.
void appendOutcomeMessage(std::string& out, const RecordOutcome& outcome);

}  // namespace att
