// sqlite_reference: the import's per-record work written straight on the SQLite
// C API, as the yardstick that logimport is measured against (run-bench.sh).
//
// It does what an import into an SQLite database does, with the same statements
// and the same commit cadence: seed Status, take a snapshot of FingerClient,
// read the log line by line, decode every packet line, look the device up once
// per packet, run the repeat check and the insert for each record, and commit
// every kBatchRecords records or kBatchIntervalMs, whichever comes first, with
// the lock released between batches and left free for a while after each
// second of writing. It prints the same message lines and summary on standard
// output and the same report on standard error; where logimport names itself
// on standard error, this program does.
//
// Line parsing, record decoding and the calendar split of a check time come
// from the importer's own functions (att_import, att_store), so the two programs
// decode bit for bit alike and what the comparison shows is the cost of the
// database access, the strings and the output around them.

#include "import/logline.h"
#include "import/packetdecoder.h"
#include "store/attendancestore.h"
#include "store/daytime.h"
#include "store/sqliteengine.h"

#include "bench/sqlite_reference_schema.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace att {

namespace {

// These limits are read from AttendanceStore instead of being written out as numbers, so a change
// to the importer's cadence reaches this program at the next build.
constexpr int kBatchRecords = AttendanceStore::kBatchRecords;
constexpr int kBatchIntervalMs = AttendanceStore::kBatchIntervalMs;
// How long SQLite keeps retrying on a locked database before a call gives up with SQLITE_BUSY.
// That code is not one refusesRecordOnly() accepts, so a lock held longer than this ends the run.
constexpr int kBusyTimeoutMs = 10000;
// After this long of batches following each other the lock is left free for
// kYieldPauseMs, so that a waiting writer gets in: the importer's own figures.
constexpr int kMaxHoldStreakMs = SqliteEngine::kMaxHoldStreakMs;
constexpr int kYieldPauseMs = SqliteEngine::kYieldPauseMs;
// Compared with the line after its line end, CRs and anything from a Ctrl-Z on are gone. A line of
// exactly 16777216 bytes still passes; one byte more makes it TooLong, which the import counts as
// malformed.
constexpr std::size_t kMaxLineLength = 16 * 1024 * 1024;

constexpr int kExitCompleted = 0;
constexpr int kExitConnectionFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRunFailed = 3;
constexpr int kExitRecordsRefused = 4;

constexpr char kUsage[] = R"(Usage: sqlite_reference [options] DATABASE [LOGFILE]

Imports LOGFILE into the SQLite attendance database DATABASE the way logimport
does, on the SQLite C API; for measuring logimport against (bench/run-bench.sh).

  --create-schema   create the attendance tables in a new, empty DATABASE first
  --index ORDER     make ORDER the only index of Checkinout before importing
                    (dropping its other indexes): userid-checktime or
                    checktime-userid; with --create-schema it replaces the
                    schema's own index
  --unique          with --index: a unique index
  --one-statement   repeat check and insert as one statement per record
                    (insert ... where not exists), for comparison
  --no-yield        never pause to leave the lock to other writers
  -h, --help        show this help

Without LOGFILE only the schema and index options are carried out.

Exit codes as logimport's: 0 completed, 1 the database could not be opened,
2 usage error, 3 the run failed, 4 completed but records were refused.
)";

const char kSelectStatus[] = "Select * from Status where Statusid=?";
const char kInsertStatus[] = "Insert into Status(Statusid,StatusChar,StatusText) values(?,?,?)";
const char kSelectDevices[] = "Select Clientid,ClientName,RecStatus,Clientnumber from FingerClient";
const char kSelectDuplicate[] = "select 1 from checkinout where userid=? and checktime=?";
// The parameters stand in the same order as in kInsertIfNew, so importPacket() binds 1 to 7 with
// the same code whichever of the two statements was prepared.
const char kInsertRecord[] =
    "Insert into Checkinout(Userid,Checktime,Checktype,Sensorid,WorkType,AttFlag,OpenDoorFlag) "
    "values(?,?,?,?,?,?,?)";
// The repeat check and the insert in one statement: no row changed means a
// repeat, an error means a refused record.
const char kInsertIfNew[] =
    "Insert into Checkinout(Userid,Checktime,Checktype,Sensorid,WorkType,AttFlag,OpenDoorFlag) "
    "select ?1,?2,?3,?4,?5,?6,?7 where not exists "
    "(select 1 from checkinout where userid=?1 and checktime=?2)";

