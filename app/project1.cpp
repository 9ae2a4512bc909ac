/*
 * Names the application, shows its one window and runs the event loop, whose result becomes the
 * exit code.
 */
#include "app/unit1.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const QString title = QStringLiteral("Read record from log file");
    QApplication::setApplicationName(title);
    QApplication::setApplicationDisplayName(title);

    TForm1 Form1;
    Form1.show();
    return application.exec();
}
