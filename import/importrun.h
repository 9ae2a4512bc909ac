#pragma once

#include "import/importobserver.h"
#include "import/packetbuffer.h"
#include "store/storeerror.h"

#include <QString>

#include <cstdint>

namespace att {

class AttendanceStore;

// The message shown when the database cannot be opened.
inline constexpr char kConnectionFailedText[] =
    "Database connection failed , please copy to the directory of attendance program , and then run this software !";

// "Records number:N ; Success:M"
QString summaryText(int recordCount, int successCount);

enum class RunOutcome {
    Completed,         // the whole file was read
    Stopped,           // the driver asked the run to stop; what was stored stays stored
    ConnectionFailed,  // the database could not be opened; nothing was read
    Failed,            // the run could not go on (tables, log file, commit)
};

struct RunReport {
    RunOutcome outcome = RunOutcome::Completed;
    // What failed, for ConnectionFailed and Failed; never holds a connection
    // string or a password.
    QString error;

    int recordCount = 0;   // records decoded and not skipped
    int successCount = 0;  // records stored
    std::int64_t linesRead = 0;       // every line of the file, blank ones included
    std::int64_t packetLines = 0;     // packet lines decoded and imported
    std::int64_t malformedLines = 0;  // packet lines dropped for a bad token or their length
    std::int64_t failedPackets = 0;   // packets ended early by a database error
};

// One import of a log file into the attendance database. The store and the
// observer must outlive the run; the store's connection stays open afterwards,
// as the window keeps it until it closes.
class ImportRun {
public:
    ImportRun(AttendanceStore& store, ImportObserver& observer);

    // Connects with `connectionString`, prepares the tables, and imports every
    // packet line of the log at `logPath`. Messages, progress and the summary go
    // to the observer; the report tells how it ended.
    RunReport run(const QString& connectionString, const QString& logPath);

    // Decodes one packet and imports its records. An error that ends the packet
    // is returned; records stored before it stay stored. Needs a connected store
    // whose device table is open.
    StoreError ImportPacket(const PacketBuffer& buffer);

    int RecordCount() const { return m_recordCount; }
    int SuccessCount() const { return m_successCount; }

private:
    RunReport finish(RunReport report);
    StoreError commitIfDue();

    AttendanceStore& m_store;
    ImportObserver& m_observer;
    int m_recordCount = 0;
    int m_successCount = 0;
    bool m_stopRequested = false;
};

}  // namespace att
