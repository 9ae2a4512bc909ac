#include "tests/app/formtestsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QToolButton>

namespace att::test {

void FormHarness::chooseLog(const QString& logPath)
{
    services->answers << logPath;
    form->SpeedButton1->click();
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
