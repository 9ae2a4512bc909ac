#pragma once

#include "app/unit1.h"
#include "app/windowservices.h"
#include "tests/common/logfixtures.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace att::test {

// Opens a modal dialog on `parent`, focused, and closes it once it is active.
void openAndCloseModalDialog(QWidget* parent);

// Answers the window's dialogs from a script and keeps what they were asked.
class ScriptedServices final : public WindowServices {
public:
    struct Message {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QString details;
    };

    QString chooseLogFile(QWidget* parent, const OpenDialogSettings& settings) override
    {
        chooserSettings << settings;
        if (modalChooser)
            openAndCloseModalDialog(parent);
        return answers.isEmpty() ? QString() : answers.takeFirst();
    }

    void showMessage(QWidget*, const QString& title, const QString& text, QMessageBox::Icon icon,
                     const QString& details) override
    {
        messages << Message{title, text, icon, details};
    }

    QStringList answers;  // one per opening of the chooser; empty means cancel
    // The chooser opens a real modal dialog, which takes the focus and the
    // active window while it is open, as the file chooser does.
    bool modalChooser = false;
    QList<OpenDialogSettings> chooserSettings;
    QList<Message> messages;
};

// A window with scripted dialogs; `services` stays owned by the window.
struct FormHarness {
    FormHarness()
    {
        auto scripted = std::make_unique<ScriptedServices>();
        services = scripted.get();
        form = std::make_unique<TForm1>(std::move(scripted));
    }

    // Chooses `logPath` through the file chooser, as a person would.
    void chooseLog(const QString& logPath);

    // The window as a person finds it before pressing Start: shown and
    // active, using `connectionString`, with `logPath` chosen.
    void readyToStart(const QString& connectionString, const QString& logPath);

    ScriptedServices* services = nullptr;
    std::unique_ptr<TForm1> form;
};

// The worked example's log, and what a second import of it reports.
inline const QByteArray& kOneRecordLog = kWorkedLog;
inline const QString kOneRecordRepeat = QStringLiteral("Repeat Record, ") + kWorkedRecord;

// How many file descriptors of this process have the file at `path` open, or
// -1 where the system does not tell (only Linux does, through /proc).
int openHandleCount(const QString& path);

}  // namespace att::test
