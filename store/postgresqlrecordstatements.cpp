#include "store/postgresqlnative.h"

#include "store/connectiontarget.h"
#include "store/daytime.h"
#include "store/storeengine.h"

#include <QList>
#include <QSqlDriver>
#include <QVariant>

#include <libpq-fe.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace att {

namespace {

// libpq's functions, taken from the copy that Qt's PostgreSQL driver loaded:
// the program does not link libpq, so that runs on other engines do not load
// it and the libraries behind it, and need not have it installed.
struct LibPq {
    decltype(&::PQclear) PQclear;
    decltype(&::PQcmdTuples) PQcmdTuples;
    decltype(&::PQerrorMessage) PQerrorMessage;
    decltype(&::PQexec) PQexec;
    decltype(&::PQexecParams) PQexecParams;
    decltype(&::PQexecPrepared) PQexecPrepared;
    decltype(&::PQgetvalue) PQgetvalue;
    decltype(&::PQntuples) PQntuples;
    decltype(&::PQprepare) PQprepare;
    decltype(&::PQresultErrorField) PQresultErrorField;
    decltype(&::PQresultStatus) PQresultStatus;
    decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor;
    decltype(&::PQstatus) PQstatus;
    decltype(&::PQtransactionStatus) PQtransactionStatus;
};

// Null until a PostgreSQL connection has loaded libpq, or where its copy
// lacks a function.
const LibPq* loadedLibPq()
{
    static const std::optional<LibPq> loaded = []() -> std::optional<LibPq> {
        void* library = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
        if (!library) {
            // Another soname: the library the driver loaded, by its path.
            std::string path;
            ::dl_iterate_phdr(
                [](dl_phdr_info* info, std::size_t, void* found) {
                    const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
                    if (name.find("/libpq.so") == std::string_view::npos)
                        return 0;
                    *static_cast<std::string*>(found) = name;
                    return 1;
                },
                &path);
            if (!path.empty())
                library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        }
        if (!library)
            return std::nullopt;
        LibPq functions{};
        bool complete = true;
        auto resolve = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            complete = complete && function;
        };
        resolve(functions.PQclear, "PQclear");
        resolve(functions.PQcmdTuples, "PQcmdTuples");
        resolve(functions.PQerrorMessage, "PQerrorMessage");
        resolve(functions.PQexec, "PQexec");
        resolve(functions.PQexecParams, "PQexecParams");
        resolve(functions.PQexecPrepared, "PQexecPrepared");
        resolve(functions.PQgetvalue, "PQgetvalue");
        resolve(functions.PQntuples, "PQntuples");
        resolve(functions.PQprepare, "PQprepare");
        resolve(functions.PQresultErrorField, "PQresultErrorField");
        resolve(functions.PQresultStatus, "PQresultStatus");
        resolve(functions.PQsetNoticeProcessor, "PQsetNoticeProcessor");
        resolve(functions.PQstatus, "PQstatus");
        resolve(functions.PQtransactionStatus, "PQtransactionStatus");
        // The handle stays open: the driver keeps the library loaded anyway.
        if (!complete)
            return std::nullopt;
        return functions;
    }();
    return loaded ? &*loaded : nullptr;
}

// Set by connectionOf() before any statement object exists.
const LibPq* pq = nullptr;

struct ResultDeleter {
    void operator()(PGresult* result) const { pq->PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Records bound to one statement at most; a longer list goes in several, so
// the parameter text stays small.
constexpr std::size_t kStatementRecords = 1000;

// A batch of records in one statement: each record's (Checktime, Userid) is
// looked up among the rows stored, and the first of equal pairs in the batch
// is inserted, in log order. The statement answers the ordinals of the records
// it meant to store, each with the number of rows it did store. Every other
// record repeats a stored row or an earlier one of the batch. %1 is where
// insert-if-absent goes when a unique index on (Checktime, Userid) allows it:
// then a row that a writer outside the import lock added meanwhile is skipped
// instead of failing the batch, and the numbers tell.
constexpr char kBatchStatement[] = R"(WITH input AS (
    SELECT * FROM unnest($1::bigint[], $2::timestamp[], $3::integer[], $4::text[],
                         $5::integer[], $6::integer[], $7::boolean[])
        WITH ORDINALITY AS r(userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag, n)
), fresh AS (
    SELECT DISTINCT ON (r.checktime, r.userid) r.* FROM input r
    WHERE NOT EXISTS (SELECT 1 FROM checkinout c WHERE c.userid = r.userid AND c.checktime = r.checktime)
    ORDER BY r.checktime, r.userid, r.n
), stored AS (
    INSERT INTO checkinout (userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag)
    SELECT userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag FROM fresh ORDER BY n
    %1
    RETURNING 1
)
SELECT n, (SELECT count(*) FROM stored) FROM fresh)";
constexpr char kInsertIfAbsent[] = "ON CONFLICT (checktime, userid) DO NOTHING";