// ReferenceImport keeps a reference to this object, so it must outlive the import.
struct Options {
    std::string database;
    // Empty when no log was named; run() then stops after the schema and index work.
    std::string logPath;
    bool createSchema = false;
    std::string index;  // empty: leave the indexes as they are
    bool unique = false;
    bool oneStatement = false;
    bool yield = true;
};

// What the import needs of a FingerClient row: the text stored as Sensorid and the status handed
// to applyDeviceStatus(). A NULL Clientnumber leaves the text empty, and a NULL RecStatus counts
// as 0.
struct Device {
    std::string clientNumber;
    int recStatus = 0;
};

// In a run that completes, recordCount equals successCount + repeatCount + refusedCount. Records
// cut off by the line end or not decoded are outside that sum, and blank lines count in linesRead
// alone.
struct Report {
    std::int64_t linesRead = 0;
    std::int64_t packetLines = 0;
    std::int64_t malformedLines = 0;
    int recordCount = 0;
    int successCount = 0;  // committed
    int repeatCount = 0;
    int refusedCount = 0;
    int cutOffRecords = 0;
};

// Owns one prepared statement. Copying is ruled out because two owners would finalize the same
// handle, and a Statement has to be gone before its connection is closed, since sqlite3_close
// refuses while statements remain.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(m_statement); }

    // May be called again on the same object: the old statement is finalized first, which does
    // nothing for a null pointer. After a failure get() returns null.
    bool prepare(sqlite3* db, const char* sql)
    {
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
        return sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) == SQLITE_OK;
    }
    sqlite3_stmt* get() const { return m_statement; }

private:
    sqlite3_stmt* m_statement = nullptr;
};

// SQLite keeps only the message of the latest failed call on the connection, so callers take this
// copy before they issue another command such as ROLLBACK.
std::string databaseError(sqlite3* db)
{
    return sqlite3_errmsg(db);
}

// Runs one or more statements separated by semicolons and stops at the first that fails. On
// success *error is left as it was.
bool execute(sqlite3* db, const char* sql, std::string* error)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    *error = message ? message : databaseError(db);
    // The message was allocated by SQLite and has to go back through its own sqlite3_free, which
    // accepts null.
    sqlite3_free(message);
    return false;
}

// Reads a log the way the importer does: lines end at LF or CR LF, a CR
// elsewhere is dropped, a Ctrl-Z ends the text (the characters before it on its
// line still make a line).
class LineReader {
public:
    // Line and TooLong both set the caller's view; End and Error leave it untouched.
    enum class Result { Line, TooLong, End, Error };

    // The file is borrowed: the caller opens and closes it, while the line buffer belongs to the
    // reader.
    explicit LineReader(std::FILE* file) : m_file(file) {}
    ~LineReader() { std::free(m_buffer); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The view handed out points into m_buffer, which the next call overwrites and may move, so it
    // is good only until then.
    Result next(std::string_view* line)
    {
        if (m_endOfText)
            return Result::End;
        // getline grows the buffer as needed and returns a negative length both at the end of the
        // file and on a read error; ferror tells the two apart.
        const ssize_t length = getline(&m_buffer, &m_capacity, m_file);
        if (length < 0)
            return std::ferror(m_file) ? Result::Error : Result::End;
        ++m_lineNumber;
        std::size_t end = static_cast<std::size_t>(length);
        // The last line of a file may lack its LF, hence the test before shortening.
        if (end > 0 && m_buffer[end - 1] == '\n')
            --end;
        // For "AB", Ctrl-Z, "CD" the line becomes "AB", and the flag makes the next call return
        // End although more bytes may follow in the file.
        if (const void* ctrlZ = std::memchr(m_buffer, '\x1a', end)) {
            end = static_cast<std::size_t>(static_cast<const char*>(ctrlZ) - m_buffer);
            m_endOfText = true;
        }
        // Dropping every CR covers both the CR of CR LF and a stray one.
        char* out = static_cast<char*>(std::memchr(m_buffer, '\r', end));
        if (out) {
            // Closes the gaps in place. The write position never passes the read position, so no
            // unread byte is overwritten: "A", CR, "B", CR shrinks from four characters to "AB".
            for (const char* in = out; in != m_buffer + end; ++in) {
                if (*in != '\r')
                    *out++ = *in;
            }
            end = static_cast<std::size_t>(out - m_buffer);
        }
        *line = std::string_view(m_buffer, end);
        return end > kMaxLineLength ? Result::TooLong : Result::Line;
    }

    std::int64_t lineNumber() const { return m_lineNumber; }

private:
    std::FILE* m_file;
    char* m_buffer = nullptr;
    std::size_t m_capacity = 0;
    std::int64_t m_lineNumber = 0;
    bool m_endOfText = false;
};

// A constraint, a value the column will not take: only the record is refused.
// Anything else (locked, read-only, I/O) ends the run.
bool refusesRecordOnly(int resultCode)
{
    // Extended result codes carry the primary code in their low byte: SQLITE_CONSTRAINT_UNIQUE is
    // 2067, and 2067 & 0xff gives 19, SQLITE_CONSTRAINT. Masking makes the test work with either
    // kind of code.
    const int primary = resultCode & 0xff;
    return primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG;
}

// The remainder of a negative number is negative in C++, so 100 is added and the remainder taken
// again: 2024 gives 24, and -5 gives 95.
int twoDigits(int value)
{
    return ((value % 100) + 100) % 100;
}

// "yyyy-MM-dd HH:mm:ss", the stored form of a check time.
std::string storageTime(double dayCount)
{
    // The repeat check compares this text with the stored column, so any change to the format
    // would make records already in the database look new.
    const CivilTime t = splitDayTime(dayCount);
    char text[48];
    // Years of up to four digits are padded, so that 987 becomes "0987" and the texts sort by
    // time; a year outside that range is written as it is.
    if (t.year >= 0 && t.year <= 9999)
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
    else
        std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
    return text;
}

// Carries out one import over a borrowed connection. The device snapshot and the statements are
// set up once by run() and then serve the whole log, while the batch fields tie ensureBatch(),
// commitIfDue() and commitPending() together.
class ReferenceImport {
public:
    ReferenceImport(sqlite3* db, const Options& options) : m_db(db), m_options(options) {}

