/*
 * Drives the main window as a user would, by clicks, keys and closing it, and checks what it
 * shows, which messages it raises and what ends up in the database. A harness owns the form and
 * scripted services, which supply the file chooser's answers and record the chooser settings and
 * message boxes. Clicking Start returns once the run has ended, so most tests click and then look
 * at the result. Tests that must act in the middle of a run set a timer first; its callback is
 * served while the click is still in progress. Many runs are checked twice, by the summary label
 * and by counting rows in Checkinout.
 */
#include "store/attendancestore.h"
#include "settings/connectionsetting.h"
#include "tests/app/formtestsupport.h"
#include "import/importrun.h"
#include "import/outcometext.h"
#include "tests/common/messageobserver.h"
#include "tests/common/testdatabase.h"
#include "app/unit1.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

// Readable failures; found by argument-dependent lookup, hence global.
static std::ostream& operator<<(std::ostream& out, const QRect& rect)
{
    // Position first, then size: the chooser button's place reads "408,29 24x24".
    return out << rect.x() << ',' << rect.y() << ' ' << rect.width() << 'x' << rect.height();
}

static std::ostream& operator<<(std::ostream& out, const QSize& size)
{
    return out << size.width() << 'x' << size.height();
}

static std::ostream& operator<<(std::ostream& out, const QPoint& point)
{
    return out << point.x() << ',' << point.y();
}

