#include "tests/app/formtestsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QToolButton>

#include <algorithm>

namespace att::test {

void FormHarness::chooseLog(const QString& logPath)
{
    services->answers << logPath;
    form->SpeedButton1->click();
}

QByteArray manyRecordsLog(int records)
{
    constexpr int kPerPacket = 25;
    QByteArray log;
    for (int first = 1; first <= records; first += kPerPacket) {
        const int count = std::min(kPerPacket, records - first + 1);
        log += "A5 00 00 30 39 C0 00 00 00 " + QByteArray::number(count, 16).rightJustified(2, '0');
        for (int user = first; user < first + count; ++user) {
            const QByteArray id = QByteArray::number(user, 16).rightJustified(6, '0');
            log += " 00 00 " + id.mid(0, 2) + ' ' + id.mid(2, 2) + ' ' + id.mid(4, 2) + " 0C 3B 8E 20 00 01 00 00 02";
        }
        log += '\n';
    }
    return log;
}

int openHandleCount(const QString& path)
{
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    if (!descriptors.exists())
        return -1;
    const QString target = QFileInfo(path).canonicalFilePath();
    int open = 0;
    const auto filters = QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
    for (const QFileInfo& entry : descriptors.entryInfoList(filters))
        open += entry.symLinkTarget() == target ? 1 : 0;
    return open;
}

}  // namespace att::test