    // Returns the exit code; a failure is reported on standard error.
    int run()
    {
        std::string error;
        // The setup comes before the log is opened, so a missing table or column ends the run
        // without a summary and before any record is touched.
        if (!seedStatusTable(&error) || !readDevices(&error))
            return fail(error, false);
        if (!prepareRecordStatements(&error))
            return fail("table Checkinout: " + error, false);

        // Binary mode passes the bytes through unchanged; CR and Ctrl-Z are dealt with by
        // LineReader.
        std::FILE* file = std::fopen(m_options.logPath.c_str(), "rb");
        if (!file)
            return fail("cannot open log file " + m_options.logPath + ": " + std::strerror(errno), false);
        LineReader reader(file);
        PacketBuffer buffer;
        std::size_t byteCount = 0;
        std::string_view line;
        bool failed = false;
        for (;;) {
            const LineReader::Result result = reader.next(&line);
            if (result == LineReader::Result::End)
                break;
            if (result == LineReader::Result::Error) {
                error = "cannot read log file " + m_options.logPath;
                failed = true;
                break;
            }
            ++m_report.linesRead;
            // A blank line counts as read but neither as a packet nor as malformed. A TooLong line
            // skips this test and is classed as malformed below without being parsed.
            if (result == LineReader::Result::Line && trimLine(line).empty())
                continue;
            const LineKind kind =
                result == LineReader::Result::TooLong ? LineKind::Malformed : ParseLogLine(line, buffer, &byteCount);
            if (kind == LineKind::Malformed) {
                ++m_report.malformedLines;
            } else if (kind == LineKind::Packet) {
                ++m_report.packetLines;
                // The commit check comes after a whole packet, so the records of one packet are
                // not split between two batches. A batch can therefore grow to kBatchRecords - 1 +
                // kMaxRecordsPerPacket records.
                if (!importPacket(buffer, byteCount, reader.lineNumber(), &error) || !commitIfDue(&error)) {
                    error = "stopped at log line " + std::to_string(reader.lineNumber()) + ": " + error;
                    failed = true;
                    break;
                }
            }
        }
        std::fclose(file);

        // The commit is attempted after a failure too, to keep the records of the open batch that
        // went in before it. Its own error goes into a separate string, so the message already set
        // by the loop is the one reported.
        std::string commitError;
        if (!commitPending(&commitError) && !failed) {
            error = commitError;
            failed = true;
        }
        return failed ? fail(error, true) : finish();
    }

private:
    // Standard output is flushed before the message is written, which keeps the two streams in
    // order when both go to the same place. The summary is left out for failures that come before
    // any line is read.
    int fail(const std::string& error, bool withSummary)
    {
        if (withSummary)
            printSummary();
        std::fflush(stdout);
        std::fprintf(stderr, "sqlite_reference: %s\n", error.c_str());
        return kExitRunFailed;
    }