namespace att {
namespace {

using test::FormHarness;
using test::TestDatabase;

// Title of the window, and also of the message boxes that report a failed run or a busy database;
// a failed connection has a title of its own.
const QString kTitle = QStringLiteral("Read record from log file");

// Splits the list's text into its lines. An empty text gives an empty list, because split() would
// return one empty string and a list without messages would count as one line.
QStringList memoLines(const TForm1& form)
{
    const QString text = form.Memo1->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

// The minimum and maximum size both equal the actual size, so the user cannot resize the window;
// the missing minimize and maximize buttons go with that.
TEST(Form1, HasItsFixedLayout)
{
    FormHarness harness;
    TForm1& form = *harness.form;

    EXPECT_EQ(form.objectName(), QStringLiteral("Form1"));
    EXPECT_EQ(form.windowTitle(), kTitle);
    EXPECT_EQ(form.size(), QSize(737, 570));
    EXPECT_EQ(form.minimumSize(), QSize(737, 570));
    EXPECT_EQ(form.maximumSize(), QSize(737, 570));
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(form.font().pointSize(), 8);
    EXPECT_EQ(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));

    // Each entry ties an object name to the form's own pointer and the expected place, so one loop
    // checks that looking up the name finds this very widget and that it sits where it should.
    struct Placed {
        const char* name;
        QWidget* widget;
        QRect geometry;
    };
    const Placed placed[] = {
        {"SpeedButton1", form.SpeedButton1, QRect(408, 29, 24, 24)},
        {"Gauge1", form.Gauge1, QRect(80, 83, 265, 21)},
        {"Edit1", form.Edit1, QRect(80, 32, 321, 21)},
        {"Button1", form.Button1, QRect(357, 80, 75, 25)},
        {"Memo1", form.Memo1, QRect(16, 122, 705, 433)},
    };
    for (const Placed& control : placed) {
        SCOPED_TRACE(control.name);
        EXPECT_EQ(form.findChild<QWidget*>(QString::fromLatin1(control.name)), control.widget);
        EXPECT_EQ(control.widget->geometry(), control.geometry);
    }

    // Labels keep their corner and grow to their caption.
    EXPECT_EQ(form.findChild<QLabel*>(QStringLiteral("Label1")), form.Label1);
    EXPECT_EQ(form.findChild<QLabel*>(QStringLiteral("Label2")), form.Label2);
    EXPECT_EQ(form.Label1->pos(), QPoint(24, 40));
    EXPECT_EQ(form.Label2->pos(), QPoint(80, 62));
    // Text width depends on the installed font, so the label is held to a lower bound measured
    // with its own font metrics rather than to an exact width.
    EXPECT_GE(form.Label1->width(), form.Label1->fontMetrics().horizontalAdvance(form.Label1->text()));
    EXPECT_GE(form.Label1->height(), 13);

    // Tab order: Edit1, Button1, Memo1 and round again; nothing else takes the tab.
    QStringList tabStops;
    // The focus chain is a ring that also holds widgets the Tab key passes over. The walk
    // therefore filters by focus policy and ends when it is back at Edit1; a do-while is needed
    // because the start is also the end.
    QWidget* widget = form.Edit1;
    do {
        if (widget->focusPolicy() & Qt::TabFocus)
            tabStops << widget->objectName();
        widget = widget->nextInFocusChain();
    } while (widget != form.Edit1);
    EXPECT_EQ(tabStops, (QStringList{QStringLiteral("Edit1"), QStringLiteral("Button1"), QStringLiteral("Memo1")}));
}

// A screen area too small for the window (1024 x 768 at 200%, 1366 x 768 at
// 150%): the window shrinks to fit, the list gives up the width and height,
// every other control keeps its place; a larger area gives the full size back.
TEST(Form1, ShrinksToASmallScreenAndTheListGivesUpTheRoom)
{
    FormHarness harness;
    TForm1& form = *harness.form;
    // The room the window frame takes around the contents. It comes off the available area first:
    // 512 - 8 = 504 wide and 364 - 30 = 334 high in the first case.
    const QSize frameExtra(8, 30);
    struct Case {
        const char* name;
        QRect available;
        QSize size;
    };
    // In the second case the width has room (911 - 8 = 903, more than 737) and the height has not
    // (487 - 30 = 457), so just one dimension shrinks. The cases run on the same form in this
    // order, and the last one shows that a shrunk window grows back to 737 x 570.
    const Case cases[] = {
        {"1024x768 at 2x", QRect(0, 0, 512, 364), QSize(504, 334)},
        {"1366x768 at 1.5x", QRect(0, 0, 911, 487), QSize(737, 457)},
        {"1920x1080", QRect(0, 0, 1920, 1040), QSize(737, 570)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form.fitToScreenArea(c.available, frameExtra);
        EXPECT_EQ(form.size(), c.size);
        EXPECT_EQ(form.minimumSize(), c.size);
        EXPECT_EQ(form.maximumSize(), c.size);
        // The list keeps its corner and its margins: 16 on either side and 15 below, since 122 +
        // 15 = 137. A window of 504 x 334 leaves it 472 x 197, the full window 705 x 433.
        EXPECT_EQ(form.Memo1->geometry(), QRect(16, 122, c.size.width() - 32, c.size.height() - 137));
        EXPECT_EQ(form.Edit1->geometry(), QRect(80, 32, 321, 21));
        EXPECT_EQ(form.SpeedButton1->geometry(), QRect(408, 29, 24, 24));
        EXPECT_EQ(form.Button1->geometry(), QRect(357, 80, 75, 25));
        EXPECT_EQ(form.Gauge1->geometry(), QRect(80, 83, 265, 21));
        // Everything stays inside the window, the list's scroll bars included.
        for (QWidget* control : form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            EXPECT_TRUE(form.rect().contains(control->geometry())) << control->objectName().toStdString();
    }
}

// Before a log is chosen there is nothing to run, so Start is disabled while the chooser button
// works. The path box is read-only and is filled through the chooser; the list accepts typing.
TEST(Form1, StartsReadyToChooseALog)
{
    FormHarness harness;
    TForm1& form = *harness.form;

    EXPECT_EQ(form.Label1->text(), QStringLiteral("Log File :"));
    EXPECT_TRUE(form.Label2->text().isEmpty());
    EXPECT_TRUE(form.Edit1->text().isEmpty());
    EXPECT_TRUE(form.Edit1->isReadOnly());
    EXPECT_EQ(form.Button1->text(), QStringLiteral("Start"));
    EXPECT_FALSE(form.Button1->isEnabled());
    EXPECT_TRUE(form.SpeedButton1->isEnabled());
    EXPECT_FALSE(form.SpeedButton1->icon().pixmap(16, 16).isNull());
    EXPECT_EQ(form.Gauge1->value(), 0);
    EXPECT_EQ(form.Gauge1->text(), QStringLiteral("0%"));
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    EXPECT_FALSE(form.Memo1->isReadOnly());
    // The expected value is loaded the same way here, so the check holds whatever connection is
    // configured where the tests run.
    EXPECT_EQ(form.ConnectionString(), LoadConnectionSetting(applicationAppDir()));
}

TEST(Form1, ShowsCentredOnTheScreen)
{
    FormHarness harness;
    TForm1& form = *harness.form;
    form.show();
    // Lets the pending show and move events through before the geometry is read.
    QApplication::processEvents();

    const QRect screen = form.screen()->availableGeometry();
    EXPECT_EQ(form.size(), QSize(737, 570));
    // QRect::center() works in whole pixels, so frame and screen may differ by a pixel in each
    // direction; the sum of both distances may be 2 at most. The frame is compared, not just the
    // contents.
    EXPECT_LE((form.frameGeometry().center() - screen.center()).manhattanLength(), 2);
}

TEST(Form1, ChoosingALogEnablesStartAndCancellingChangesNothing)
{
    FormHarness harness;
    TForm1& form = *harness.form;
    // Native separators on both sides keep the comparison exact on a platform that writes paths
    // with backslashes.
    const QString chosen = QDir::toNativeSeparators(QStringLiteral("/logs/today.txt"));

    harness.chooseLog(chosen);
    EXPECT_EQ(form.Edit1->text(), chosen);
    EXPECT_TRUE(form.Button1->isEnabled());
    // An assertion rather than an expectation: the next lines index the list, which must not be
    // empty.
    ASSERT_EQ(harness.services->chooserSettings.size(), 1);
    EXPECT_EQ(harness.services->chooserSettings[0].filter, QStringLiteral("Log file (*.txt)"));
    EXPECT_EQ(harness.services->chooserSettings[0].initialDir, QStringLiteral("."));
    EXPECT_FALSE(harness.services->chooserSettings[0].mustExist);

    // An empty answer is how the chooser reports a cancel. The path and the enabled Start button
    // must survive it, and this second opening must have been offered the earlier choice as its
    // file name.
    harness.chooseLog(QString());
    EXPECT_EQ(form.Edit1->text(), chosen);
    EXPECT_TRUE(form.Button1->isEnabled());
    ASSERT_EQ(harness.services->chooserSettings.size(), 2);
    EXPECT_EQ(harness.services->chooserSettings[1].fileName, chosen);
}

// The other half of the cancel rule: with no earlier choice to keep, a cancel must not enable
// Start with an empty path.
TEST(Form1, CancellingTheFirstChoiceLeavesStartDisabled)
{
    FormHarness harness;
    harness.chooseLog(QString());
    EXPECT_TRUE(harness.form->Edit1->text().isEmpty());
    EXPECT_FALSE(harness.form->Button1->isEnabled());
}

TEST(Form1, SecondRunOfALogShowsItsRecordsAsRepeats)
{
    TestDatabase db;
    FormHarness harness;
    TForm1& form = *harness.form;
    harness.readyToStart(db.connectionString(), db.writeFile(QStringLiteral("log.txt"), test::kOneRecordLog));

    form.Button1->click();
    // A stored record leaves no line in the list; the summary alone reports it.
    EXPECT_TRUE(memoLines(form).isEmpty());
    EXPECT_EQ(form.Label2->text(), QStringLiteral("Records number:1 ; Success:1"));

    // Text left in the list before a run must be gone after it: the comparison below allows the
    // repeat's line and nothing else.
    form.Memo1->setPlainText(QStringLiteral("typed by hand"));
    form.Button1->click();
    EXPECT_EQ(memoLines(form), QStringList{test::kOneRecordRepeat});
    EXPECT_EQ(form.Label2->text(), QStringLiteral("Records number:1 ; Success:0"));
    EXPECT_GE(form.Label2->width(), form.Label2->fontMetrics().horizontalAdvance(form.Label2->text()));
    EXPECT_EQ(form.Gauge1->value(), 100);
    EXPECT_TRUE(form.Button1->isEnabled());
    EXPECT_TRUE(form.SpeedButton1->isEnabled());
    // A wait cursor left on the override stack would outlive the run, so the stack must be empty
    // again.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(harness.services->messages.isEmpty());
    // The summary said Success:0, and the table agrees: still the one row of the first run.
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1);
}

// Lines reach the list in batches; none may be lost, doubled or reordered.
TEST(Form1, ShowsEveryMessageOfALongRunInOrder)
{
    // The first click stores the records, so the second turns each of the 3000 into a repeat with
    // a line of its own. That makes the list long enough for lost or swapped lines to show.
    constexpr int kRecords = 3000;
    TestDatabase db;
    const QString logPath = db.writeFile(QStringLiteral("log.txt"), test::manyRecordsLog(kRecords));
    FormHarness harness;
    TForm1& form = *harness.form;
    harness.readyToStart(db.connectionString(), logPath);
    form.Button1->click();
    form.Button1->click();

    // The expected lines come from a third run of the same log without the window. The second run
    // stored nothing, so this one meets the same repeats and must produce the same messages in the
    // same order.
    test::MessageObserver expected;
    AttendanceStore store;
    ImportRun(store, expected).run(db.connectionString(), logPath);

    // Makes sure there is something to compare; two empty lists would also be equal.
    ASSERT_EQ(expected.messages.size(), kRecords);
    EXPECT_EQ(memoLines(form), expected.messages);
    EXPECT_EQ(form.Label2->text(), QStringLiteral("Records number:3000 ; Success:0"));
}

// A database that cannot be opened ends the window, unlike a run that fails later. Both ways to
// fail are tried: no file at all, and a file whose contents SQLite does not accept.
TEST(Form1, ConnectionFailureTellsSoAndClosesTheWindow)
{
    struct Case {
        const char* name;
        bool fileExists;
        const char* detailPart;
    };
    const Case cases[] = {
        {"missing database file", false, "not found"},
        {"file that is not a database", true, "not a database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString dbPath = dir.filePath(QStringLiteral("attendance.db"));
        // The QFile closes at the end of this block, which puts its text on disk before the form
        // opens the path.
        if (c.fileExists) {
            QFile file(dbPath);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("not a database, just text\n");
        }
        QFile log(dir.filePath(QStringLiteral("log.txt")));
        ASSERT_TRUE(log.open(QIODevice::WriteOnly));
        log.write(test::kOneRecordLog);
        // Closed explicitly because the object lives on; the import must find the written bytes in
        // the file.
        log.close();

        FormHarness harness;
        TForm1& form = *harness.form;
        // The password is there to show that it never appears.
        harness.readyToStart(QStringLiteral("Provider=SQLite;Data Source=%1;Password=hunter2").arg(dbPath),
                             log.fileName());
        form.Button1->click();

        ASSERT_EQ(harness.services->messages.size(), 1);
        EXPECT_EQ(harness.services->messages[0].title, QStringLiteral("Information"));
        // The box itself shows a fixed text; what differs between the two cases is in the details,
        // which are checked below.
        EXPECT_EQ(harness.services->messages[0].text, QString::fromLatin1(kConnectionFailedText));
        EXPECT_EQ(harness.services->messages[0].icon, QMessageBox::Question);
        // The details say which database failed, and how.
        const QString details = harness.services->messages[0].details;
        EXPECT_TRUE(details.contains(dbPath)) << details.toStdString();
        EXPECT_TRUE(details.contains(QString::fromLatin1(c.detailPart), Qt::CaseInsensitive)) << details.toStdString();
        EXPECT_FALSE(details.contains(QStringLiteral("hunter2"))) << details.toStdString();
        // Finding this key would mean that the connection string was quoted as it is, even if the
        // password had been cut out.
        EXPECT_FALSE(details.contains(QStringLiteral("Provider="))) << details.toStdString();
        // And which database the window uses, as its tooltip says, with no password.
        EXPECT_TRUE(details.endsWith(QStringLiteral("\nDatabase: SQLite database ") + dbPath)) << details.toStdString();
        EXPECT_EQ(form.toolTip(), QStringLiteral("Database: SQLite database ") + dbPath);
        EXPECT_FALSE(form.isVisible());
        // The import must not create a missing database: the file exists afterwards exactly when
        // it existed before.
        EXPECT_EQ(QFileInfo::exists(dbPath), c.fileExists);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
}

// A run that fails after the window has accepted its settings is reported in a critical box, and
// the window stays usable. Each case breaks one thing and leaves the other in order, so the
// expected part of the message can come from that cause alone.
TEST(Form1, FailedRunShowsTheErrorAndAllowsAnotherRun)
{
    struct Case {
        const char* name;
        bool withSchema;
        bool logExists;
        const char* errorPart;
    };
    const Case cases[] = {
        {"log file missing", true, false, "cannot open log file"},
        {"database without tables", false, true, "Status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase db(c.withSchema);
        const QString logPath = c.logExists ? db.writeFile(QStringLiteral("log.txt"), test::kOneRecordLog)
                                            : QDir(db.dir()).filePath(QStringLiteral("gone.txt"));
        FormHarness harness;
        TForm1& form = *harness.form;
        harness.readyToStart(db.connectionString(), logPath);
        form.Button1->click();

        ASSERT_EQ(harness.services->messages.size(), 1);
        EXPECT_EQ(harness.services->messages[0].title, kTitle);
        EXPECT_EQ(harness.services->messages[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(harness.services->messages[0].text.contains(QString::fromLatin1(c.errorPart)))
            << harness.services->messages[0].text.toStdString();
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(form.Button1->isEnabled());
        EXPECT_TRUE(form.SpeedButton1->isEnabled());
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);

        // Start must really work again, not just look enabled: the cause is still there, so a
        // second run brings a second message.
        form.Button1->click();
        EXPECT_EQ(harness.services->messages.size(), 2) << "a second run";
    }
}

// Closing is a request to stop here: close() is refused while the run is active, and the window
// goes away once the run has ended. The rows stored until then stay, and the summary must match
// them.
TEST(Form1, ClosingDuringARunStopsItAndKeepsWhatWasStored)
{
    // Far more than the run gets through before the close, which comes as soon
    // as the window shows progress.
    constexpr int kRecords = 200000;
    TestDatabase db;
    FormHarness harness;
    TForm1& form = *harness.form;
    harness.readyToStart(db.connectionString(),
                         db.writeFile(QStringLiteral("log.txt"), test::manyRecordsLog(kRecords)));
    // The test's own connection keeps one handle open throughout.
    const int handlesBefore = test::openHandleCount(db.path());

    // The defaults are the opposite of what is expected, so a value the callback failed to fill in
    // makes its check fail. The callback just records; the checks follow once the click has
    // returned.
    struct DuringRun {
        bool triggered = false;
        bool startEnabled = true;
        bool chooserEnabled = true;
        bool waitCursor = false;
        bool closed = true;
        bool visible = false;
        int handles = 0;
    } seen;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, &form, [&] {
        // Progress past 0 means at least one packet line was imported.
        if (seen.triggered || form.Gauge1->value() == 0)
            return;
        // Set before the form is asked to close, so that a further tick finds the work done and
        // does not close a second time.
        seen.triggered = true;
        watch.stop();
        seen.startEnabled = form.Button1->isEnabled();
        seen.chooserEnabled = form.SpeedButton1->isEnabled();
        seen.waitCursor = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        seen.handles = test::openHandleCount(db.path());
        // The return value and the visibility right after it show that the close was put off, not
        // carried out under the running import.
        seen.closed = form.close();
        seen.visible = form.isVisible();
    });
    watch.start();
    // Does not return before the run has stopped; the timer above fires inside this call.
    form.Button1->click();

    ASSERT_TRUE(seen.triggered) << "the window never showed progress during the run";
    EXPECT_FALSE(seen.startEnabled);
    EXPECT_FALSE(seen.chooserEnabled);
    EXPECT_TRUE(seen.waitCursor);
    EXPECT_FALSE(seen.closed);
    EXPECT_TRUE(seen.visible);

    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.isRunning());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(harness.services->messages.isEmpty());
    // A negative count means that handles cannot be counted here, and the checks are left out.
    // Otherwise the run adds exactly one handle to those open before, and it is gone again
    // afterwards.
    if (handlesBefore >= 0) {
        EXPECT_EQ(seen.handles, handlesBefore + 1) << "the run's connection";
        EXPECT_EQ(test::openHandleCount(db.path()), handlesBefore) << "closed with the window";
    }
    // A full gauge would mean that the log had been read to its end before the stop took effect.
    EXPECT_LT(form.Gauge1->value(), 100);

    // A stopped run says so after its summary.
    const QRegularExpressionMatch summary =
        QRegularExpression(QStringLiteral("^Records number:(\\d+) ; Success:(\\d+) \\(stopped\\)$"))
            .match(form.Label2->text());
    // Must hold before the captures are read; without a match captured(2) is empty and would
    // convert to 0.
    ASSERT_TRUE(summary.hasMatch()) << form.Label2->text().toStdString();
    const int stored = summary.captured(2).toInt();
    EXPECT_GT(stored, 0);
    EXPECT_LT(stored, kRecords);
    // The number reported as success equals the rows that survived, so records of an uncommitted
    // batch must not be counted in the summary of a stopped run.
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), stored);
}

// With no run to wait for, close() is accepted at once and returns true, in contrast to a close
// during a run.
TEST(Form1, ClosingWithoutEverConnectingIsHarmless)
{
    FormHarness harness;
    harness.form->show();
    EXPECT_TRUE(harness.form->close());
    EXPECT_FALSE(harness.form->isVisible());
}

// The list is an editable text, where a plain Tab could insert a character. Here it must move the
// focus on, in both directions, and leave the text as it was.
TEST(Form1, TabCyclesThroughTheControlsAndLeavesTheListUnchanged)
{
    TestDatabase db;
    FormHarness harness;
    TForm1& form = *harness.form;
    harness.readyToStart(db.connectionString(), db.writeFile(QStringLiteral("log.txt"), test::kOneRecordLog));
    form.Memo1->setPlainText(QStringLiteral("typed by hand"));
    form.Edit1->setFocus();

    QStringList forward;
    // Four steps over three stops: the third comes back to Edit1 and the fourth shows that the
    // round starts again. Each key goes to whichever widget has the focus at that moment, as from
    // a real keyboard.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        forward << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(forward, (QStringList{QStringLiteral("Button1"), QStringLiteral("Memo1"), QStringLiteral("Edit1"),
                                    QStringLiteral("Button1")}));
    QStringList backward;
    // Starts from Button1, where the forward round ended, and passes the same three stops in
    // reverse until it is back there.
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        backward << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(backward, (QStringList{QStringLiteral("Edit1"), QStringLiteral("Memo1"), QStringLiteral("Button1")}));
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("typed by hand"));

    // Ctrl+Tab is how a tab goes into the list.
    form.Memo1->setFocus();
    // Moves the cursor to the end first, so that the tab lands behind the text and the expected
    // string is certain.
    QTest::keyClick(form.Memo1, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(form.Memo1, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("typed by hand\t"));
    // Inserting a tab must not also move the focus.
    EXPECT_EQ(QApplication::focusWidget(), form.Memo1);
}

