#pragma once

#include "app/importthread.h"
#include "app/windowservices.h"

#include <QWidget>

#include <memory>

class QCloseEvent;
class QEventLoop;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QShowEvent;
class QTimer;
class QToolButton;

// The import window. Its controls are Qt children and live as long as it does;
// it owns its dialog services and its import thread, and with it the database
// connection, for its whole life. Button1Click returns once the run has ended;
// meanwhile the run works on the import thread, and the window handles events
// in a nested loop and shows what the run reports in batches. A close asked for
// during a run stops the run and happens once it has ended.
class TForm1 : public QWidget {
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

    void runFinished();
    void showRunOutput();
    void setBusy(bool busy);

    std::unique_ptr<att::WindowServices> m_services;
    std::unique_ptr<att::ImportThread> m_importer;
    QString m_appDir;
    QString m_connectionString;

    bool m_running = false;
    bool m_closeRequested = false;
    bool m_busy = false;
    bool m_centred = false;

    QEventLoop* m_runLoop = nullptr;  // Button1Click's, while it waits for the run
    // Picks up the run's output at intervals, so that a long run redraws the
    // list once per batch instead of once per line.
    QTimer* m_outputTimer = nullptr;
    att::RunOutput m_shownOutput;  // kept to reuse its text buffer
};