    int finish()
    {
        printSummary();
        std::fflush(stdout);
        std::fprintf(stderr,
                     "Lines read: %" PRId64 "\nPacket lines: %" PRId64 "\nMalformed packet lines dropped: %" PRId64
                     "\nRecords repeated: %d\nRecords refused: %d\n",
                     m_report.linesRead, m_report.packetLines, m_report.malformedLines, m_report.repeatCount,
                     m_report.refusedCount);
        if (m_report.cutOffRecords > 0)
            std::fprintf(stderr, "Records cut off by the end of their line: %d\n", m_report.cutOffRecords);
        // Refused records change only the exit code; everything else in the log has been committed
        // by this point.
        return m_report.refusedCount > 0 ? kExitRecordsRefused : kExitCompleted;
    }

    // Success counts committed records only, so this has to run after the last commitPending().
    void printSummary() { std::printf("Records number:%d ; Success:%d\n", m_report.recordCount, m_report.successCount); }

    // Makes sure that Status has the rows 0 to 15. Each number is looked up first, and the first
    // one missing opens a transaction that then covers all the rows added.
    bool seedStatusTable(std::string* error)
    {
        Statement select;
        Statement insert;
        if (!select.prepare(m_db, kSelectStatus) || !insert.prepare(m_db, kInsertStatus)) {
            *error = "table Status: " + databaseError(m_db);
            return false;
        }
        // A database that holds every row is not written to at all.
        bool inTransaction = false;
        for (int n = 0; n <= 15; ++n) {
            sqlite3_bind_int(select.get(), 1, n);
            const int rc = sqlite3_step(select.get());
            // The reset ends the read and makes the statement ready for the next number; binding
            // to a statement still in progress would be refused.
            sqlite3_reset(select.get());
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                *error = "table Status: " + databaseError(m_db);
                return false;
            }
            if (rc == SQLITE_ROW)
                continue;
            if (!inTransaction) {
                if (!execute(m_db, "BEGIN IMMEDIATE", error)) {
                    *error = "table Status: " + *error;
                    return false;
                }
                inTransaction = true;
            }
            // Row 0 gets the text "In", row 1 "Out", and the others their own number, from "2" to
            // "15".
            const std::string text = n == 0 ? "In" : n == 1 ? "Out" : std::to_string(n);
            sqlite3_bind_int(insert.get(), 1, n);
            sqlite3_bind_int(insert.get(), 2, n);
            // The string lives for one pass of the loop, so SQLite is told to make its own copy.
            sqlite3_bind_text(insert.get(), 3, text.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(insert.get()) != SQLITE_DONE) {
                *error = "table Status: cannot add row " + std::to_string(n) + ": " + databaseError(m_db);
                // The error text has been taken by now, so the reset and the ROLLBACK can no
                // longer replace it.
                sqlite3_reset(insert.get());
                std::string ignored;
                execute(m_db, "ROLLBACK", &ignored);
                return false;
            }
            sqlite3_reset(insert.get());
        }
        if (inTransaction && !execute(m_db, "COMMIT", error)) {
            *error = "table Status: " + *error;
            return false;
        }
        return true;
    }