constexpr char kDuplicateStatement[] =
    "select 1 from checkinout where userid=$1::bigint and checktime=$2::timestamp";
constexpr char kInsertStatement[] =
    "Insert into Checkinout(Userid,Checktime,Checktype,Sensorid,WorkType,AttFlag,OpenDoorFlag) "
    "values($1::bigint,$2::timestamp,$3::integer,$4::text,$5::integer,$6::integer,$7::boolean)";

// SQLSTATE 42P10: no unique index matches the ON CONFLICT columns.
constexpr char kNoMatchingIndex[] = "42P10";

bool hasClass(const char* state, const char* prefix)
{
    return state && std::strncmp(state, prefix, std::strlen(prefix)) == 0;
}

bool refusesRecords(const char* state)
{
    return state && sqlStateRefusesRecord(state);
}

bool endsSession(const char* state)
{
    return state && sqlStateEndsSession(state);
}

void appendInteger(std::string& out, long long value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// An element of an array literal, quoted so that any text stands for itself.
void appendQuoted(std::string& out, const char* text, std::size_t length)
{
    out += '"';
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
}

// The seven columns of a batch as array literals, the form libpq sends as text.
class BatchArrays {
public:
    void clear()
    {
        for (std::string& column : m_columns)
            column.assign(1, '{');
    }

    void add(const AttendanceRecord& record)
    {
        if (m_columns[0].size() > 1) {
            for (std::string& column : m_columns)
                column += ',';
        }
        appendInteger(m_columns[0], record.userId);
        if (m_timeLength == 0 || record.checkTime != m_lastCheckTime) {
            m_timeLength = writeStorageTime(record.checkTime, m_timeText);
            m_lastCheckTime = record.checkTime;
        }
        appendQuoted(m_columns[1], m_timeText, static_cast<std::size_t>(m_timeLength));
        appendInteger(m_columns[2], record.checkType);
        if (record.sensorId != m_sensorId || m_sensorText.isNull()) {
            m_sensorId = record.sensorId;
            m_sensorText = record.sensorId.toUtf8();
            if (m_sensorText.isNull())
                m_sensorText = QByteArray("");  // the sensor id is never SQL NULL
        }
        appendQuoted(m_columns[3], m_sensorText.constData(), static_cast<std::size_t>(m_sensorText.size()));
        appendInteger(m_columns[4], record.workType);
        appendInteger(m_columns[5], record.attFlag);
        m_columns[6] += record.openDoor ? 't' : 'f';
    }

    // Parameter values for libpq; valid until the next clear() or add().
    const char* const* finish()
    {
        for (std::size_t i = 0; i < m_columns.size(); ++i) {
            m_columns[i] += '}';
            m_values[i] = m_columns[i].c_str();
        }
        return m_values.data();
    }

private:
    std::array<std::string, 7> m_columns;
    std::array<const char*, 7> m_values{};
    double m_lastCheckTime = 0;
    char m_timeText[kStorageTimeCapacity] = {};
    int m_timeLength = 0;
    QString m_sensorId;
    QByteArray m_sensorText;
};

bool succeeded(const PGresult* result)
{
    const ExecStatusType status = pq->PQresultStatus(result);
    return result && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
}

const char* errorState(const PGresult* result)
{
    return result ? pq->PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
}

// The server's own words: the primary message and its detail, without the
// statement text or driver internals.
QString errorText(PGconn* connection, const PGresult* result)
{
    QString text;
    if (result) {
        if (const char* primary = pq->PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY); primary && *primary) {
            text = QString::fromUtf8(primary);
            if (const char* detail = pq->PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL); detail && *detail)
                text += QStringLiteral(": ") + QString::fromUtf8(detail);
        }
    }
    if (text.isEmpty()) {
        // libpq's own message, such as a connection that closed: its first
        // line says it, after the severity the server gave it.
        text = QString::fromUtf8(pq->PQerrorMessage(connection)).trimmed().section(u'\n', 0, 0);
        for (const QLatin1StringView severity : {QLatin1StringView("FATAL:"), QLatin1StringView("ERROR:")}) {
            if (text.startsWith(severity))
                text = text.mid(severity.size()).trimmed();
        }
    }
    if (text.isEmpty())
        text = QStringLiteral("no answer from the server");
    return maskSecrets(text.simplified());
}