// The shortcut belongs to the whole window, so it must work wherever the focus is, including in
// the list, which handles keys of its own.
TEST(Form1, CtrlOChoosesTheLogFromEveryControl)
{
    TestDatabase db;
    FormHarness harness;
    TForm1& form = *harness.form;
    harness.readyToStart(db.connectionString(), QDir::toNativeSeparators(QStringLiteral("/logs/first.txt")));

    for (QWidget* focused : {static_cast<QWidget*>(form.Edit1), static_cast<QWidget*>(form.Button1),
                             static_cast<QWidget*>(form.Memo1)}) {
        SCOPED_TRACE(focused->objectName().toStdString());
        focused->setFocus();
        // The path carries the name of the focused control, such as /logs/Edit1.txt, so the path
        // left by the previous pass cannot satisfy the check.
        const QString chosen = QDir::toNativeSeparators(QStringLiteral("/logs/%1.txt").arg(focused->objectName()));
        // The answer has to be queued before the key is sent, because the chooser opens and
        // returns within the key click.
        harness.services->answers << chosen;
        const qsizetype openings = harness.services->chooserSettings.size();
        QTest::keyClick(focused, Qt::Key_O, Qt::ControlModifier);
        // Exactly one more opening: a shortcut handled both by the control and by the window would
        // show up as two.
        EXPECT_EQ(harness.services->chooserSettings.size(), openings + 1);
        EXPECT_EQ(form.Edit1->text(), chosen);
        EXPECT_TRUE(form.Button1->isEnabled());
    }
}

