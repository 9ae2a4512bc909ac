#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

namespace att {

// What the window's file chooser is asked for; it also remembers the last file
// chosen, which the next opening starts from.
struct OpenDialogSettings {
    QString filter;
    QString initialDir;
    bool mustExist = true;
    QString fileName;
};

// The modal dialogs the window opens. The window owns its services; tests give
// it ones that answer without a person.
class WindowServices {
public:
    virtual ~WindowServices() = default;

    // The full path of the file chosen, or empty when the person cancelled.
    virtual QString chooseLogFile(QWidget* parent, const OpenDialogSettings& settings) = 0;
    // Returns once the person has dismissed the message. Non-empty `details`
    // are offered beside the text, for whoever wants to know more.
    virtual void showMessage(QWidget* parent, const QString& title, const QString& text, QMessageBox::Icon icon,
                             const QString& details) = 0;
};

// QFileDialog and QMessageBox; each dialog lives only while it is open.
class DialogServices final : public WindowServices {
public:
    QString chooseLogFile(QWidget* parent, const OpenDialogSettings& settings) override;
    void showMessage(QWidget* parent, const QString& title, const QString& text, QMessageBox::Icon icon,
                     const QString& details) override;
};

}  // namespace att
