/*
 * Drives one libpq connection through its asynchronous calls and waits in short polls, so that a
 * stop request is noticed while the server is silent. The exec, prepare and copy calls send a
 * statement and collect its answer through awaitResult, which hands the caller a raw result to
 * clear; run and runScript pass theirs on to finish, which turns it into rows or into m_error. A
 * stop works in two stages, both timed in waitTick: first the server is asked to cancel, later the
 * session is given up. Once m_givenUp is set, isOpen is false and further statements are refused
 * until open makes a new connection.
 */
#include "store/postgresqlsession.h"

#include "store/connectiontarget.h"
#include "store/errorcodes.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <libpq-fe.h>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <algorithm>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace att {

namespace {

// libpq's type identifiers of the values read back.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

void ignoreNotice(void*, const char*) {}

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};

// The text the server parses into the parameter's own type. Seventeen significant digits bring a
// double back exactly: 0.1 goes out as 0.10000000000000001. Times go in whole seconds, as
// Qt::ISODate leaves milliseconds out. A null must be sorted out by the caller, since here it
// would become an ordinary value such as an empty text.
QByteArray parameterText(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool: return value.toBool() ? "t" : "f";
    case QMetaType::Double:
    case QMetaType::Float: return QByteArray::number(value.toDouble(), 'g', 17);
    case QMetaType::QDateTime: return value.toDateTime().toString(Qt::ISODate).toUtf8();
    default: return value.toString().toUtf8();
    }
}

// Reads a result in text format, so it does not fit the binary answers of execPrepared. Integers
// of every width become 64-bit values, and a numeric keeps a double's precision.
QVariant columnValue(const PGresult* result, int row, int column)
{
    // Asked first: PQgetvalue gives an empty string for a null, which would read as 0 or as an
    // empty text.
    if (PQgetisnull(result, row, column))
        return {};
    const char* text = PQgetvalue(result, row, column);
    switch (PQftype(result, column)) {
    case kBoolOid: return QVariant(text[0] == 't');
    case kInt8Oid:
    case kInt2Oid:
    case kInt4Oid:
    case kOidOid: return QVariant(QByteArray(text).toLongLong());
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid: return QVariant(QByteArray(text).toDouble());
    default: return QVariant(QString::fromUtf8(text));
    }
}

// Waits until `socket` is ready, `timeoutMs` at most; 0 when it is not yet.
int waitForSocket(pollfd* socket, int timeoutMs)
{
#ifdef Q_OS_WIN
    return WSAPoll(socket, 1, timeoutMs);
#else
    return ::poll(socket, 1, timeoutMs);
#endif
}

// How long a connect may wait, in milliseconds; 0 for no limit. libpq's own
// rule: the connection string's connect_timeout, else PGCONNECT_TIMEOUT; a
// value of 1 counts as 2. False when the value is no number.
bool connectTimeoutMs(const ConnectionTarget& target, int* timeoutMs)
{
    // The environment is read first so that an option of the connection string replaces it; of
    // repeated options the last one counts.
    QString text = qEnvironmentVariable("PGCONNECT_TIMEOUT");
    for (const auto& [key, value] : target.libpqOptions) {
        if (key == u"connect_timeout")
            text = value;
    }
    int seconds = PostgreSqlSession::kDefaultConnectTimeoutSeconds;
    // A blank value counts as not set and leaves the default. Otherwise "1" becomes 2000 ms, "10"
    // becomes 10000 ms, "0" and negative numbers mean no limit, and "abc" fails.
    if (!text.trimmed().isEmpty()) {
        bool ok = false;
        seconds = text.trimmed().toInt(&ok);
        if (!ok)
            return false;
    }
    *timeoutMs = seconds <= 0 ? 0 : std::max(seconds, 2) * 1000;
    return true;
}

}  // namespace

// A null result counts as failed. So does PGRES_COPY_IN, which is why copyIn tests for that status
// itself.
bool succeeded(const PGresult* result)
{
    const ExecStatusType status = PQresultStatus(result);
    return result && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
}

// Null when there is no result or it carries no SQLSTATE, as with failures that libpq found
// itself, so callers test it before comparing. The text belongs to the result and goes with
// PQclear.
const char* errorState(const PGresult* result)
{
    return result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
}