TEST(Form1, EnterOrReturnOnAFocusedStartStartsTheRun)
{
    // The two keys have different codes, so each is tried. A fresh database per pass lets both
    // expect Success:1; on a shared one the second pass would meet a repeat.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
        TestDatabase db;
        FormHarness harness;
        TForm1& form = *harness.form;
        harness.readyToStart(db.connectionString(), db.writeFile(QStringLiteral("log.txt"), test::kOneRecordLog));
        form.Button1->setFocus();

        // Enter on the number pad arrives with the keypad modifier, which the simulated key has to
        // carry as well.
        QTest::keyClick(form.Button1, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        EXPECT_EQ(form.Label2->text(), QStringLiteral("Records number:1 ; Success:1"));
        EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1);
    }
}

// The magnifier shows just an icon, so its name has to come from the accessible text; the shortcut
// must be found both in its tooltip and in its description.
TEST(Form1, TheMagnifierAndStartTellAssistiveTechnologyWhatTheyDo)
{
    FormHarness harness;
    TForm1& form = *harness.form;
    // The interface is owned by Qt's accessibility cache and is not deleted here. It is null when
    // Qt has none for the widget, hence the assertions before its use.
    QAccessibleInterface* magnifier = QAccessible::queryAccessibleInterface(form.SpeedButton1);
    QAccessibleInterface* start = QAccessible::queryAccessibleInterface(form.Button1);
    ASSERT_NE(magnifier, nullptr);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(magnifier->text(QAccessible::Name), QStringLiteral("Choose the log file"));
    EXPECT_EQ(form.SpeedButton1->toolTip(), QStringLiteral("Choose the log file (Ctrl+O)"));
    EXPECT_TRUE(magnifier->text(QAccessible::Description).contains(QStringLiteral("Ctrl+O")))
        << magnifier->text(QAccessible::Description).toStdString();
    EXPECT_EQ(start->text(QAccessible::Name), QStringLiteral("Start"));
    EXPECT_FALSE(start->text(QAccessible::Description).isEmpty());
}