bool sessionLost(PGconn* connection, const PGresult* result)
{
    return pq->PQstatus(connection) != CONNECTION_OK || endsSession(errorState(result));
}

// A failed statement on `table` that ends the run.
StoreError runFailure(PGconn* connection, const PGresult* result, const char* table)
{
    if (sessionLost(connection, result))
        return PostgreSqlEngine::connectionLost(errorText(connection, result));
    return StoreError::runFailed(QStringLiteral("table %1: %2").arg(QLatin1String(table), errorText(connection, result)));
}

class PostgreSqlRecordStatements final : public RecordStatements {
public:
    explicit PostgreSqlRecordStatements(PGconn* connection) : m_connection(connection)
    {
        static std::atomic<int> counter{0};
        const QByteArray suffix = QByteArray::number(++counter);
        m_batchName = "att_checkinout_batch_" + suffix;
        m_duplicateName = "att_checkinout_duplicate_" + suffix;
        m_insertName = "att_checkinout_insert_" + suffix;
    }

    ~PostgreSqlRecordStatements() override
    {
        // A session that is gone, or a transaction that failed, takes its
        // statements with it.
        const PGTransactionStatusType state = pq->PQtransactionStatus(m_connection);
        if (pq->PQstatus(m_connection) != CONNECTION_OK || (state != PQTRANS_IDLE && state != PQTRANS_INTRANS))
            return;
        for (const QByteArray* name : {&m_batchName, &m_duplicateName, &m_insertName}) {
            if (m_prepared.contains(*name))
                Result(pq->PQexec(m_connection, ("DEALLOCATE " + *name).constData()));
        }
    }

    PostgreSqlRecordStatements(const PostgreSqlRecordStatements&) = delete;
    PostgreSqlRecordStatements& operator=(const PostgreSqlRecordStatements&) = delete;

    StoreError prepare()
    {
        // Insert-if-absent needs the unique index on (Checktime, Userid). A
        // site's own database may lack it; then the import lock the engine
        // takes alone keeps importers apart. The server looks for the index
        // when it plans the statement, which EXPLAIN does without running it.
        QByteArray statement = QByteArray(kBatchStatement).replace("%1", kInsertIfAbsent);
        const QByteArray explain = "EXPLAIN " + statement;
        const char* const empty[] = {"{}", "{}", "{}", "{}", "{}", "{}", "{}"};
        Result result(pq->PQexecParams(m_connection, explain.constData(), 7, nullptr, empty, nullptr, nullptr, 0));
        if (!succeeded(result.get()) && hasClass(errorState(result.get()), kNoMatchingIndex))
            statement = QByteArray(kBatchStatement).replace("%1", "");
        else if (!succeeded(result.get()))
            return runFailure(result.get());
        result.reset(pq->PQprepare(m_connection, m_batchName.constData(), statement.constData(), 7, nullptr));
        if (!succeeded(result.get()))
            return runFailure(result.get());
        m_prepared << m_batchName;
        for (const auto& [name, text, count] : {std::tuple{&m_duplicateName, kDuplicateStatement, 2},
                                                std::tuple{&m_insertName, kInsertStatement, 7}}) {
            result.reset(pq->PQprepare(m_connection, name->constData(), text, count, nullptr));
            if (!succeeded(result.get()))
                return runFailure(result.get());
            m_prepared << *name;
        }
        return {};
    }

