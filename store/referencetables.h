#pragma once

#include "store/storeerror.h"

#include <QHash>
#include <QString>

#include <vector>

namespace att {

class StoreEngine;

// A row of FingerClient as the import reads it. A null column reads as the
// empty text or as 0.
struct DeviceRow {
    QString clientNumber;
    int recStatus = 0;
};

// FingerClient as it was read: the devices a record's device id is looked up
// among.
class DeviceTable {
public:
    // Reads the table through `engine`'s session, replacing what was read.
    StoreError load(StoreEngine& engine);
    void clear();

    // The first row whose Clientid equals the decimal text `deviceIdText`:
    // numerically for a numeric value, character for character for a text
    // value. Null when there is none. The pointer lives until the next load()
    // or clear().
    const DeviceRow* lookup(const QString& deviceIdText) const;

private:
    void add(const QVariant& clientId, DeviceRow row);

    std::vector<DeviceRow> m_rows;
    QHash<qint64, qsizetype> m_byNumber;  // first row of each numeric Clientid
    QHash<QString, qsizetype> m_byText;   // first row of each text Clientid
};

// A statement that would fail on a missing Status or FingerClient table or
// column, without reading a row.
StoreError checkReferenceTables(StoreEngine& engine);

// Makes sure Status rows 0 to 15 exist; existing rows are left unchanged.
// Writes only when a row is missing, in one transaction, so importers seeding
// the same table at once do not collide; `readOnly` (a dry run) only looks.
StoreError seedStatusTable(StoreEngine& engine, bool readOnly);

}  // namespace att