    // The device table as it is at the start of the run. A numeric Clientid
    // matches the device id as a number, a text one character for character;
    // the first matching row wins.
    bool readDevices(std::string* error)
    {
        Statement select;
        if (!select.prepare(m_db, kSelectDevices)) {
            *error = "table FingerClient: " + databaseError(m_db);
            return false;
        }
        int rc;
        // The last result code is kept for the test after the loop, which separates the normal end
        // of the rows from a read that broke off.
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            sqlite3_stmt* row = select.get();
            Device device;
            // The type is asked for before the text: a NULL column yields a null pointer, which
            // must not be assigned to a string.
            if (sqlite3_column_type(row, 3) != SQLITE_NULL)
                device.clientNumber = reinterpret_cast<const char*>(sqlite3_column_text(row, 3));
            device.recStatus = sqlite3_column_type(row, 2) == SQLITE_NULL ? 0 : sqlite3_column_int(row, 2);
            // The maps hold positions, not pointers, because the vector may move its elements
            // while it grows. A position also records the order of the rows, which lookupDevice()
            // relies on.
            const std::size_t index = m_devices.size();
            m_devices.push_back(std::move(device));
            switch (sqlite3_column_type(row, 0)) {
            case SQLITE_INTEGER:
            case SQLITE_FLOAT: {
                const double number = sqlite3_column_double(row, 0);
                // Only whole numbers that fit an unsigned 32-bit device id are entered: 12.0
                // becomes key 12, while 12.5, -1 and 4294967296 are left out. The range is tested
                // first because converting a double too large for the integer type is undefined.
                // emplace keeps an entry that is already there, so a later row with the same
                // number changes nothing.
                if (number >= 0 && number <= 4294967295.0 && number == static_cast<double>(static_cast<std::int64_t>(number)))
                    m_devicesByNumber.emplace(static_cast<std::int64_t>(number), index);
                break;
            }
            // A row without a Clientid stays in m_devices, but no lookup can reach it.
            case SQLITE_NULL:
                break;
            default:
                // The text is compared with the plain decimal form of the id, so a row "007" does
                // not match device 7, whose text is "7".
                m_devicesByText.emplace(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)), index);
                break;
            }
        }
        if (rc != SQLITE_DONE) {
            *error = "table FingerClient: " + databaseError(m_db);
            return false;
        }
        return true;
    }

    // Looks in both maps and takes the row that came first in the table. If "7" as text is row 2
    // and 7 as a number is row 5, device 7 gets row 2. The size of m_devices stands for not found,
    // and the pointer stays good because the vector no longer changes after readDevices().
    const Device* lookupDevice(std::uint32_t deviceId, const std::string& deviceIdText) const
    {
        std::size_t found = m_devices.size();
        if (auto it = m_devicesByNumber.find(deviceId); it != m_devicesByNumber.end())
            found = it->second;
        if (auto it = m_devicesByText.find(deviceIdText); it != m_devicesByText.end() && it->second < found)
            found = it->second;
        return found < m_devices.size() ? &m_devices[found] : nullptr;
    }

    // With --one-statement m_duplicate stays unprepared, and importPacket() must not touch it in
    // that mode.
    bool prepareRecordStatements(std::string* error)
    {
        const bool prepared = m_options.oneStatement
                                  ? m_insert.prepare(m_db, kInsertIfNew)
                                  : m_duplicate.prepare(m_db, kSelectDuplicate) && m_insert.prepare(m_db, kInsertRecord);
        if (!prepared)
            *error = databaseError(m_db);
        return prepared;
    }

    // Opens a transaction if none is open. It is called once a record has been decoded, so a log
    // without records takes no write lock for the import.
    bool ensureBatch(std::string* error)
    {
        if (m_inBatch)
            return true;
        using Clock = std::chrono::steady_clock;
        if (m_options.yield) {
            const Clock::time_point now = Clock::now();
            // A gap since the last release that was long enough by itself counts as the pause, and
            // the streak starts afresh.
            if (m_released && now - m_releasedAt >= std::chrono::milliseconds(kYieldPauseMs))
                m_holdStreakStart.reset();
            // The sleep is measured from the last release, so time already spent reading counts
            // towards it: with 30% of the pause gone, only the other 70% is slept. A streak still
            // set here implies an earlier release, so m_releasedAt holds a real time.
            if (m_holdStreakStart && now - *m_holdStreakStart >= std::chrono::milliseconds(kMaxHoldStreakMs)) {
                std::this_thread::sleep_until(m_releasedAt + std::chrono::milliseconds(kYieldPauseMs));
                m_holdStreakStart.reset();
            }
            // The clock is read again because the sleep above may have made the earlier reading
            // stale.
            if (!m_holdStreakStart)
                m_holdStreakStart = Clock::now();
            m_released = false;
        }
        // The write lock is taken up front: a transaction that reads first could
        // be refused when it later tries to write.
        if (!execute(m_db, "BEGIN IMMEDIATE", error))
            return false;
        m_inBatch = true;
        m_batchRecords = 0;
        // Taken after BEGIN has succeeded, so time spent waiting for the lock does not use up the
        // batch's interval.
        m_batchStart = std::chrono::steady_clock::now();
        return true;
    }

    // Runs after each imported packet line, so a batch that has reached its age stays open until
    // the next such line or the end of the log.
    bool commitIfDue(std::string* error)
    {
        if (!m_inBatch)
            return true;
        const auto age = std::chrono::steady_clock::now() - m_batchStart;
        if (m_batchRecords >= kBatchRecords || age >= std::chrono::milliseconds(kBatchIntervalMs))
            return commitPending(error);
        return true;
    }

    // Ends the open batch; without one it succeeds and does nothing. m_batchRecords keeps its
    // value for the count and the message here, and ensureBatch() sets it to zero for the next
    // batch.
    bool commitPending(std::string* error)
    {
        if (!m_inBatch)
            return true;
        m_inBatch = false;
        m_released = true;
        m_releasedAt = std::chrono::steady_clock::now();
        std::string detail;
        if (execute(m_db, "COMMIT", &detail)) {
            m_report.successCount += m_batchRecords;
            return true;
        }
        // A COMMIT that fails can leave the transaction open, so it is rolled back. The outcome of
        // the ROLLBACK is dropped because the cause is already in detail.
        std::string ignored;
        execute(m_db, "ROLLBACK", &ignored);
        *error = "the last " + std::to_string(m_batchRecords) + " records could not be committed: " + detail;
        return false;
    }

    // Prints the year with two digits, unlike the stored text: 2024 appears as 24. The check type
    // and sensor id are passed in because they may differ from what the packet says once the
    // device row has been applied.
    void printRecord(const char* prefix, const DecodedRecord& record, int checkType, const std::string& sensorId)
    {
        const CivilTime t = splitDayTime(record.checkTime);
        std::printf("%sUserid:%" PRId64 ", Checktime:%02d-%02d-%02d %02d:%02d:%02d, Checktype:%d, Sensorid:%s, "
                    "WorkType:%d, AttFlag:%d\n",
                    prefix, record.userId, twoDigits(t.year), t.month, t.day, t.hour, t.minute, t.second, checkType,
                    sensorId.c_str(), record.workType, record.attFlag);
    }

    // Imports the records of one packet; false with `error` when a database
    // error ends the run. Records committed before it stay stored.
    bool importPacket(const PacketBuffer& buffer, std::size_t bytesOnLine, std::int64_t lineNumber, std::string* error)
    {
        const int count = packetRecordCount(buffer);
        // A count above the limit skips the packet as a whole. Returning true lets the run go on,
        // and the line still counts as a packet line.
        if (count > kMaxRecordsPerPacket)
            return true;
        const std::uint32_t deviceId = packetDeviceId(buffer);
        const std::string deviceIdText = std::to_string(deviceId);
        const Device* device = lookupDevice(deviceId, deviceIdText);
        // A known device supplies its Clientnumber even if that is empty; an unknown one is stored
        // under its decimal id. The reference is bound without a copy, and both strings outlive
        // the SQLITE_STATIC bindings made below.
        const std::string& sensorId = device ? device->clientNumber : deviceIdText;

        for (int i = 0; i < count; ++i) {
            if (isRecordCutOff(i, bytesOnLine)) {
                ++m_report.cutOffRecords;
                std::fprintf(stderr,
                             "sqlite_reference: log line %" PRId64 ": record %d is cut off by the end of the line; "
                             "not read\n",
                             lineNumber, i + 1);
                continue;
            }
            // A record that does not decode is passed over before recordCount is raised, so it
            // shows up in no total.
            const std::optional<DecodedRecord> record = decodeRecord(buffer, i);
            if (!record)
                continue;
            const int checkType = device ? applyDeviceStatus(record->checkType, device->recStatus) : record->checkType;
            ++m_report.recordCount;
            if (!ensureBatch(error)) {
                --m_report.recordCount;  // neither stored nor refused: the next run takes it again
                return false;
            }
            // Neighbouring records with the same check time share one formatted text. The test for
            // an empty text covers the first record, whose time could equal the initial 0. The
            // string may change only here, before it is bound, because the statements below read
            // it in place.
            if (record->checkTime != m_lastCheckTime || m_lastCheckTimeText.empty()) {
                m_lastCheckTime = record->checkTime;
                m_lastCheckTimeText = storageTime(record->checkTime);
            }

            bool duplicate = false;
            if (!m_options.oneStatement) {
                // The query runs on the connection that does the inserts, so it also sees rows of
                // the batch not yet committed, and a record repeated within one batch is found.
                sqlite3_stmt* check = m_duplicate.get();
                sqlite3_bind_int64(check, 1, record->userId);
                sqlite3_bind_text(check, 2, m_lastCheckTimeText.data(), static_cast<int>(m_lastCheckTimeText.size()),
                                  SQLITE_STATIC);
                const int rc = sqlite3_step(check);
                // Resetting before the result is examined ends the read on every path. After a
                // failed step the reset reports the same error again, so databaseError() still
                // gives the right message.
                sqlite3_reset(check);
                if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                    *error = databaseError(m_db);
                    --m_report.recordCount;
                    return false;
                }
                duplicate = rc == SQLITE_ROW;
            }
            if (!duplicate) {
                sqlite3_stmt* insert = m_insert.get();
                sqlite3_bind_int64(insert, 1, record->userId);
                sqlite3_bind_text(insert, 2, m_lastCheckTimeText.data(), static_cast<int>(m_lastCheckTimeText.size()),
                                  SQLITE_STATIC);
                sqlite3_bind_int(insert, 3, checkType);
                sqlite3_bind_text(insert, 4, sensorId.data(), static_cast<int>(sensorId.size()), SQLITE_STATIC);
                sqlite3_bind_int(insert, 5, record->workType);
                sqlite3_bind_int(insert, 6, record->attFlag);
                sqlite3_bind_int(insert, 7, record->openDoor ? 1 : 0);
                // By default a constraint failure undoes only the failing statement, so the
                // batch's earlier records stay in the open transaction and can still be committed.
                const int rc = sqlite3_step(insert);
                sqlite3_reset(insert);
                // In one-statement mode a repeat finishes normally with no row inserted, which
                // sqlite3_changes shows as 0. The count is looked at only after SQLITE_DONE,
                // because a failed insert does not set it.
                if (rc == SQLITE_DONE && m_options.oneStatement && sqlite3_changes(m_db) == 0) {
                    duplicate = true;
                } else if (rc == SQLITE_DONE) {
                    // Only inserted rows count towards the batch size. A long run of repeats is
                    // therefore committed by the time limit and not by the record limit.
                    ++m_batchRecords;
                } else if (refusesRecordOnly(rc)) {
                    // A refused record is reported and the run goes on.
                    ++m_report.refusedCount;
                    // 15 is the highest Status row that seedStatusTable() adds, so a refused
                    // record with a larger type is marked as having a wrong one.
                    printRecord(checkType > 15 ? "Error Checktype, " : "", *record, checkType, sensorId);
                    std::fprintf(stderr, "sqlite_reference: log line %" PRId64 ": record refused: %s\n", lineNumber,
                                 sqlite3_errmsg(m_db));
                } else {
                    *error = databaseError(m_db);
                    --m_report.recordCount;
                    return false;
                }
            }
            // Both ways of finding a repeat meet here, so the count and the message are the same
            // with and without --one-statement.
            if (duplicate) {
                ++m_report.repeatCount;
                printRecord("Repeat Record, ", *record, checkType, sensorId);
            }
        }
        return true;
    }

    sqlite3* m_db;
    const Options& m_options;
    Report m_report;

    std::vector<Device> m_devices;
    // Both maps lead to positions in m_devices.
    std::unordered_map<std::int64_t, std::size_t> m_devicesByNumber;
    std::unordered_map<std::string, std::size_t> m_devicesByText;

    Statement m_duplicate;
    Statement m_insert;
    double m_lastCheckTime = 0;
    std::string m_lastCheckTimeText;

    bool m_inBatch = false;
    // Rows inserted since BEGIN; they are added to successCount only once the COMMIT has
    // succeeded.
    int m_batchRecords = 0;
    std::chrono::steady_clock::time_point m_batchStart;
    // Since when batches have followed each other without a longer pause.
    std::optional<std::chrono::steady_clock::time_point> m_holdStreakStart;
    bool m_released = false;
    std::chrono::steady_clock::time_point m_releasedAt;
};