    StoreError importBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results) override
    {
        while (!records.empty()) {
            const std::size_t count = std::min(records.size(), kStatementRecords);
            if (StoreError error = importPart(records.first(count), results); !error.ok())
                return error;
            records = records.subspan(count);
        }
        return {};
    }

    StoreError isDuplicate(qint64 userId, double checkTime, bool* duplicate) override
    {
        const QByteArray user = QByteArray::number(userId);
        char time[kStorageTimeCapacity + 1] = {};
        writeStorageTime(checkTime, time);
        const char* values[] = {user.constData(), time};
        Result result(pq->PQexecPrepared(m_connection, m_duplicateName.constData(), 2, values, nullptr, nullptr, 0));
        if (pq->PQresultStatus(result.get()) != PGRES_TUPLES_OK)
            return runFailure(result.get());
        *duplicate = pq->PQntuples(result.get()) > 0;
        return {};
    }

    StoreError insert(const AttendanceRecord& record) override
    {
        const QByteArray user = QByteArray::number(record.userId);
        char time[kStorageTimeCapacity + 1] = {};
        writeStorageTime(record.checkTime, time);
        const QByteArray checkType = QByteArray::number(record.checkType);
        QByteArray sensor = record.sensorId.toUtf8();
        if (sensor.isNull())
            sensor = QByteArray("");
        const QByteArray workType = QByteArray::number(record.workType);
        const QByteArray attFlag = QByteArray::number(record.attFlag);
        const char* values[] = {user.constData(),     time,           checkType.constData(), sensor.constData(),
                                workType.constData(), attFlag.constData(), record.openDoor ? "t" : "f"};
        return guarded([&] {
            return Result(pq->PQexecPrepared(m_connection, m_insertName.constData(), 7, values, nullptr, nullptr, 0));
        }, nullptr);
    }

private:
    QString errorText(const PGresult* result) const { return att::errorText(m_connection, result); }
    bool sessionLost(const PGresult* result) const { return att::sessionLost(m_connection, result); }

    StoreError lostFailure(const PGresult* result) const
    {
        return PostgreSqlEngine::connectionLost(errorText(result));
    }

    StoreError runFailure(const PGresult* result) const
    {
        return att::runFailure(m_connection, result, "Checkinout");
    }

    StoreError command(const char* text)
    {
        Result result(pq->PQexec(m_connection, text));
        if (pq->PQresultStatus(result.get()) != PGRES_COMMAND_OK)
            return sessionLost(result.get()) ? lostFailure(result.get())
                                             : StoreError::runFailed(errorText(result.get()));
        return {};
    }

    // Runs `statement` inside a savepoint, so that a refusal leaves the rest of
    // the transaction intact. RecordRefused: the records it wrote were refused,
    // and the transaction is as it was before. On success `kept` (when given)
    // gets the statement's result, unless `keep` turns it down: then the
    // statement is undone as well and `kept` stays empty.
    template <typename Statement, typename Keep = bool (*)(const PGresult*)>
    StoreError guarded(Statement statement, Result* kept, Keep keep = [](const PGresult*) { return true; })
    {
        if (StoreError error = command("SAVEPOINT att_records"); !error.ok())
            return error;
        Result result = statement();
        if (succeeded(result.get()) && keep(result.get())) {
            if (kept)
                *kept = std::move(result);
            return command("RELEASE SAVEPOINT att_records");
        }
        QString reason;
        if (!succeeded(result.get())) {
            if (sessionLost(result.get()))
                return lostFailure(result.get());
            if (!refusesRecords(errorState(result.get())))
                return runFailure(result.get());
            reason = errorText(result.get());
        }
        if (StoreError error = command("ROLLBACK TO SAVEPOINT att_records; RELEASE SAVEPOINT att_records");
            !error.ok())
            return error;
        return reason.isNull() ? StoreError() : StoreError::recordRefused(reason);
    }

    // One statement for `records`. When the database refuses one of them, the
    // statement is undone and the halves are tried apart, down to the single
    // records it refuses: each refusal costs a few statements, and the outcomes
    // are those of taking the records one at a time. The same goes for a batch
    // in which a row was skipped because someone else had just stored it: a
    // single record skipped so is a repeat.
    StoreError importPart(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results)
    {
        m_arrays.clear();
        for (const AttendanceRecord& record : records)
            m_arrays.add(record);
        const char* const* values = m_arrays.finish();
        Result answer;
        StoreError error = guarded([&] {
            return Result(pq->PQexecPrepared(m_connection, m_batchName.constData(), 7, values, nullptr, nullptr, 0));
        }, &answer, [&](const PGresult* result) {
            // Every record meant to be stored was stored.
            const int rows = pq->PQntuples(result);
            return rows == 0 || std::atoll(pq->PQgetvalue(result, 0, 1)) == rows;
        });
        const bool skipped = error.ok() && !answer;
        if (skipped || error.kind() == StoreError::Kind::RecordRefused) {
            if (records.size() == 1) {
                results->push_back(skipped ? RecordResult{RecordResult::Outcome::Repeat, {}}
                                           : RecordResult{RecordResult::Outcome::Refused, error.message()});
                return {};
            }
            const std::size_t half = records.size() / 2;
            if (StoreError first = importPart(records.first(half), results); !first.ok())
                return first;
            return importPart(records.subspan(half), results);
        }
        if (!error.ok())
            return error;

        m_stored.assign(records.size(), false);
        const int rows = pq->PQntuples(answer.get());
        for (int row = 0; row < rows; ++row) {
            const long long ordinal = std::atoll(pq->PQgetvalue(answer.get(), row, 0));
            if (ordinal >= 1 && ordinal <= static_cast<long long>(records.size()))
                m_stored[static_cast<std::size_t>(ordinal - 1)] = true;
        }
        for (const bool isStored : m_stored)
            results->push_back({isStored ? RecordResult::Outcome::Stored : RecordResult::Outcome::Repeat, {}});
        return {};
    }

    PGconn* m_connection;
    QByteArray m_batchName;
    QByteArray m_duplicateName;
    QByteArray m_insertName;
    QList<QByteArray> m_prepared;
    BatchArrays m_arrays;
    std::vector<bool> m_stored;
};

