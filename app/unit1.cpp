#include "app/unit1.h"

#include "settings/connectionsetting.h"
#include "store/connectiontarget.h"
#include "import/importrun.h"
#include "import/outcometext.h"
#include "app/linememo.h"
#include "app/magnifiericon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>

#include <algorithm>

namespace {

constexpr int kLabelHeight = 13;

QFont formFont()
{
    const QString preferred = QStringLiteral("MS Sans Serif");
    if (QFontDatabase::hasFamily(preferred))
        return QFont(preferred, 8);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(8);
    return font;
}

// The window's words for a database that was reached but cannot be used now.
const QString kDatabaseLockedText =
    QStringLiteral("The database is in use by another program; try again when it is free");
const QString kDatabaseReadOnlyText =
    QStringLiteral("The database cannot be written to: it is read-only, or this user may not change it");

// The list's last line after a run that skipped lines it could not read:
// damaged packet lines, or every line of a file that holds no packet line.
// Empty when nothing was skipped that way.
QString skippedLinesText(const att::RunReport& report)
{
    std::int64_t skipped = report.malformedLines;
    if (skipped == 0 && report.packetLines == 0)
        skipped = report.otherLines;
    if (skipped == 0)
        return QString();
    return skipped == 1 ? QStringLiteral("1 line could not be read and was skipped")
                        : QStringLiteral("%1 lines could not be read and were skipped").arg(skipped);
}

// Labels grow to their text from a fixed top-left corner, so a substitute font
// wider than the intended one never cuts a caption short.
void fitLabelToText(QLabel* label)
{
    const QSize hint = label->sizeHint();
    label->resize(hint.width(), std::max(kLabelHeight, hint.height()));
}

}  // namespace

TForm1::TForm1(std::unique_ptr<att::WindowServices> services, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_services(services ? std::move(services) : std::make_unique<att::DialogServices>()),
      m_worker(new att::ImportWorker)
{
    m_importThread.setObjectName(QStringLiteral("import"));
    m_worker->moveToThread(&m_importThread);
    connect(&m_importThread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(this, &TForm1::runRequested, m_worker, &att::ImportWorker::run);
    connect(m_worker, &att::ImportWorker::outputReady, this, &TForm1::showRunOutput);
    connect(m_worker, &att::ImportWorker::runEnded, this, &TForm1::runEnded);
    m_importThread.start();

    createControls();
    FormCreate();
}

TForm1::~TForm1()
{
    m_worker->requestStop();
    m_importThread.quit();
    // The worker, and with it the database connection, goes with the thread.
    m_importThread.wait();
    setBusy(false);
}

void TForm1::createControls()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Read record from log file"));
    setFixedSize(kClientWidth, kClientHeight);
    setFont(formFont());
    QPalette formPalette = palette();
    formPalette.setColor(QPalette::Window, formPalette.color(QPalette::Button));
    setPalette(formPalette);
    setAutoFillBackground(true);

    createLogChoice();
    createRunControls();
    createMessageList();

    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Memo1);
    Edit1->setFocus();
    createShortcuts();
}

