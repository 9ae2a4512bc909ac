#include "app/unit1.h"

#include "settings/connectionsetting.h"
#include "import/importrun.h"
#include "app/magnifiericon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {

constexpr int kClientWidth = 737;
constexpr int kClientHeight = 570;
constexpr int kLabelHeight = 13;

// How often a run's message lines and progress reach the controls. Adding a
// line to the list costs about as much as importing its record, so the list
// should start filling soon after the run; each batch also costs a repaint.
constexpr int kShowIntervalMs = 25;

QFont formFont()
{
    const QString preferred = QStringLiteral("MS Sans Serif");
    if (QFontDatabase::hasFamily(preferred))
        return QFont(preferred, 8);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(8);
    return font;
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
      // Queued, so it reaches the window on its own thread; dropped if the
      // window is gone by then.
      m_importer(std::make_unique<att::ImportThread>(
          [this] { QMetaObject::invokeMethod(this, [this] { runFinished(); }, Qt::QueuedConnection); }))
{
    createControls();
    FormCreate();
}

TForm1::~TForm1()
{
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

    Label1 = new QLabel(QStringLiteral("Log File :"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->move(24, 40);
    fitLabelToText(Label1);

    SpeedButton1 = new QToolButton(this);
    SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
    SpeedButton1->setGeometry(408, 29, 24, 24);
    SpeedButton1->setAutoRaise(true);
    SpeedButton1->setFocusPolicy(Qt::NoFocus);
    SpeedButton1->setIcon(att::magnifierIcon());
    SpeedButton1->setIconSize(QSize(16, 16));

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

    Label2 = new QLabel(this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->move(80, 62);
    QPalette summaryPalette = Label2->palette();
    summaryPalette.setColor(QPalette::WindowText, Qt::blue);
    Label2->setPalette(summaryPalette);
    fitLabelToText(Label2);

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(80, 32, 321, 21);
    Edit1->setReadOnly(true);

    Button1 = new QPushButton(QStringLiteral("Start"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(357, 80, 75, 25);
    Button1->setEnabled(false);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(16, 122, 705, 433);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Memo1);
    Edit1->setFocus();

    OpenDialog1.filter = QStringLiteral("Log file (*.txt)");
    OpenDialog1.initialDir = QStringLiteral(".");
    OpenDialog1.mustExist = false;

    m_outputTimer = new QTimer(this);
    m_outputTimer->setInterval(kShowIntervalMs);

    connect(SpeedButton1, &QToolButton::clicked, this, &TForm1::SpeedButton1Click);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(m_outputTimer, &QTimer::timeout, this, &TForm1::showRunOutput);
}

void TForm1::FormCreate()
{
    m_appDir = att::applicationAppDir();
    m_connectionString = att::LoadConnectionSetting(m_appDir);
}

void TForm1::FormClose()
{
    m_importer->disconnectStore();
}

void TForm1::SpeedButton1Click()
{
    const QString path = m_services->chooseLogFile(this, OpenDialog1);
    if (path.isEmpty())
        return;
    OpenDialog1.fileName = path;
    Edit1->setText(path);
    Button1->setEnabled(true);
}

void TForm1::Button1Click()
{
    if (m_running)
        return;
    m_running = true;
    m_closeRequested = false;
    Button1->setEnabled(false);
    SpeedButton1->setEnabled(false);
    // The run's lines are not the person's edits: keeping them undoable would
    // cost time and memory for each of possibly many thousands of lines.
    Memo1->setUndoRedoEnabled(false);

    m_importer->start(m_connectionString, Edit1->text());
    m_outputTimer->start();
    QEventLoop loop;
    m_runLoop = &loop;
    if (m_importer->isRunning())
        loop.exec();
    m_runLoop = nullptr;
    // The loop also ends when the application quits; the run need not go on then.
    if (m_importer->isRunning())
        m_importer->requestStop();
    const att::RunReport report = m_importer->waitForReport();
    m_outputTimer->stop();
    showRunOutput();

    Memo1->setUndoRedoEnabled(true);
    setBusy(false);
    m_running = false;
    Button1->setEnabled(true);
    SpeedButton1->setEnabled(true);

    if (m_closeRequested) {
        // The person asked to leave; whatever ended the run, nothing more is shown.
        close();
        return;
    }
    switch (report.outcome) {
    case att::RunOutcome::ConnectionFailed:
        m_services->showMessage(this, QStringLiteral("Information"), QString::fromLatin1(att::kConnectionFailedText),
                                QMessageBox::Question);
        // Without a database there is nothing this program can do.
        close();
        break;
    case att::RunOutcome::Failed:
        m_services->showMessage(this, windowTitle(), report.error, QMessageBox::Critical);
        break;
    case att::RunOutcome::Completed:
    case att::RunOutcome::Stopped:
        break;
    }
}

void TForm1::runFinished()
{
    // A late notice of an earlier run finds the next one still running.
    if (m_runLoop && !m_importer->isRunning())
        m_runLoop->quit();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (m_running) {
        // Button1Click is further down this very call stack, waiting for the
        // run; the run stops at its next line or record, and Button1Click
        // closes the window once it has ended.
        m_closeRequested = true;
        m_importer->requestStop();
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_centred || !isWindow())
        return;
    m_centred = true;
    if (QScreen* target = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(target->availableGeometry().center());
        move(frame.topLeft());
    }
}

void TForm1::showRunOutput()
{
    m_importer->takeOutput(m_shownOutput);
    if (m_shownOutput.cleared)
        Memo1->clear();
    if (m_shownOutput.lineCount > 0) {
        // One append per batch: the document and the scroll bar are updated
        // once, not per line.
        Memo1->appendPlainText(m_shownOutput.lines);
        // Emptied but not freed: it goes back to the run, and fresh pages for
        // every batch cost more than the copying itself.
        m_shownOutput.lines.resize(0);
    }
    if (m_shownOutput.progress)
        Gauge1->setValue(*m_shownOutput.progress);
    if (m_shownOutput.summary) {
        Label2->setText(*m_shownOutput.summary);
        fitLabelToText(Label2);
    }
    if (m_shownOutput.busy)
        setBusy(*m_shownOutput.busy);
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