PostgreSqlSession::~PostgreSqlSession()
{
    close();
}

// Drops any earlier connection first. On failure m_error says why and no connection is left
// behind.
bool PostgreSqlSession::open(const ConnectionTarget& target)
{
    close();
    std::vector<QByteArray> keys;
    std::vector<QByteArray> values;
    // An empty field is left out, so that libpq falls back on its own default for it.
    auto add = [&](const char* key, const QString& value) {
        if (!value.isEmpty()) {
            keys.emplace_back(key);
            values.push_back(value.toUtf8());
        }
    };
    add("host", target.host);
    add("port", target.port == -1 ? QString() : QString::number(target.port));
    add("dbname", target.databaseName);
    add("user", target.user);
    add("password", target.password);
    // The options come after the named fields because libpq takes the last value of a repeated
    // key: a "port" among them replaces the one above.
    for (const auto& [key, value] : target.libpqOptions) {
        keys.push_back(key.toUtf8());
        values.push_back(value.toUtf8());
    }
    // These arrays point into the byte arrays of `keys` and `values`, which must stay alive and
    // unchanged until libpq has read them. Both arrays need the same length and a closing null.
    std::vector<const char*> keyArray;
    std::vector<const char*> valueArray;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keyArray.push_back(keys[i].constData());
        valueArray.push_back(values[i].constData());
    }
    keyArray.push_back(nullptr);
    valueArray.push_back(nullptr);
    int timeoutMs = 0;
    if (!connectTimeoutMs(target, &timeoutMs)) {
        m_error = {QStringLiteral("connect_timeout is not a number of seconds"), {}, true};
        return false;
    }
    m_connection = PQconnectStartParams(keyArray.data(), valueArray.data(), 0);
    // From the start: a server that goes down while the connection is made
    // says so in a notice, which libpq would otherwise print on stderr.
    if (m_connection)
        PQsetNoticeProcessor(m_connection, &ignoreNotice, nullptr);
    if (!awaitConnection(timeoutMs)) {
        close();
        return false;
    }
    // Parameters are sent as UTF-8 and answers are decoded as UTF-8, whatever encoding the server
    // would choose by default.
    PQsetClientEncoding(m_connection, "UTF8");
    // Sending never blocks either: a server that stops reading cannot hold
    // the program past a stop request.
    PQsetnonblocking(m_connection, 1);
    // The stop clock and its flags belong to one connection; left over from the last one, they
    // would get the first slow statement cancelled or given up too early.
    m_sinceStop.invalidate();
    m_cancelledForStop = m_givenUp = false;
    return true;
}

// Takes the connection through libpq's handshake, one poll at a time. On failure it sets m_error
// and leaves the closing to open.
bool PostgreSqlSession::awaitConnection(int timeoutMs)
{
    // libpq accepts a null connection in both calls, so running out of memory is reported here as
    // well.
    if (!m_connection || PQstatus(m_connection) == CONNECTION_BAD) {
        m_error = {maskSecrets(QString::fromUtf8(PQerrorMessage(m_connection)).simplified()), {}, true};
        return false;
    }
    QElapsedTimer waiting;
    waiting.start();
    // libpq's rule: as if the last poll had asked to write.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        if (m_stopRequested && m_stopRequested()) {
            m_error = {QStringLiteral("connecting was given up: the run was asked to stop"), {}, true};
            return false;
        }
        if (timeoutMs > 0 && waiting.elapsed() >= timeoutMs) {
            m_error = {QStringLiteral("timeout expired"), {}, true};
            return false;
        }
        // The socket is asked for on each pass, since libpq may open another one when it moves on
        // to the next address of the host.
        pollfd socket{PQsocket(m_connection), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT),
                      0};
        // PQconnectPoll may block when the socket is not ready, so a tick without an event keeps
        // the state and goes back to the stop and time checks.
        if (waitForSocket(&socket, kConnectTickMs) > 0)
            state = PQconnectPoll(m_connection);
    }
    if (state == PGRES_POLLING_FAILED) {
        m_error = {maskSecrets(QString::fromUtf8(PQerrorMessage(m_connection)).simplified()), {}, true};
        return false;
    }
    return true;
}