// The path box, the list and the gauge are named; "Log File :" labels the path box.
TEST(Form1, EveryControlHasANameForAssistiveTechnology)
{
    FormHarness harness;
    TForm1& form = *harness.form;
    EXPECT_EQ(form.Label1->buddy(), form.Edit1);
    for (QWidget* control : {static_cast<QWidget*>(form.Edit1), static_cast<QWidget*>(form.Memo1),
                             static_cast<QWidget*>(form.Gauge1)}) {
        SCOPED_TRACE(control->objectName().toStdString());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty());
    }
    QAccessibleInterface* pathBox = QAccessible::queryAccessibleInterface(form.Edit1);
    QAccessibleInterface* label = QAccessible::queryAccessibleInterface(form.Label1);
    ASSERT_NE(pathBox, nullptr);
    ASSERT_NE(label, nullptr);
    // Asks the path box for its Label relations and looks for Label1 among the related objects.
    // This is the link a screen reader follows, where the buddy check above covers the widget
    // side.
    bool labelled = false;
    for (const auto& [other, relation] : pathBox->relations(QAccessible::Label))
        labelled = labelled || other->object() == form.Label1;
    EXPECT_TRUE(labelled) << "the path box is not labelled by \"Log File :\"";
}

// Escape stops a run as closing does, but leaves the window open and ready for the next run.
// Ctrl+O is pressed just before it to show that the log cannot be changed while it is being read.
TEST(Form1, EscapeDuringARunStopsItAndKeepsTheWindowOpen)
{
    constexpr int kRecords = 200000;
    TestDatabase db;
    FormHarness harness;
    TForm1& form = *harness.form;
    harness.readyToStart(db.connectionString(),
                         db.writeFile(QStringLiteral("log.txt"), test::manyRecordsLog(kRecords)));
    // Taken before the run, so that openings caused by the preparation do not count against the
    // shortcut.
    const qsizetype openings = harness.services->chooserSettings.size();

    bool triggered = false;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, &form, [&] {
        if (triggered || form.Gauge1->value() == 0)
            return;
        // Set before the keys are sent, so that a later tick cannot send them again.
        triggered = true;
        watch.stop();
        // No choosing during a run.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_O, Qt::ControlModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    });
    watch.start();
    form.Button1->click();

    ASSERT_TRUE(triggered) << "the window never showed progress during the run";
    // The shortcut sent during the run must have opened no chooser.
    EXPECT_EQ(harness.services->chooserSettings.size(), openings);
    EXPECT_FALSE(form.isRunning());
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.Button1->isEnabled());
    EXPECT_TRUE(form.SpeedButton1->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(harness.services->messages.isEmpty());
    EXPECT_LT(form.Gauge1->value(), 100);
    // A stopped run says so after its summary.
    const QRegularExpressionMatch summary =
        QRegularExpression(QStringLiteral("^Records number:(\\d+) ; Success:(\\d+) \\(stopped\\)$"))
            .match(form.Label2->text());
    ASSERT_TRUE(summary.hasMatch()) << form.Label2->text().toStdString();
    const int stored = summary.captured(2).toInt();
    EXPECT_GT(stored, 0);
    EXPECT_LT(stored, kRecords);
    // What the stopped run claims to have stored is what the table holds.
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), stored);

    // Escape outside a run changes nothing; Start goes on where the run stopped.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(form.isVisible());
    form.Button1->click();
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), kRecords);
    // The second run reads the whole log and meets the stored records as repeats. Had the first
    // stored 5000, this one would report 200000 records and 195000 successes, and the table would
    // hold each record once.
    EXPECT_EQ(form.Label2->text(), QStringLiteral("Records number:%1 ; Success:%2").arg(kRecords).arg(kRecords - stored));
}