// Drops every index of Checkinout and creates the one asked for.
bool applyIndex(sqlite3* db, const Options& options, std::string* error)
{
    // Any value but userid-checktime would select the other order; run() has already turned away
    // everything except the two names.
    const char* columns = options.index == "userid-checktime" ? "Userid, Checktime" : "Checktime, Userid";
    const char* name = options.index == "userid-checktime" ? "Checkinout_Userid_Checktime" : "Checkinout_Checktime_Userid";
    // The names are collected first and the query is finalized at the end of the block, because
    // SQLite will not drop an index while a statement is still reading.
    std::vector<std::string> existing;
    {
        Statement list;
        // Indexes that SQLite makes itself for a UNIQUE or PRIMARY KEY constraint have no SQL text
        // and cannot be dropped, so they are left out. LIKE ignores case for ASCII letters and
        // finds the table however its name was written.
        if (!list.prepare(db, "select name from sqlite_master where type = 'index' and tbl_name like 'Checkinout' "
                              "and sql is not null")) {
            *error = databaseError(db);
            return false;
        }
        while (sqlite3_step(list.get()) == SQLITE_ROW)
            existing.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 0)));
    }
    // Dropping and creating form one transaction. If a unique index fails on rows that repeat,
    // COMMIT is not reached, and closing the connection brings the old indexes back.
    std::string script = "BEGIN;";
    for (const std::string& index : existing)
        script += "DROP INDEX \"" + index + "\";";
    // With userid-checktime and --unique this adds: CREATE UNIQUE INDEX
    // Checkinout_Userid_Checktime ON Checkinout (Userid, Checktime);COMMIT;
    script += std::string("CREATE ") + (options.unique ? "UNIQUE " : "") + "INDEX " + name + " ON Checkinout (" +
              columns + ");COMMIT;";
    return execute(db, script.c_str(), error);
}

