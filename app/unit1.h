#pragma once

#include "importobserver.h"
#include "windowservices.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <memory>

class QCloseEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QShowEvent;
class QToolButton;

namespace att {
class AttendanceStore;
}

// The import window. Its controls are Qt children and live as long as it does;
// it owns its database connection and its dialog services for its whole life.
// An import runs inside Button1Click on this thread, handling events as it
// goes; a close asked for meanwhile stops the run and happens once it returned.
class TForm1 : public QWidget, private att::ImportObserver {
    Q_OBJECT

public:
    // Null `services` means the real dialogs.
    explicit TForm1(std::unique_ptr<att::WindowServices> services = nullptr, QWidget* parent = nullptr);
    ~TForm1() override;

    QLabel* Label1 = nullptr;
    QToolButton* SpeedButton1 = nullptr;
    QProgressBar* Gauge1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QPushButton* Button1 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    att::OpenDialogSettings OpenDialog1;

    const QString& AppDir() const { return m_appDir; }
    const QString& ConnectionString() const { return m_connectionString; }
    // Replaces the connection found at start-up; the next run uses it.
    void setConnectionString(const QString& connectionString) { m_connectionString = connectionString; }
    bool isRunning() const { return m_running; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void createControls();
    void FormCreate();
    void FormClose();
    void SpeedButton1Click();
    void Button1Click();

    void clearMessages() override;
    void appendMessage(const QString& line) override;
    void setProgress(int value) override;
    void setSummary(const QString& text) override;
    void setBusy(bool busy) override;
    bool processPendingEvents() override;

    void flushRunOutput();

    std::unique_ptr<att::WindowServices> m_services;
    std::unique_ptr<att::AttendanceStore> m_store;
    QString m_appDir;
    QString m_connectionString;

    bool m_running = false;
    bool m_closeRequested = false;
    bool m_busy = false;
    bool m_centred = false;

    // Run output waits here until the next flush, so a long run repaints a few
    // times a second instead of once per line.
    QString m_pendingText;  // lines joined by '\n'
    int m_pendingLineCount = 0;
    int m_pendingProgress = 0;
    bool m_progressPending = false;
    QElapsedTimer m_sinceEvents;
    QElapsedTimer m_sinceFlush;
};