// Compared as the whole text of the message: SQLite's own wording belongs in the details and must
// not appear here.
const QString kDatabaseLocked =
    QStringLiteral("The database is in use by another program; try again when it is free");
const QString kDatabaseReadOnly =
    QStringLiteral("The database cannot be written to: it is read-only, or this user may not change it");

// A log whose record of check type 0x14 the database refuses: it leaves a line in the list.
const QByteArray kRefusedRecordLog = test::packetLine({test::record("05", "14"), test::record("06")});

// Another program holds the database (BEGIN EXCLUSIVE shuts readers out too,
// BEGIN IMMEDIATE writers only), on a second run after a good first one: the
// window names the cause in plain words and stays open with its list.
TEST(Form1, BusyDatabaseIsNamedAndTheWindowStaysOpenWithItsList)
{
    for (const char* lock : {"BEGIN EXCLUSIVE", "BEGIN IMMEDIATE"}) {
        SCOPED_TRACE(lock);
        TestDatabase db;
        FormHarness harness;
        TForm1& form = *harness.form;
        // A short timeout lets the locked run give up after 300 ms, which keeps the test quick.
        harness.readyToStart(db.connectionString() + QStringLiteral(";Busy Timeout=300"),
                             db.writeFile(QStringLiteral("log.txt"), kRefusedRecordLog));
        form.Button1->click();
        const QStringList firstLines = memoLines(form);
        // The log holds two records: one is refused and leaves this line, the other is stored
        // without a line. Hence two records and one success.
        ASSERT_EQ(firstLines.size(), 1);
        EXPECT_EQ(form.Label2->text(), QStringLiteral("Records number:2 ; Success:1"));

        // The test's own connection plays the other program. It holds the lock until the click has
        // returned, so the run has no chance to get it before its timeout.
        db.exec(QString::fromLatin1(lock));
        form.Button1->click();
        db.exec(QStringLiteral("COMMIT"));

        ASSERT_EQ(harness.services->messages.size(), 1);
        const test::ScriptedServices::Message& message = harness.services->messages[0];
        EXPECT_EQ(message.title, kTitle);
        EXPECT_EQ(message.text, kDatabaseLocked);
        EXPECT_EQ(message.icon, QMessageBox::Warning);
        EXPECT_TRUE(message.details.contains(QStringLiteral("database is locked"))) << message.details.toStdString();
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(form.Button1->isEnabled());
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        if (QByteArrayView(lock) == "BEGIN EXCLUSIVE") {
            // The run could not start: what the last run showed stays.
            EXPECT_EQ(memoLines(form), firstLines);
            EXPECT_EQ(form.Label2->text(), QStringLiteral("Records number:2 ; Success:1"));
        } else {
            // The run began and stored nothing.
            EXPECT_EQ(form.Label2->text(), QStringLiteral("Records number:0 ; Success:0"));
        }

        // Once the database is free, Start works again.
        form.Button1->click();
        // The count is still 1, so this run raised no message. Of its two records one is now a
        // repeat and the other is refused again, which gives Success:0.
        EXPECT_EQ(harness.services->messages.size(), 1);
        EXPECT_EQ(form.Label2->text(), QStringLiteral("Records number:2 ; Success:0"));
    }
}