void TForm1::createLogChoice()
{
    Label1 = new QLabel(QStringLiteral("Log File :"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->move(24, 40);
    fitLabelToText(Label1);

    SpeedButton1 = new QToolButton(this);
    SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
    SpeedButton1->setGeometry(408, 29, 24, 24);
    SpeedButton1->setAutoRaise(true);
    // Reached from the keyboard through Ctrl+O instead.
    SpeedButton1->setFocusPolicy(Qt::NoFocus);
    SpeedButton1->setIcon(att::magnifierIcon());
    SpeedButton1->setIconSize(QSize(16, 16));
    SpeedButton1->setToolTip(QStringLiteral("Choose the log file (Ctrl+O)"));
    SpeedButton1->setAccessibleName(QStringLiteral("Choose the log file"));
    SpeedButton1->setAccessibleDescription(QStringLiteral("Opens the file chooser; Ctrl+O does the same"));

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(80, 32, 321, 21);
    Edit1->setReadOnly(true);
    Edit1->setAccessibleName(QStringLiteral("Log file"));
    Label1->setBuddy(Edit1);

    OpenDialog1.filter = QStringLiteral("Log file (*.txt)");
    OpenDialog1.initialDir = QStringLiteral(".");
    OpenDialog1.mustExist = false;
}

void TForm1::createRunControls()
{
    Gauge1 = new QProgressBar(this);
    Gauge1->setObjectName(QStringLiteral("Gauge1"));
    Gauge1->setGeometry(80, 83, 265, 21);
    Gauge1->setOrientation(Qt::Horizontal);
    Gauge1->setRange(0, 100);
    Gauge1->setValue(0);
    Gauge1->setTextVisible(true);
    Gauge1->setFormat(QStringLiteral("%p%"));
    Gauge1->setAlignment(Qt::AlignCenter);
    QPalette gaugePalette = Gauge1->palette();
    gaugePalette.setColor(QPalette::Highlight, Qt::blue);
    Gauge1->setPalette(gaugePalette);
    Gauge1->setAccessibleName(QStringLiteral("Import progress"));

    Label2 = new QLabel(this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->move(80, 62);
    QPalette summaryPalette = Label2->palette();
    summaryPalette.setColor(QPalette::WindowText, Qt::blue);
    Label2->setPalette(summaryPalette);
    fitLabelToText(Label2);

    Button1 = new QPushButton(QStringLiteral("Start"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(357, 80, 75, 25);
    Button1->setEnabled(false);
    // Enter presses it when it has the focus, as Space does.
    Button1->setAutoDefault(true);
    Button1->setAccessibleDescription(QStringLiteral("Imports the chosen log file into the attendance database"));
}

void TForm1::createMessageList()
{
    Memo1 = new TLineMemo(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(kMemoGeometry);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setAccessibleName(QStringLiteral("Messages"));
    // Tab goes on to the next control, so that the keyboard can leave the
    // list; Ctrl+Tab puts a tab into it.
    auto* tabShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), Memo1);
    tabShortcut->setContext(Qt::WidgetShortcut);
    connect(tabShortcut, &QShortcut::activated, Memo1, [this] { Memo1->insertPlainText(QStringLiteral("\t")); });
}

void TForm1::createShortcuts()
{
    // The magnifier takes no focus, and the path box is read-only: this is
    // how the keyboard chooses a log. A click on a disabled button does
    // nothing, so there is no choosing during a run.
    auto* chooseShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
    connect(chooseShortcut, &QShortcut::activated, SpeedButton1, &QToolButton::click);
    m_stopShortcut = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    m_stopShortcut->setEnabled(false);
    connect(m_stopShortcut, &QShortcut::activated, this, &TForm1::stopRun);

    connect(SpeedButton1, &QToolButton::clicked, this, &TForm1::SpeedButton1Click);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
}

void TForm1::FormCreate()
{
    m_appDir = att::applicationAppDir();
    const att::ConnectionSetting setting = att::loadConnectionSetting(m_appDir);
    m_settingProblem = setting.problem.isEmpty() ? QString() : setting.iniPath + QStringLiteral(": ") + setting.problem;
    setConnectionString(setting.connectionString);
}

void TForm1::setConnectionString(const QString& connectionString)
{
    m_connectionString = connectionString;
    // Hovering over the window tells which database Start writes to.
    setToolTip(DatabaseText());
}

QString TForm1::DatabaseText() const
{
    att::ConnectionTarget target;
    att::resolveConnection(m_connectionString, &target, att::DatabaseFile::MayBeCreated);
    QString text = QStringLiteral("Database: ") +
                   (target.description.isEmpty() ? QStringLiteral("none: the connection string cannot be read")
                                                 : target.description);
    if (!m_settingProblem.isEmpty())
        text += u'\n' + m_settingProblem;
    return text;
}

void TForm1::FormClose()
{
    // Blocks until the worker has done it; no run is going on, so it is idle.
    QMetaObject::invokeMethod(m_worker, &att::ImportWorker::disconnectStore, Qt::BlockingQueuedConnection);
}

void TForm1::SpeedButton1Click()
{
    const QString path = m_services->chooseLogFile(this, OpenDialog1);
    if (path.isEmpty())
        return;
    OpenDialog1.fileName = path;
    Edit1->setText(path);
    Button1->setEnabled(true);
    // What comes next is Start; the path box cannot be edited. The window
    // may become active again only after the chooser has gone, and then
    // gives the focus back to where it was before the chooser opened.
    Button1->setFocus();
    m_focusStartWhenActive = !isActiveWindow();
}

void TForm1::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_focusStartWhenActive) {
        m_focusStartWhenActive = false;
        Button1->setFocus(Qt::ActiveWindowFocusReason);
    }
}

void TForm1::Button1Click()
{
    if (m_running)
        return;
    m_running = true;
    m_closeRequested = false;
    m_report.reset();
    Button1->setEnabled(false);
    SpeedButton1->setEnabled(false);
    m_stopShortcut->setEnabled(true);
    // The run's lines are not the person's edits: keeping them undoable would
    // cost time and memory for each of possibly many thousands of lines.
    Memo1->setUndoRedoEnabled(false);

    m_worker->clearStopRequest();
    emit runRequested(m_connectionString, Edit1->text());
    // The run works on the database until it ends.
    setBusy(true);
    QEventLoop loop;
    m_runLoop = &loop;
    loop.exec();
    m_runLoop = nullptr;
    // The loop also ends when the application quits; the run need not go on then.
    if (!m_report)
        waitForRunEnd();
    const att::RunReport report = *m_report;

    showRunEnd(report);
    Memo1->setUndoRedoEnabled(true);
    setBusy(false);
    m_running = false;
    m_stopShortcut->setEnabled(false);
    Button1->setEnabled(true);
    SpeedButton1->setEnabled(true);
    // Disabled, Start lost the focus to the list; it is what comes next.
    Button1->setFocus();

    if (m_closeRequested) {
        // The person asked to leave; whatever ended the run, nothing more is shown.
        close();
        return;
    }
    switch (report.outcome) {
    case att::RunOutcome::ConnectionFailed:
        m_services->showMessage(this, QStringLiteral("Information"),
                                att::connectionFailedText(m_connectionString, report.error),
                                QMessageBox::Question, report.error + u'\n' + DatabaseText());
        // Without a database there is nothing this program can do.
        close();
        break;
    case att::RunOutcome::Failed:
        showFailure(report);
        break;
    case att::RunOutcome::Completed:
    case att::RunOutcome::Stopped:
        break;
    }
}

void TForm1::showRunEnd(const att::RunReport& report)
{
    if (report.outcome == att::RunOutcome::ConnectionFailed)
        return;
    if (const QString skipped = skippedLinesText(report); !skipped.isEmpty())
        Memo1->appendLines(skipped);
    if (report.outcome == att::RunOutcome::Stopped) {
        Label2->setText(att::summaryText(report.recordCount, report.successCount) + QStringLiteral(" (stopped)"));
        fitLabelToText(Label2);
    }
}

void TForm1::showFailure(const att::RunReport& report)
{
    // A database that was reached but cannot be used now: plain words, and
    // the database's own in the details.
    switch (report.cause) {
    case att::StoreError::Cause::Locked:
        m_services->showMessage(this, windowTitle(), kDatabaseLockedText, QMessageBox::Warning, report.error);
        return;
    case att::StoreError::Cause::ReadOnly:
        m_services->showMessage(this, windowTitle(), kDatabaseReadOnlyText, QMessageBox::Warning, report.error);
        return;
    case att::StoreError::Cause::Stopped:
    case att::StoreError::Cause::Other:
        break;
    }
    m_services->showMessage(this, windowTitle(), report.error, QMessageBox::Critical, QString());
}

void TForm1::stopRun()
{
    if (m_running)
        m_worker->requestStop();
}

void TForm1::waitForRunEnd()
{
    m_worker->requestStop();
    // Queued behind the run on the import thread, so it returns once the run
    // has ended; the run's last output and its end then wait in this thread's
    // queue, and are delivered here without an event loop.
    QMetaObject::invokeMethod(m_worker, [] {}, Qt::BlockingQueuedConnection);
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void TForm1::runEnded(const att::RunReport& report)
{
    m_report = report;
    if (m_runLoop)
        m_runLoop->quit();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (m_running) {
        // Button1Click is further down this very call stack, waiting for the
        // run; the run stops at its next line or record, and Button1Click
        // closes the window once it has ended.
        m_closeRequested = true;
        m_worker->requestStop();
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
}

void TForm1::showRunOutput(const att::RunOutput& output)
{
    if (output.cleared)
        Memo1->clear();
    // One append per batch: the list and its scroll bars are updated once,
    // not per line.
    if (output.lineCount > 0)
        Memo1->appendUtf8Lines(output.lines);
    if (output.progress)
        Gauge1->setValue(*output.progress);
    if (output.summary) {
        Label2->setText(*output.summary);
        fitLabelToText(Label2);
    }
    m_worker->outputTaken();
}

void TForm1::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}