// May be called repeatedly. m_error is kept, so open can close after a failure and still report
// it.
void PostgreSqlSession::close()
{
    if (m_connection)
        PQfinish(m_connection);
    m_connection = nullptr;
    m_givenUp = false;
}

// Tells what libpq has noticed so far, without looking at the network; stillOpen does the looking.
bool PostgreSqlSession::isOpen() const
{
    return m_connection && !m_givenUp && PQstatus(m_connection) == CONNECTION_OK;
}

// For use between statements: results that turn up here are thrown away.
bool PostgreSqlSession::stillOpen()
{
    // What the server sent meanwhile is read without waiting: a session it
    // ended is seen closed once its goodbye and the end of the stream are read.
    for (int look = 0; isOpen() && look < 4; ++look) {
        pollfd socket{PQsocket(m_connection), POLLIN, 0};
        if (waitForSocket(&socket, 0) <= 0 || !PQconsumeInput(m_connection))
            break;
        // PQgetResult would wait while libpq is busy, hence the test before each call; a null
        // means that nothing is pending.
        while (!PQisBusy(m_connection)) {
            PGresult* stray = PQgetResult(m_connection);
            if (!stray)
                break;
            PQclear(stray);
        }
    }
    if (isOpen())
        return true;
    m_error = m_givenUp ? stopError() : errorOf(nullptr);
    m_error.sessionEnded = !m_givenUp;
    return false;
}

// In this state the server refuses further statements until a rollback, to a savepoint or of the
// whole transaction.
bool PostgreSqlSession::transactionFailed() const
{
    return m_connection && PQtransactionStatus(m_connection) == PQTRANS_INERROR;
}

// Given both for a cancelled statement and for a session given up, with the SQLSTATE of a
// cancelled query, so that either reads as a stop and not as a lost session.
SessionError PostgreSqlSession::stopError() const
{
    return {QStringLiteral("the statement was cancelled: the run was asked to stop"), QStringLiteral("57014"), false,
            true};
}

// True means go on, not that the socket is ready: callers try their libpq call again and come
// back. False means that the session was given up. A stop request is looked at only after a tick
// without events, so a server that keeps answering is not interrupted here.
bool PostgreSqlSession::waitTick(short events)
{
    pollfd socket{PQsocket(m_connection), events, 0};
    if (waitForSocket(&socket, kStatementTickMs) != 0)
        return true;
    // Nothing within a tick: a stop request now counts.
    if (!m_stopRequested || !m_stopRequested())
        return true;
    // The clock starts at the first quiet tick that sees the request and runs on across
    // statements, so a later statement on this connection has only what is left of the time.
    if (!m_sinceStop.isValid())
        m_sinceStop.start();
    if (m_sinceStop.elapsed() >= kGiveUpAfterMs) {
        // The server does not answer (stopped, cut off): the session goes,
        // and with it the transaction, which the server rolls back.
        m_givenUp = true;
        return false;
    }
    if (!m_cancelSent && m_sinceStop.elapsed() >= kCancelAfterMs) {
        // The first flag limits a statement to one cancel request, and awaitResult resets it. The
        // second stays set until the next open, so that errorOf can recognise the cancellation
        // when its answer arrives.
        m_cancelSent = m_cancelledForStop = true;
        // Asking the server to cancel opens a connection of its own, which
        // may wait as long as the server does: it must not hold the run.
        if (PGcancel* cancel = PQgetCancel(m_connection)) {
            // The PGcancel holds its own copy of what it needs, so the thread may outlive the
            // connection; the thread frees it.
            std::thread([cancel] {
                char reason[256];
                PQcancel(cancel, reason, sizeof reason);
                PQfreeCancel(cancel);
            }).detach();
        }
    }
    return true;
}