constexpr char kSelectCheckpoint[] =
    "select Fingerprint, FingerprintBytes, ByteOffset, LineNumber, TailFingerprint, FileId from LogCheckpoint "
    "where LogPath=$1::text";
constexpr char kSelectOtherLogs[] = "select LogPath from LogCheckpoint where LogPath<>$1::text";
constexpr char kUpdateCheckpoint[] =
    "update LogCheckpoint set Fingerprint=$2::text, FingerprintBytes=$3::bigint, ByteOffset=$4::bigint, "
    "LineNumber=$5::bigint, UpdatedAt=$6::timestamptz, TailFingerprint=$7::text, FileId=$8::text "
    "where LogPath=$1::text";
constexpr char kInsertCheckpoint[] =
    "insert into LogCheckpoint(LogPath, Fingerprint, FingerprintBytes, ByteOffset, LineNumber, UpdatedAt, "
    "TailFingerprint, FileId) "
    "values($1::text, $2::text, $3::bigint, $4::bigint, $5::bigint, $6::timestamptz, $7::text, $8::text)";
// The same on a table made by an earlier version, which the importer's role
// could not give the later columns.
constexpr char kSelectOldCheckpoint[] =
    "select Fingerprint, FingerprintBytes, ByteOffset, LineNumber, null, null from LogCheckpoint "
    "where LogPath=$1::text";
constexpr char kUpdateOldCheckpoint[] =
    "update LogCheckpoint set Fingerprint=$2::text, FingerprintBytes=$3::bigint, ByteOffset=$4::bigint, "
    "LineNumber=$5::bigint, UpdatedAt=$6::timestamptz where LogPath=$1::text";
constexpr char kInsertOldCheckpoint[] =
    "insert into LogCheckpoint(LogPath, Fingerprint, FingerprintBytes, ByteOffset, LineNumber, UpdatedAt) "
    "values($1::text, $2::text, $3::bigint, $4::bigint, $5::bigint, $6::timestamptz)";

class PostgreSqlCheckpointStatements final : public CheckpointStatements {
public:
    PostgreSqlCheckpointStatements(PGconn* connection, bool laterColumns)
        : m_connection(connection),
          m_select(laterColumns ? kSelectCheckpoint : kSelectOldCheckpoint),
          m_update(laterColumns ? kUpdateCheckpoint : kUpdateOldCheckpoint),
          m_insert(laterColumns ? kInsertCheckpoint : kInsertOldCheckpoint),
          m_parameters(laterColumns ? 8 : 6)
    {
    }

    StoreError select(const QString& logPath, std::optional<StoredCheckpoint>* row) override
    {
        row->reset();
        const QByteArray path = logPath.toUtf8();
        const char* values[] = {path.constData()};
        Result result(pq->PQexecParams(m_connection, m_select, 1, nullptr, values, nullptr, nullptr, 0));
        if (pq->PQresultStatus(result.get()) != PGRES_TUPLES_OK)
            return failure(result.get());
        if (pq->PQntuples(result.get()) > 0)
            *row = StoredCheckpoint{QString::fromUtf8(pq->PQgetvalue(result.get(), 0, 0)),
                                    std::atoll(pq->PQgetvalue(result.get(), 0, 1)),
                                    std::atoll(pq->PQgetvalue(result.get(), 0, 2)),
                                    std::atoll(pq->PQgetvalue(result.get(), 0, 3)),
                                    QString::fromUtf8(pq->PQgetvalue(result.get(), 0, 4)),
                                    QString::fromUtf8(pq->PQgetvalue(result.get(), 0, 5))};
        return {};
    }