// Escape, or closing the window, while the run waits for another program's
// lock: the run stops long before the busy timeout, without an error.
TEST(Form1, StopWhileTheDatabaseIsWaitedForIsHonoured)
{
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "closing the window" : "Escape");
        TestDatabase db;
        FormHarness harness;
        TForm1& form = *harness.form;
        // With a timeout of one minute, a run that ends soon after the stop cannot have ended by
        // the timeout.
        harness.readyToStart(db.connectionString() + QStringLiteral(";Busy Timeout=60000"),
                             db.writeFile(QStringLiteral("log.txt"), test::kOneRecordLog));
        db.exec(QStringLiteral("BEGIN EXCLUSIVE"));
        // Has to be set before the click, which blocks until the run ends. That it fires at all
        // shows that events are still served while the run waits for the lock.
        QTimer::singleShot(1500, &form, [&] {
            if (closing)
                form.close();
            else
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        });
        form.Button1->click();
        // The lock is released after the run has returned, so the run ended without ever having
        // got the database.
        db.exec(QStringLiteral("COMMIT"));

        // A stop that waited for the lock would end only with the busy
        // timeout, a minute later, and with the busy database's message.
        EXPECT_TRUE(harness.services->messages.isEmpty());
        EXPECT_FALSE(form.isRunning());
        // Escape leaves the window open, a close takes it away; both end the run.
        EXPECT_EQ(form.isVisible(), !closing);
        if (!closing) {
            EXPECT_EQ(form.Label2->text(), QStringLiteral("Records number:0 ; Success:0 (stopped)"));
        }
        EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);
    }
}

// Switches this process's effective user to an unprivileged one while it
// lives, where the process runs as root: root may write any file.
class UnprivilegedWhileAlive {
public:
    UnprivilegedWhileAlive() : m_wasRoot(::geteuid() == 0)
    {
        // Just the effective user changes. The real user stays root, which is what allows the
        // destructor to switch back.
        if (m_wasRoot) {
            // An expectation, because a fatal assertion returns from the function and cannot be
            // used in a constructor or destructor.
            EXPECT_EQ(::seteuid(65534), 0);
        }
    }
    ~UnprivilegedWhileAlive()
    {
        if (m_wasRoot) {
            EXPECT_EQ(::seteuid(0), 0);
        }
    }

private:
    // Remembered from before the switch: afterwards geteuid() no longer reports root, and the
    // destructor could not tell whether to switch back.
    bool m_wasRoot;
};