// Returns the exit code so that callers can report and leave in one statement.
int usageError(const char* message)
{
    std::fprintf(stderr, "sqlite_reference: %s\nTry 'sqlite_reference --help' for more information.\n", message);
    return kExitUsage;
}

int run(int argc, char* argv[])
{
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // Help is given as soon as it is met, whatever follows it; a usage error in an earlier
        // argument is reported first.
        if (option == "-h" || option == "--help") {
            std::fputs(kUsage, stdout);
            return kExitCompleted;
        }
        if (option == "--create-schema") {
            options.createSchema = true;
        } else if (option == "--unique") {
            options.unique = true;
        } else if (option == "--one-statement") {
            options.oneStatement = true;
        } else if (option == "--no-yield") {
            options.yield = false;
        } else if (option == "--index") {
            if (i + 1 >= argc)
                return usageError("--index needs a value");
            // The increment consumes the value, so the loop does not take it for a file name.
            options.index = argv[++i];
            if (options.index != "userid-checktime" && options.index != "checktime-userid")
                return usageError("--index takes userid-checktime or checktime-userid");
        } else if (option.starts_with("-")) {
            return usageError("unknown option");
        } else {
            positional.emplace_back(option);
        }
    }
    if (positional.empty() || positional.size() > 2)
        return usageError("give DATABASE and LOGFILE");
    // Checked after the loop, so --unique may stand before or after --index.
    if (options.unique && options.index.empty())
        return usageError("--unique needs --index");
    options.database = positional[0];
    if (positional.size() == 2)
        options.logPath = positional[1];
    else if (!options.createSchema && options.index.empty())
        return usageError("no LOGFILE given");

    sqlite3* db = nullptr;
    // Without --create-schema a mistyped path is an error and not a new empty database.
    // SQLITE_OPEN_NOMUTEX leaves out the connection's locking, which requires that no two threads
    // use it at once; this program uses it from one.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (options.createSchema ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(options.database.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite_reference: cannot open %s: %s\n", options.database.c_str(),
                     db ? sqlite3_errmsg(db) : "out of memory");
        // A failed open usually still hands back a connection, which carries the message and has
        // to be closed; closing null does nothing.
        sqlite3_close(db);
        return kExitConnectionFailed;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Closes the connection on every return below. Statements live in inner scopes or in the
    // temporary ReferenceImport, so they are finalized before this destructor runs.
    struct Closer {
        sqlite3* db;
        ~Closer() { sqlite3_close(db); }
    } closer{db};

    // Foreign key enforcement is set per connection and cannot be switched inside a transaction,
    // so it is turned on before the first BEGIN.
    std::string error;
    // The first read fails on a file that is not a database.
    if (!execute(db, "select count(*) from sqlite_master", &error) || !execute(db, "PRAGMA foreign_keys = ON", &error)) {
        std::fprintf(stderr, "sqlite_reference: %s: %s\n", options.database.c_str(), error.c_str());
        return kExitConnectionFailed;
    }
    if (options.createSchema) {
        // Any entry in sqlite_master, even a single table or index, makes the database count as
        // not empty.
        Statement count;
        if (!count.prepare(db, "select count(*) from sqlite_master") || sqlite3_step(count.get()) != SQLITE_ROW ||
            sqlite3_column_int(count.get(), 0) != 0) {
            std::fprintf(stderr, "sqlite_reference: %s is not an empty database\n", options.database.c_str());
            return kExitRunFailed;
        }
        // One transaction around the schema means that a failing statement leaves no half-made set
        // of tables. The line break keeps COMMIT a statement of its own even after a line comment
        // at the end of the schema text.
        const std::string script = std::string("BEGIN;") + kSqliteSchema + "\nCOMMIT;";
        if (!execute(db, script.c_str(), &error)) {
            std::fprintf(stderr, "sqlite_reference: cannot create the tables: %s\n", error.c_str());
            return kExitRunFailed;
        }
    }
    // This follows the schema creation, so the index that came with the schema is among those
    // dropped.
    if (!options.index.empty() && !applyIndex(db, options, &error)) {
        std::fprintf(stderr, "sqlite_reference: cannot make the index: %s\n", error.c_str());
        return kExitRunFailed;
    }
    if (options.logPath.empty())
        return kExitCompleted;

    return ReferenceImport(db, options).run();
}

}  // namespace

}  // namespace att

int main(int argc, char* argv[])
{
    return att::run(argc, argv);
}
