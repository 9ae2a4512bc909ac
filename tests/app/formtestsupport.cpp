/*
 * Drives the form under test through its own controls, with scripted answers in place of real
 * dialogs, and counts the process's open descriptors on a file through the links in /proc.
 */
#include "tests/app/formtestsupport.h"

#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QTimer>
#include <QFileInfo>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace att::test {

void openAndCloseModalDialog(QWidget* parent)
{
    QDialog dialog(parent);
    auto* field = new QLineEdit(&dialog);
    field->setFocus();
    // Queued before exec(), which blocks: the lambda runs inside the dialog's own event loop and
    // is what ends it.
    QTimer::singleShot(0, &dialog, [&dialog] {
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        dialog.accept();
    });
    dialog.exec();
}

void FormHarness::chooseLog(const QString& logPath)
{
    // The answer must be queued before the click, or the chooser finds an empty list and reports a
    // cancel.
    services->answers << logPath;
    form->SpeedButton1->click();
}

void FormHarness::readyToStart(const QString& connectionString, const QString& logPath)
{
    form->setConnectionString(connectionString);
    form->show();
    form->activateWindow();
    // Shortcuts and keyboard focus need the active window.
    EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));
    chooseLog(logPath);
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
