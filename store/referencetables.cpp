/*
 * Checks and fills the Status table and keeps the devices of FingerClient in memory. Seeding looks
 * for a gap in rows 0 to 15 first and opens a transaction only when there is one and writing is
 * allowed. The device table is loaded with one query and indexed by numeric and by text id, both
 * indexes pointing into the same list of rows, so that a lookup needs no query.
 */
#include "store/referencetables.h"

#include "store/storeengine.h"

#include <cmath>

using namespace Qt::StringLiterals;

namespace att {

namespace {

const QString kSelectStatus = QStringLiteral("Select * from Status where Statusid=$1");
const QString kInsertStatus = QStringLiteral("Insert into Status(Statusid,StatusChar,StatusText) values($1,$2,$3)");
// DeviceTable::load() reads these columns by position (0, 2 and 3), so their order matters.
// checkReferenceTables() appends its own where clause, so this text must not end in one.
const QString kSelectDevices = QStringLiteral("Select Clientid,ClientName,RecStatus,Clientnumber from FingerClient");

// The variant's type decides, not its content: an id that arrives as the text "12" is not numeric
// here and is indexed as text.
bool isNumeric(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Short: case QMetaType::UShort: case QMetaType::Double: case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// The first of the rows 0 to 15 that Status lacks, in `missing`; -1 when it
// holds them all.
StoreError firstMissingStatusRow(StoreEngine& engine, int* missing)
{
    *missing = -1;
    // Stops at the first gap: with rows 0 to 4 and 6 present, it ends after the query for 5 and
    // `missing` is 5.
    for (int n = 0; n <= 15 && *missing < 0; ++n) {
        SessionRows rows;
        if (!engine.session().run(kSelectStatus, {n}, &rows))
            return engine.failure(QStringLiteral("table Status"));
        if (rows.rows.isEmpty())
            *missing = n;
    }
    return {};
}

// Adds the rows of 0 to 15 that Status lacks, inside the caller's transaction.
StoreError addMissingStatusRows(StoreEngine& engine)
{
    // Each row is looked up again inside the transaction, so one that has appeared since the first
    // check is skipped, not inserted twice.
    for (int n = 0; n <= 15; ++n) {
        SessionRows rows;
        if (!engine.session().run(kSelectStatus, {n}, &rows))
            return engine.failure(QStringLiteral("table Status"));
        if (!rows.rows.isEmpty())
            continue;
        // Row 0 becomes (0, 0, "In"), row 1 (1, 1, "Out") and row 7 (7, 7, "7").
        const QString text = n == 0 ? QStringLiteral("In") : n == 1 ? QStringLiteral("Out") : QString::number(n);
        if (!engine.session().run(kInsertStatus, {n, n, text}))
            return engine.failure(QStringLiteral("table Status: cannot add row %1").arg(n));
    }
    return {};
}

}  // namespace

StoreError checkReferenceTables(StoreEngine& engine)
{
    const QString status = QStringLiteral("select Statusid,StatusChar,StatusText from Status where 1=0");
    if (!engine.session().run(status))
        return engine.failure(QStringLiteral("table Status"));
    if (!engine.session().run(kSelectDevices + QStringLiteral(" where 1=0")))
        return engine.failure(QStringLiteral("table FingerClient"));
    return {};
}

StoreError seedStatusTable(StoreEngine& engine, bool readOnly)
{
    // A database that holds every row is not written to at all; a dry run
    // counts rows 0 to 15 as there (DryRunRecordStatements), once it knows
    // the real run may add them.
    int missing = -1;
    // This also returns when nothing is missing; `error` is then ok and the caller sees success.
    if (StoreError error = firstMissingStatusRow(engine, &missing); !error.ok() || missing < 0)
        return error;
    // An empty answer means the insert would be allowed. Otherwise the dry run fails here, naming
    // the first missing row.
    if (readOnly) {
        const QString refused = engine.writeRefused(QStringLiteral("Status"), QStringLiteral("INSERT"));
        return refused.isEmpty()
                   ? StoreError()
                   : StoreError::runFailed(QStringLiteral("table Status: cannot add row %1: %2").arg(missing).arg(refused));
    }
    if (StoreError error = engine.begin(); !error.ok())
        return error.withContext(QStringLiteral("table Status"));
    // Undoes the rows added before the failing one, so Status is either completed or left as it
    // was.
    if (StoreError error = addMissingStatusRows(engine); !error.ok()) {
        engine.rollback();
        return error;
    }
    return engine.commit().withContext(QStringLiteral("table Status"));
}

void DeviceTable::clear()
{
    m_rows.clear();
    m_byNumber.clear();
    m_byText.clear();
}

StoreError DeviceTable::load(StoreEngine& engine)
{
    // Emptied before the query, so a failed load leaves no devices instead of those of an earlier
    // load.
    clear();
    SessionRows rows;
    if (!engine.session().run(kSelectDevices, {}, &rows))
        return engine.failure(QStringLiteral("table FingerClient"));
    for (const QVariantList& row : std::as_const(rows.rows)) {
        const QVariant recStatus = row.value(2);
        const QVariant clientNumber = row.value(3);
        add(row.value(0), DeviceRow{clientNumber.isNull() ? QString(u""_s) : clientNumber.toString(),
                                    recStatus.isNull() ? 0 : recStatus.toInt()});
    }
    return {};
}

void DeviceTable::add(const QVariant& clientId, DeviceRow row)
{
    // Taken before the row is appended, so it is that row's own position. The row is kept even
    // when its id can't be indexed; lookup() then never finds it.
    const qsizetype index = static_cast<qsizetype>(m_rows.size());
    m_rows.push_back(std::move(row));
    if (clientId.isNull())
        return;
    if (isNumeric(clientId)) {
        // A floating-point 12.0 is indexed as 12, while 12.5 and -1 are left out.
        const double number = clientId.toDouble();
        // Device ids are 32-bit; other values can never match one.
        if (number < 0 || number > 4294967295.0 || number != std::floor(number))
            return;
        const auto key = static_cast<qint64>(number);
        // The first row with an id wins; later duplicates stay in the list but are not indexed.
        if (!m_byNumber.contains(key))
            m_byNumber.insert(key, index);
    } else {
        const QString text = clientId.toString();
        if (!m_byText.contains(text))
            m_byText.insert(text, index);
    }
}

// The pointer refers to a row held by this table, so it must not be used after the next clear() or
// load(). Null when no row has the id.
const DeviceRow* DeviceTable::lookup(const QString& deviceIdText) const
{
    qsizetype found = -1;
    bool isNumber = false;
    // The numeric match ignores how the number is written: "007" finds the numeric id 7, whereas
    // the text match below needs the exact characters.
    const qint64 number = deviceIdText.toLongLong(&isNumber);
    if (isNumber) {
        auto it = m_byNumber.constFind(number);
        if (it != m_byNumber.constEnd())
            found = it.value();
    }
    // Text ids are searched even after a numeric match, and the earlier row wins, as in a scan
    // from the top. With text "5" in row 0 and number 5 in row 1, looking up "5" gives row 0.
    auto textIt = m_byText.constFind(deviceIdText);
    if (textIt != m_byText.constEnd() && (found < 0 || textIt.value() < found))
        found = textIt.value();
    return found < 0 ? nullptr : &m_rows[static_cast<size_t>(found)];
}

}  // namespace att