// Sends what libpq still holds, then collects the answer. Null means that sending failed, the
// connection broke or the session was given up; otherwise the caller owns the result.
PGresult* PostgreSqlSession::awaitResult(bool sent)
{
    m_cancelSent = false;
    if (!sent)
        return nullptr;
    // PQflush gives 1 while data is left and -1 on failure. Reading is awaited too: a server
    // blocked on sending its own output would not take the rest of ours.
    for (int flushed = PQflush(m_connection); flushed != 0; flushed = PQflush(m_connection)) {
        if (flushed < 0 || !waitTick(POLLIN | POLLOUT))
            return nullptr;
        if (!PQconsumeInput(m_connection))
            return nullptr;
    }
    while (PQisBusy(m_connection)) {
        if (!waitTick(POLLIN))
            return nullptr;
        if (!PQconsumeInput(m_connection))
            break;  // the connection failed: PQgetResult says how
    }
    // As PQexec: the last result, unless one before it failed.
    PGresult* kept = nullptr;
    // libpq accepts no new statement until PQgetResult has returned null, so later results are
    // fetched even after a failure and then dropped. For two statements in one text that both
    // succeed, the second one's result is returned.
    while (PGresult* next = PQgetResult(m_connection)) {
        if (kept && !succeeded(kept)) {
            PQclear(next);
            continue;
        }
        PQclear(kept);
        kept = next;
        // During a copy PQgetResult would return this same status again and again; the copy must
        // be carried on or ended first.
        if (PQresultStatus(kept) == PGRES_COPY_IN || PQresultStatus(kept) == PGRES_COPY_OUT)
            break;
    }
    return kept;
}

// The text may hold several statements separated by semicolons, which execParams does not allow.
PGresult* PostgreSqlSession::exec(const char* statement)
{
    return isOpen() ? awaitResult(PQsendQuery(m_connection, statement) == 1) : nullptr;
}

// Exactly one statement, with the parameter types left to the server to infer. A null pointer
// among `values` is an SQL NULL; the answer comes as text.
PGresult* PostgreSqlSession::execParams(const char* statement, int count, const char* const* values)
{
    if (!isOpen())
        return nullptr;
    return awaitResult(
        PQsendQueryParams(m_connection, statement, count, nullptr, values, nullptr, nullptr, 0) == 1);
}

PGresult* PostgreSqlSession::prepare(const char* name, const char* statement, int count)
{
    return isOpen() ? awaitResult(PQsendPrepare(m_connection, name, statement, count, nullptr) == 1) : nullptr;
}

// With `binaryLengths` every parameter is sent in binary and the answer comes in binary too;
// without it both are text.
PGresult* PostgreSqlSession::execPrepared(const char* name, int count, const char* const* values,
                                          const int* binaryLengths)
{
    if (!isOpen())
        return nullptr;
    // One format code for each parameter: three binary parameters give {1, 1, 1}. In text mode the
    // vector is empty and not passed on.
    const std::vector<int> formats(binaryLengths ? static_cast<std::size_t>(count) : 0, 1);
    return awaitResult(PQsendQueryPrepared(m_connection, name, count, values, binaryLengths,
                                           binaryLengths ? formats.data() : nullptr, binaryLengths ? 1 : 0) == 1);
}

// Starts the COPY, feeds it `data` and returns the server's final verdict. When the server refuses
// the statement itself, that first result is returned and no data is sent.
PGresult* PostgreSqlSession::copyIn(const char* statement, std::string_view data)
{
    if (!isOpen())
        return nullptr;
    PGresult* started = awaitResult(PQsendQuery(m_connection, statement) == 1);
    if (PQresultStatus(started) != PGRES_COPY_IN)
        return started;
    PQclear(started);
    // Pieces of a megabyte at most: libpq keeps what it has not sent yet.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    while (!data.empty()) {
        // The last piece is what remains: 2,500,000 bytes go as 1,048,576, again 1,048,576, and
        // 402,848.
        const std::string_view piece = data.substr(0, kPiece);
        const int put = PQputCopyData(m_connection, piece.data(), static_cast<int>(piece.size()));
        if (put < 0)
            return awaitResult(false);
        if (put == 0) {
            // libpq's buffer is full until the server reads: what it answers
            // meanwhile (an error) is taken in, so that it never waits on us.
            if (!waitTick(POLLOUT) || !PQconsumeInput(m_connection))
                return nullptr;
            // `data` has not moved on, so the same piece is offered again.
            continue;
        }
        data.remove_prefix(piece.size());
    }
    // The null message ends the copy normally; a text there would make the server fail it. A 0
    // means that the end could not be queued yet.
    for (int ended = PQputCopyEnd(m_connection, nullptr); ended != 1; ended = PQputCopyEnd(m_connection, nullptr)) {
        if (ended < 0 || !waitTick(POLLOUT) || !PQconsumeInput(m_connection))
            return nullptr;
    }
    // Rows that the server refuses, such as a duplicate key, show up in this result and not while
    // the pieces are sent.
    return awaitResult(true);
}

