/*
 * Shows the window's dialogs as modal Qt dialogs on the stack, each call blocking until the person
 * answers.
 */
#include "app/windowservices.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace att {

QString DialogServices::chooseLogFile(QWidget* parent, const OpenDialogSettings& settings)
{
    QFileDialog dialog(parent, QString(), settings.initialDir, settings.filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(settings.mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // The settings are const here, so remembering the chosen file is the caller's task.
    if (!settings.fileName.isEmpty()) {
        // Reopens where the last file was chosen.
        const QFileInfo last(settings.fileName);
        // Overrides the initialDir passed to the constructor.
        dialog.setDirectory(last.absolutePath());
        dialog.selectFile(last.fileName());
    }
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty())
        return QString();
    // Qt reports paths with forward slashes; the caller gets the platform's own separators.
    return QDir::toNativeSeparators(QFileInfo(files.first()).absoluteFilePath());
}

void DialogServices::showMessage(QWidget* parent, const QString& title, const QString& text, QMessageBox::Icon icon,
                                 const QString& details)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // With empty details the box shows no button for them.
    box.setDetailedText(details);
    box.exec();
}

}  // namespace att