// The database can be read but not changed, so the connection succeeds and the write fails. The
// window must name that cause in its own words and keep SQLite's wording for the details.
TEST(Form1, ReadOnlyDatabaseIsNamedInPlainWords)
{
    TestDatabase db;
    const QString logPath = db.writeFile(QStringLiteral("log.txt"), test::kOneRecordLog);
    // The unprivileged user must be able to enter the directory and read the log, so that the
    // database's own mode, 0444, is what stops the run. When the tests do not run as root, the
    // owner is held back by that same mode.
    ASSERT_EQ(::chmod(QFile::encodeName(db.dir()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(logPath).constData(), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(db.path()).constData(), 0444), 0);
    FormHarness harness;
    TForm1& form = *harness.form;
    harness.readyToStart(db.connectionString(), logPath);
    {
        // Limited to this block, so that the checks and the removal of the files run as the
        // original user again.
        UnprivilegedWhileAlive unprivileged;
        form.Button1->click();
    }

    ASSERT_EQ(harness.services->messages.size(), 1);
    const test::ScriptedServices::Message& message = harness.services->messages[0];
    EXPECT_EQ(message.text, kDatabaseReadOnly);
    EXPECT_EQ(message.icon, QMessageBox::Warning);
    EXPECT_TRUE(message.details.contains(QStringLiteral("readonly"))) << message.details.toStdString();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);
}

// Lines that could not be read are counted at the end of the list; the
// summary stays as it is.
TEST(Form1, SkippedLinesAreCountedAtTheEndOfTheList)
{
    // "ZZ" stands among pairs of hexadecimal digits and is none itself, which makes the whole line
    // unreadable.
    const QByteArray damaged = "A5 00 00 30 39 C0 00 00 00 01 ZZ 00 00 30 39 0C 3B 8E 20 00 01 00 00 02\n";
    // The first case surrounds two damaged lines with 3 and 2 good records, so 5 must be stored.
    // The second shows the singular wording and that the count follows the refused record's line,
    // whose check type 0x14 is printed as 20. The third text has four lines, but its blank one is
    // not counted, hence 3. The last expects no line at all.
    const struct {
        const char* name;
        QByteArray log;
        QString summary;
        QStringList lines;
    } cases[] = {
        {"good and damaged packet lines",
         test::manyRecordsLog(3, 1) + damaged + damaged + test::manyRecordsLog(2, 1, 10),
         QStringLiteral("Records number:5 ; Success:5"),
         {QStringLiteral("2 lines could not be read and were skipped")}},
        {"one damaged line after a refused record", kRefusedRecordLog + damaged,
         QStringLiteral("Records number:2 ; Success:1"),
         {QStringLiteral("Error Checktype, Userid:5, Checktime:06-07-04 08:13:20, Checktype:20, Sensorid:12345, "
                         "WorkType:0, AttFlag:0"),
          QStringLiteral("1 line could not be read and was skipped")}},
        {"a text that is no log", "Dear all,\n\nthe meeting is at ten.\nRegards\n",
         QStringLiteral("Records number:0 ; Success:0"),
         {QStringLiteral("3 lines could not be read and were skipped")}},
        {"a log without damage", test::manyRecordsLog(3), QStringLiteral("Records number:3 ; Success:3"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase db;
        FormHarness harness;
        TForm1& form = *harness.form;
        harness.readyToStart(db.connectionString(), db.writeFile(QStringLiteral("log.txt"), c.log));
        form.Button1->click();
        EXPECT_EQ(memoLines(form), c.lines);
        EXPECT_EQ(form.Label2->text(), c.summary);
        // Unreadable lines are no failure of the run, so they raise no message box, even where the
        // whole text is no log.
        EXPECT_TRUE(harness.services->messages.isEmpty());
    }
}

// The keyboard goes on to Start after a file is chosen and after a run; Enter
// there runs again rather than typing into the list.
TEST(Form1, FocusGoesToStartAfterChoosingAndAfterARun)
{
    TestDatabase db;
    FormHarness harness;
    TForm1& form = *harness.form;
    form.setConnectionString(db.connectionString());
    form.show();
    form.activateWindow();
    // The application has a focus widget just while one of its windows is active, so the focus
    // checks below depend on this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    EXPECT_EQ(QApplication::focusWidget(), form.Edit1);

    harness.services->answers << db.writeFile(QStringLiteral("log.txt"), test::kOneRecordLog);
    harness.services->modalChooser = true;
    QTest::keyClick(form.Edit1, Qt::Key_O, Qt::ControlModifier);
    // The window manager makes the window active again once the chooser has gone.
    form.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
    // Lets a focus change that is still queued take effect before the focus is read.
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), form.Button1);

    QTest::keyClick(form.Button1, Qt::Key_Return);
    EXPECT_EQ(form.Label2->text(), QStringLiteral("Records number:1 ; Success:1"));
    EXPECT_EQ(QApplication::focusWidget(), form.Button1);

    // Sent to whatever holds the focus, not to Button1 by name: this is where the user's next
    // Enter would go.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(form.Label2->text(), QStringLiteral("Records number:1 ; Success:0"));
    // The list holds the repeat's line and no more, so the key started a run and did not add a
    // line break to the list.
    EXPECT_EQ(memoLines(form), QStringList{test::kOneRecordRepeat});
    EXPECT_EQ(QApplication::focusWidget(), form.Button1);
}

}  // namespace
}  // namespace att
