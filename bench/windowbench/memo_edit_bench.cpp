// memo_edit_bench: what the message list costs per key press where the text is
// large, against Qt's plain text edit, alternately (A B A B, K rounds):
//   select      on N run lines: Ctrl+A, then Shift+Up and Shift+Down (each
//               hands the selection to the X11 selection where there is one),
//               then Ctrl+C;
//   long line   on one line of L characters: Right, End and Home (moves),
//               and a typed character and Backspace (edits).
// Each case is timed in the list (ours) and in a QPlainTextEdit holding the
// same text. Prints the medians and the ratios; nothing is judged. Offscreen
// by default; under xvfb-run with QT_QPA_PLATFORM=xcb the X11 selection is
// real.
//
// Usage: memo_edit_bench [--lines N] [--long L] [--rounds K]

#include "app/linememo.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double timeMs(const std::function<void()>& work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    QApplication::processEvents();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

void selectKeys(QWidget* widget)
{
    QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(widget, Qt::Key_Up, Qt::ShiftModifier);
    QTest::keyClick(widget, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(widget, Qt::Key_C, Qt::ControlModifier);
}

void longLineMoves(QWidget* widget)
{
    QTest::keyClick(widget, Qt::Key_Right);
    QTest::keyClick(widget, Qt::Key_End);
    QTest::keyClick(widget, Qt::Key_Home);
}

void longLineEdits(QWidget* widget)
{
    QTest::keyClick(widget, Qt::Key_X);
    QTest::keyClick(widget, Qt::Key_Backspace);
}

struct Case {
    const char* name;
    QString text;
    void (*keys)(QWidget*);
};

}  // namespace

int main(int argc, char* argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Times key presses on a large text in the list and in a plain text edit."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("lines"), QStringLiteral("Run lines of the select case (default 1000000)."),
                      QStringLiteral("N"), QStringLiteral("1000000")});
    parser.addOption({QStringLiteral("long"), QStringLiteral("Characters of the long line (default 1700000)."),
                      QStringLiteral("L"), QStringLiteral("1700000")});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("Alternated pairs (default 5)."), QStringLiteral("K"),
                      QStringLiteral("5")});
    parser.process(application);
    bool ok[3] = {};
    const int lineCount = parser.value(QStringLiteral("lines")).toInt(&ok[0]);
    const int longLength = parser.value(QStringLiteral("long")).toInt(&ok[1]);
    const int rounds = parser.value(QStringLiteral("rounds")).toInt(&ok[2]);
    if (!ok[0] || !ok[1] || !ok[2] || lineCount < 1 || longLength < 1 || rounds < 1) {
        std::fprintf(stderr, "memo_edit_bench: --lines, --long and --rounds take whole numbers from 1\n");
        return 1;
    }

    QString runLines;
    for (int i = 0; i < lineCount; ++i) {
        if (i > 0)
            runLines += u'\n';
        runLines += QStringLiteral("Repeat Record, Userid:%1, Checktime:06-07-04 08:13:20, Checktype:1, Sensorid:12345")
                        .arg(100000 + i);
    }
    QString longLine;
    for (int i = 0; longLine.size() < longLength; ++i)
        longLine += QStringLiteral("Userid:%1 ").arg(i);
    longLine.truncate(longLength);

    const Case cases[] = {
        {"select", runLines, selectKeys},
        {"long line moves", longLine, longLineMoves},
        {"long line edits", longLine, longLineEdits},
    };
    std::printf("%d run lines; a line of %d characters; %d pairs; platform %s\n", lineCount, longLength, rounds,
                qPrintable(QGuiApplication::platformName()));
    for (const Case& c : cases) {
        TLineMemo memo;
        QPlainTextEdit plain;
        plain.setLineWrapMode(QPlainTextEdit::NoWrap);
        for (QWidget* widget : {static_cast<QWidget*>(&memo), static_cast<QWidget*>(&plain)}) {
            widget->resize(705, 433);
            widget->show();
        }
        memo.setPlainText(c.text);
        plain.setPlainText(c.text);
        QApplication::processEvents();
        // The first press of each lays out what it needs once.
        c.keys(&memo);
        c.keys(&plain);
        std::vector<double> oursMs;
        std::vector<double> plainMs;
        for (int round = 0; round < rounds; ++round) {
            oursMs.push_back(timeMs([&] { c.keys(&memo); }));
            plainMs.push_back(timeMs([&] { c.keys(&plain); }));
        }
        const double a = median(oursMs);
        const double b = median(plainMs);
        std::printf("%-15s  list: median %9.2f ms   plain text edit: median %9.2f ms   list / plain: %.3f\n", c.name, a,
                    b, a / b);
    }
    return 0;
}