// Looks for the cause from the most certain down: a stop, the server's message with its detail,
// libpq's own message, and last a fixed text.
SessionError PostgreSqlSession::errorOf(const PGresult* result) const
{
    if (m_givenUp)
        return stopError();
    const char* state = errorState(result);
    // The server also uses 57014 for its own statement timeout, so the code counts as a stop only
    // after a cancel was sent from here.
    if (m_cancelledForStop && state && std::string_view(state) == "57014")
        return stopError();
    QString text;
    if (result) {
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY); primary && *primary) {
            text = QString::fromUtf8(primary);
            if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL); detail && *detail)
                text += QStringLiteral(": ") + QString::fromUtf8(detail);
        }
    }
    if (text.isEmpty() && m_connection) {
        // libpq's own message, such as a connection that closed: its first
        // line says it, after the severity the server gave it.
        text = QString::fromUtf8(PQerrorMessage(m_connection)).trimmed().section(u'\n', 0, 0);
        // For example "FATAL:  terminating connection" becomes "terminating connection".
        for (const QLatin1StringView severity : {QLatin1StringView("FATAL:"), QLatin1StringView("ERROR:")}) {
            if (text.startsWith(severity))
                text = text.mid(severity.size()).trimmed();
        }
    }
    if (text.isEmpty())
        text = QStringLiteral("no answer from the server");
    const bool ended = !isOpen() || (state && sqlStateEndsSession(state));
    return {maskSecrets(text.simplified()), QString::fromLatin1(state ? state : ""), ended};
}

// Takes over `answer` and frees it on every path. On failure `rows` is left as it was; on success
// m_error is not cleared, so the return value decides.
bool PostgreSqlSession::finish(PGresult* answer, SessionRows* rows)
{
    const std::unique_ptr<PGresult, ResultDeleter> result(answer);
    if (!succeeded(result.get())) {
        m_error = errorOf(result.get());
        return false;
    }
    if (!rows)
        return true;
    *rows = {};
    const int columns = PQnfields(result.get());
    for (int column = 0; column < columns; ++column)
        rows->columns << QString::fromUtf8(PQfname(result.get(), column));
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        QVariantList values;
        for (int column = 0; column < columns; ++column)
            values << columnValue(result.get(), row, column);
        rows->rows << values;
    }
    return true;
}

bool PostgreSqlSession::run(const QString& statement, const QVariantList& parameters, SessionRows* rows)
{
    if (!isOpen()) {
        m_error = m_givenUp ? stopError() : SessionError{QStringLiteral("no connection to the server"), {}, true};
        return false;
    }
    // Holds the texts that `values` points into, so it must live until the statement is sent.
    std::vector<QByteArray> texts;
    std::vector<const char*> values;
    texts.reserve(static_cast<std::size_t>(parameters.size()));
    for (const QVariant& value : parameters) {
        // A null travels as a null pointer, which keeps it apart from an empty text.
        texts.push_back(value.isNull() ? QByteArray() : parameterText(value));
        values.push_back(value.isNull() ? nullptr : texts.back().constData());
    }
    return finish(execParams(statement.toUtf8().constData(), static_cast<int>(values.size()), values.data()), rows);
}

// For scripts of several statements, without parameters or rows. If one fails, its error is the
// one reported.
bool PostgreSqlSession::runScript(const QString& script)
{
    if (!isOpen()) {
        m_error = m_givenUp ? stopError() : SessionError{QStringLiteral("no connection to the server"), {}, true};
        return false;
    }
    return finish(exec(script.toUtf8().constData()), nullptr);
}

}  // namespace att