    StoreError otherLogs(const QString& logPath, QStringList* paths) override
    {
        paths->clear();
        const QByteArray path = logPath.toUtf8();
        const char* values[] = {path.constData()};
        Result result(pq->PQexecParams(m_connection, kSelectOtherLogs, 1, nullptr, values, nullptr, nullptr, 0));
        if (pq->PQresultStatus(result.get()) != PGRES_TUPLES_OK)
            return failure(result.get());
        for (int row = 0; row < pq->PQntuples(result.get()); ++row)
            *paths << QString::fromUtf8(pq->PQgetvalue(result.get(), row, 0));
        return {};
    }

    StoreError write(const LogCheckpoint& checkpoint, const QVariant& updatedAt) override
    {
        const QByteArray path = checkpoint.logPath.toUtf8();
        const QByteArray fingerprint = checkpoint.fingerprint.hex().toLatin1();
        const QByteArray bytes = QByteArray::number(static_cast<qint64>(checkpoint.fingerprint.bytes));
        const QByteArray offset = QByteArray::number(static_cast<qint64>(checkpoint.offset));
        const QByteArray line = QByteArray::number(static_cast<qint64>(checkpoint.lineNumber));
        const QByteArray time = updatedAt.toString().toUtf8();
        const QByteArray tail = checkpoint.tail ? checkpoint.tail->hex().toLatin1() : QByteArray();
        const QByteArray fileId = checkpoint.fileId.toUtf8();
        const char* values[] = {path.constData(),   fingerprint.constData(), bytes.constData(),
                                offset.constData(), line.constData(),        time.constData(),
                                checkpoint.tail ? tail.constData() : nullptr,
                                checkpoint.fileId.isEmpty() ? nullptr : fileId.constData()};
        Result result(pq->PQexecParams(m_connection, m_update, m_parameters, nullptr, values, nullptr, nullptr, 0));
        if (pq->PQresultStatus(result.get()) != PGRES_COMMAND_OK)
            return failure(result.get());
        if (std::atoll(pq->PQcmdTuples(result.get())) > 0)
            return {};
        result.reset(pq->PQexecParams(m_connection, m_insert, m_parameters, nullptr, values, nullptr, nullptr, 0));
        if (pq->PQresultStatus(result.get()) != PGRES_COMMAND_OK)
            return failure(result.get());
        return {};
    }

private:
    StoreError failure(const PGresult* result) const
    {
        return runFailure(m_connection, result, CheckpointTable::kTableName);
    }

    PGconn* m_connection;
    const char* m_select;
    const char* m_update;
    const char* m_insert;
    int m_parameters;
};

PGconn* connectionOf(QSqlDatabase& db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    pq = loadedLibPq();
    if (!pq)
        return nullptr;
    // Qt names the type after the struct behind libpq's typedef.
    if (!handle.isValid() ||
        (std::strcmp(handle.typeName(), "PGconn*") != 0 && std::strcmp(handle.typeName(), "pg_conn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(handle.constData());
}

void ignoreNotice(void*, const char*) {}

}  // namespace

std::unique_ptr<RecordStatements> preparePostgreSqlRecordStatements(QSqlDatabase& db, StoreError* error)
{
    *error = {};
    PGconn* connection = connectionOf(db);
    if (!connection)
        return nullptr;
    auto statements = std::make_unique<PostgreSqlRecordStatements>(connection);
    *error = statements->prepare();
    if (!error->ok())
        return nullptr;
    return statements;
}

std::unique_ptr<CheckpointStatements> preparePostgreSqlCheckpointStatements(QSqlDatabase& db, bool laterColumns)
{
    PGconn* connection = connectionOf(db);
    if (!connection)
        return nullptr;
    return std::make_unique<PostgreSqlCheckpointStatements>(connection, laterColumns);
}

void dropServerNotices(QSqlDatabase& db)
{
    if (PGconn* connection = connectionOf(db))
        pq->PQsetNoticeProcessor(connection, &ignoreNotice, nullptr);
}

}  // namespace att
