// window_bench: how much slower is an import in the window than the same import
// written to a console? Generates a log, imports it once into a new SQLite
// database, then re-imports it (every record a repeat, so every record becomes
// a message line) alternately through the window and through ImportRun with an
// observer that writes lines like logimport does (and through the logimport
// program itself when it sits beside this one). Prints each time, the medians
// and the median of the per-pair ratios; exits 1 when the window takes more
// than 1.5 times as long.
//
// Usage: window_bench [--records N] [--runs K] [--work DIR]
// The window is offscreen unless QT_QPA_PLATFORM says otherwise (e.g. xcb
// under xvfb-run, to include real drawing).

#include "store/attendancestore.h"
#include "import/importrun.h"
#include "app/unit1.h"
#include "app/windowservices.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr double kBudget = 1.5;

// Records of distinct users at distinct times from four terminals, ten to a
// packet line, check types cycling through 0..15.
QByteArray benchLog(int records)
{
    constexpr int kPerPacket = 10;
    constexpr std::uint32_t kFirstSeconds = 205229600;  // 2006-07-04 08:13:20
    QByteArray log;
    log.reserve(static_cast<qsizetype>(records) * 45);
    char hex[4];
    auto byte = [&](unsigned value) {
        std::snprintf(hex, sizeof hex, " %02X", value & 0xFFu);
        log.append(hex, 3);
    };
    auto bigEndian = [&](std::uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            byte(static_cast<unsigned>(value >> (8 * i)));
    };
    for (int first = 0; first < records; first += kPerPacket) {
        const int count = std::min(kPerPacket, records - first);
        log.append("A5", 2);
        bigEndian(5001 + (first / kPerPacket) % 4, 4);
        byte(0xC0);
        bigEndian(0, 3);
        byte(static_cast<unsigned>(count));
        for (int i = first; i < first + count; ++i) {
            bigEndian(100000 + static_cast<std::uint64_t>(i), 5);  // user id
            bigEndian(kFirstSeconds + static_cast<std::uint64_t>(i) * 37, 4);
            byte(0);                                          // attendance flag
            byte(static_cast<unsigned>(i % 16));              // check type
            bigEndian(static_cast<std::uint64_t>(i % 3), 3);  // work type
        }
        log.append('\n');
    }
    return log;
}

// What logimport does with a run: every message line to standard output,
// nothing else.
class ConsoleObserver final : public att::ImportObserver {
public:
    explicit ConsoleObserver(std::FILE* out) : m_out(out) {}
    void clearMessages() override {}
    void appendMessage(const QString& line) override
    {
        const QByteArray bytes = line.toLocal8Bit();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), m_out);
        std::fputc('\n', m_out);
    }
    void setProgress(int) override {}
    void setSummary(const QString& text) override { summary = text; }
    void setBusy(bool) override {}
    bool stopRequested() override { return false; }

    QString summary;

private:
    std::FILE* m_out;
};

