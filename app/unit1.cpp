#include "unit1.h"

#include "attendancestore.h"
#include "connectionsetting.h"
#include "importrun.h"
#include "magnifiericon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QToolButton>

#include <algorithm>

namespace {

constexpr int kClientWidth = 737;
constexpr int kClientHeight = 570;
constexpr int kLabelHeight = 13;

// Events are handled at most this often during a run; the stop flag is still
// checked at every line and record.
constexpr qint64 kEventIntervalMs = 5;
// Buffered message lines and progress reach the controls at most this often.
constexpr qint64 kFlushIntervalMs = 100;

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
      m_store(std::make_unique<att::AttendanceStore>())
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

    connect(SpeedButton1, &QToolButton::clicked, this, &TForm1::SpeedButton1Click);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
}

void TForm1::FormCreate()
{
    m_appDir = att::applicationAppDir();
    m_connectionString = att::LoadConnectionSetting(m_appDir);
}

void TForm1::FormClose()
{
    m_store->Disconnect();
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
    m_pendingText.clear();
    m_pendingLineCount = 0;
    m_progressPending = false;
    m_sinceEvents.start();
    m_sinceFlush.start();
    // The run's lines are not the person's edits: keeping them undoable would
    // cost time and memory for each of possibly many thousands of lines.
    Memo1->setUndoRedoEnabled(false);

    att::ImportRun run(*m_store, *this);
    const att::RunReport report = run.run(m_connectionString, Edit1->text());

    flushRunOutput();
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

void TForm1::closeEvent(QCloseEvent* event)
{
    if (m_running) {
        // The run is further down this very call stack; it stops at its next
        // line or record, and Button1Click closes the window once it returned.
        m_closeRequested = true;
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

void TForm1::clearMessages()
{
    m_pendingText.resize(0);
    m_pendingLineCount = 0;
    Memo1->clear();
}

void TForm1::appendMessage(const QString& line)
{
    if (m_pendingLineCount++ > 0)
        m_pendingText += u'\n';
    m_pendingText += line;
}

void TForm1::setProgress(int value)
{
    m_pendingProgress = value;
    m_progressPending = true;
}

void TForm1::setSummary(const QString& text)
{
    Label2->setText(text);
    fitLabelToText(Label2);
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

bool TForm1::processPendingEvents()
{
    if (m_sinceEvents.elapsed() >= kEventIntervalMs) {
        if (m_sinceFlush.elapsed() >= kFlushIntervalMs)
            flushRunOutput();
        QCoreApplication::processEvents();
        m_sinceEvents.start();
    }
    return !m_closeRequested;
}

void TForm1::flushRunOutput()
{
    if (m_pendingLineCount > 0) {
        // One append per batch: the document and the scroll bar are updated
        // once, not per line.
        Memo1->appendPlainText(m_pendingText);
        // Keeps the buffer's memory: fresh pages for every batch cost more
        // than the copying itself.
        m_pendingText.resize(0);
        m_pendingLineCount = 0;
    }
    if (m_progressPending) {
        Gauge1->setValue(m_pendingProgress);
        m_progressPending = false;
    }
    m_sinceFlush.start();
}
