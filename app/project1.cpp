#include "app/unit1.h"

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

namespace {

// For documentation pictures only: with ATT_SCREENSHOT_LOG and
// ATT_SCREENSHOT_FILE set, the program imports that log as if it had been
// chosen and started by hand, saves the window as a picture to that file and
// quits. Without both variables nothing changes.
void armScreenshot(TForm1& form)
{
    const QString logPath = qEnvironmentVariable("ATT_SCREENSHOT_LOG");
    const QString imagePath = qEnvironmentVariable("ATT_SCREENSHOT_FILE");
    if (logPath.isEmpty() || imagePath.isEmpty())
        return;
    QTimer::singleShot(0, &form, [&form, logPath, imagePath] {
        form.Edit1->setText(logPath);
        form.Button1->setEnabled(true);
        form.Button1->click();
        form.grab().save(imagePath);
        QCoreApplication::quit();
    });
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const QString title = QStringLiteral("Read record from log file");
    QApplication::setApplicationName(title);
    QApplication::setApplicationDisplayName(title);

    TForm1 Form1;
    Form1.show();
    armScreenshot(Form1);
    return application.exec();
}
