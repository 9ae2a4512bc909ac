#pragma once

#include "app/importworker.h"
#include "app/linememo.h"
#include "app/windowservices.h"

#include <QRect>
#include <QThread>
#include <QWidget>

#include <memory>
#include <optional>

class QCloseEvent;
class QEventLoop;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QShortcut;
class QMoveEvent;
class QShowEvent;
class QToolButton;

// The import window. Its controls are Qt children and live as long as it does;
// it owns its dialog services and its import thread, and through the thread's
// worker the database connection, for its whole life. Button1Click returns
// once the run has ended; meanwhile the run works on the import thread, and
// the window handles events in a nested loop and shows what the run reports in
// batches. A close asked for during a run stops the run and happens once it
// has ended; Escape stops the run and leaves the window open.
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
    TLineMemo* Memo1 = nullptr;
    att::OpenDialogSettings OpenDialog1;

    const QString& AppDir() const { return m_appDir; }
    const QString& ConnectionString() const { return m_connectionString; }
    // Replaces the connection found at start-up; the next run uses it.
    void setConnectionString(const QString& connectionString);
    // Which database the window uses, for its tooltip and the connection
    // failure's details: the engine and file or host, never a password or
    // the connection string; and what is wrong with Att.ini's setting.
    QString DatabaseText() const;
    bool isRunning() const { return m_running; }

    // Centres the window on its screen's available area when it is first
    // shown, never past the area's top-left corner; shrinks it first where the
    // area cannot hold it (fitToScreenArea).
    void setVisible(bool visible) override;

    // Where `available` (a screen's area free of panels) cannot hold the
    // window with a frame that adds `frameExtra`, the window shrinks to fit,
    // down to the size that keeps every control: the list gives up the width
    // and height, and every other control keeps its place. Otherwise, and
    // when the area grows back, the window has its full size.
    void fitToScreenArea(const QRect& available, const QSize& frameExtra);

signals:
    // Queued to the worker on the import thread.
    void runRequested(const QString& connectionString, const QString& logPath);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // The window's size as designed, and the list's place in it; the list
    // gives up what a small screen cannot hold (fitToScreenArea).
    static constexpr int kClientWidth = 737;
    static constexpr int kClientHeight = 570;
    static constexpr QRect kMemoGeometry{16, 122, 705, 433};

    void createControls();
    // The log's label, path box and chooser button.
    void createLogChoice();
    // The gauge, the summary and Start.
    void createRunControls();
    void createMessageList();
    void createShortcuts();
    void FormCreate();
    void FormClose();
    void SpeedButton1Click();
    void Button1Click();

    void centreOnFrame();
    // What the frame adds to the window's size, as far as it can be told
    // before the window is framed.
    QSize expectedFrameExtra() const;
    void stopRun();
    void waitForRunEnd();
    void showRunOutput(const att::RunOutput& output);
    void runEnded(const att::RunReport& report);
    // What the list and the summary add once a run has ended.
    void showRunEnd(const att::RunReport& report);
    // The message for a run that failed.
    void showFailure(const att::RunReport& report);
    // The wait cursor, from Start until the run has ended.
    void setBusy(bool busy);

    std::unique_ptr<att::WindowServices> m_services;
    QThread m_importThread;
    att::ImportWorker* m_worker = nullptr;  // lives on m_importThread, deleted when it finishes
    QShortcut* m_stopShortcut = nullptr;
    QString m_appDir;
    QString m_connectionString;
    QString m_settingProblem;  // Att.ini's DBConnection value gives no connection string: why

    bool m_running = false;
    bool m_closeRequested = false;
    bool m_busy = false;
    bool m_placed = false;
    bool m_centredOnFrame = false;
    bool m_focusStartWhenActive = false;  // a log was chosen while a dialog had the focus

    QEventLoop* m_runLoop = nullptr;       // Button1Click's, while it waits for the run
    std::optional<att::RunReport> m_report;  // of the run that ended last
};