// Answers the chooser with the bench log; any message box means the run failed.
class BenchServices final : public att::WindowServices {
public:
    explicit BenchServices(QString logPath) : m_logPath(std::move(logPath)) {}
    QString chooseLogFile(QWidget*, const att::OpenDialogSettings&) override { return m_logPath; }
    void showMessage(QWidget*, const QString& title, const QString& text, QMessageBox::Icon, const QString&) override
    {
        std::fprintf(stderr, "window_bench: message box \"%s\": %s\n", qPrintable(title), qPrintable(text));
        failed = true;
    }
    bool failed = false;

private:
    QString m_logPath;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double elapsedMs(const QElapsedTimer& timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times a re-import in the window against a console run."));
    parser.addHelpOption();
    const QCommandLineOption recordsOption(QStringLiteral("records"), QStringLiteral("Records in the log."),
                                           QStringLiteral("N"), QStringLiteral("100000"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Timed runs of each kind."),
                                        QStringLiteral("K"), QStringLiteral("5"));
    const QCommandLineOption workOption(QStringLiteral("work"),
                                        QStringLiteral("Folder for the log and database (kept)."),
                                        QStringLiteral("DIR"));
    parser.addOptions({recordsOption, runsOption, workOption});
    parser.process(application);
    const int records = parser.value(recordsOption).toInt();
    const int runs = parser.value(runsOption).toInt();
    if (records <= 0 || runs <= 0) {
        std::fprintf(stderr, "window_bench: --records and --runs take positive numbers\n");
        return 2;
    }

    QTemporaryDir temporary;
    const QString workDir = parser.isSet(workOption) ? parser.value(workOption) : temporary.path();
    QDir().mkpath(workDir);
    const QString logPath = QDir(workDir).filePath(QStringLiteral("window-bench-log.txt"));
    const QString dbPath = QDir(workDir).filePath(QStringLiteral("window-bench.db"));
    // Like `logimport LOG > FILE`; a terminal would slow the console side down
    // and flatter the window.
    const QString consoleOutPath = QDir(workDir).filePath(QStringLiteral("console-output.txt"));
    QFile::remove(dbPath);
    const QString connection = QStringLiteral("Provider=SQLite;Data Source=") + dbPath;

    {
        QFile log(logPath);
        if (!log.open(QIODevice::WriteOnly) || log.write(benchLog(records)) < 0) {
            std::fprintf(stderr, "window_bench: cannot write %s\n", qPrintable(logPath));
            return 2;
        }
    }
    if (att::StoreError error = att::AttendanceStore::createSchema(connection); !error.ok()) {
        std::fprintf(stderr, "window_bench: %s\n", qPrintable(error.message()));
        return 2;
    }

    auto consoleRun = [&](QString* summary) {
        std::FILE* out = std::fopen(QFile::encodeName(consoleOutPath).constData(), "w");
        if (!out)
            return false;
        att::AttendanceStore store;
        ConsoleObserver observer(out);
        const att::RunReport report = att::ImportRun(store, observer).run(connection, logPath);
        std::fclose(out);
        *summary = observer.summary;
        return report.outcome == att::RunOutcome::Completed;
    };

    // The real program too, when it was built beside this one.
    const QString logimportPath = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("logimport"));
    const bool haveLogimport = QFileInfo(logimportPath).isExecutable();
    auto logimportRun = [&]() -> double {
        QProcess process;
        process.setStandardOutputFile(consoleOutPath);
        process.setStandardErrorFile(QProcess::nullDevice());
        QElapsedTimer clock;
        clock.start();
        process.start(logimportPath, {QStringLiteral("--connection"), connection, logPath});
        if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return -1;
        return elapsedMs(clock);
    };

    QString summary;
    QElapsedTimer timer;
    timer.start();
    if (!consoleRun(&summary)) {
        std::fprintf(stderr, "window_bench: the first import failed\n");
        return 2;
    }
    std::printf("log: %d records; first import (console): %.0f ms, %s\n", records, elapsedMs(timer),
                qPrintable(summary));

    std::vector<double> consoleMs;
    std::vector<double> windowMs;
    std::vector<double> logimportMs;
    std::vector<double> ratios;  // per pair, so that load which comes and goes hits both sides
    for (int i = 0; i < runs; ++i) {
        if (haveLogimport)
            logimportMs.push_back(logimportRun());

        timer.start();
        const bool consoleOk = consoleRun(&summary);
        consoleMs.push_back(elapsedMs(timer));

        auto services = std::make_unique<BenchServices>(logPath);
        BenchServices* answers = services.get();
        TForm1 form(std::move(services));
        form.setConnectionString(connection);
        form.show();
        form.SpeedButton1->click();
        QApplication::processEvents();
        timer.start();
        form.Button1->click();
        QApplication::processEvents();  // what the run left to draw belongs to its time
        windowMs.push_back(elapsedMs(timer));

        const int shown = form.Memo1->document()->blockCount();
        ratios.push_back(windowMs.back() / consoleMs.back());
        std::printf("run %d: console %.0f ms, window %.0f ms, ratio %.2f", i + 1, consoleMs.back(), windowMs.back(),
                    ratios.back());
        if (haveLogimport)
            std::printf(", logimport %.0f ms", logimportMs.back());
        std::printf(" (%d lines shown, %s)\n", shown, qPrintable(form.Label2->text()));
        if (!consoleOk || answers->failed || shown != records) {
            std::fprintf(stderr, "window_bench: a re-import did not show every record as a repeat\n");
            return 2;
        }
        form.close();
    }

    const double ratio = median(ratios);
    std::printf("median: console %.0f ms, window %.0f ms", median(consoleMs), median(windowMs));
    if (haveLogimport)
        std::printf(", logimport %.0f ms (window/logimport %.2f)", median(logimportMs),
                    median(windowMs) / median(logimportMs));
    std::printf("\nmedian window/console ratio %.2f (budget %.1f): %s\n", ratio, kBudget,
                ratio <= kBudget ? "ok" : "OVER BUDGET");
    return ratio <= kBudget ? 0 : 1;
}
