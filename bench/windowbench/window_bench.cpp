// window_bench: how much slower is an import in the window than the same import
// by logimport? Generates a log and times two cases, each run alternately
// through logimport (A) and through the window (B), A B A B:
//   new      every record is new: each run starts from an empty database;
//   repeats  every record is a repeat, so every record becomes a message line
//            that the window adds to its list: the database already holds them.
// Prints each time with the CPU time beside it, the medians and the median of
// the per-pair ratios; exits 1 when the window takes more than 1.5 times as
// long in either case. The window's two threads overlap only when two cores
// are free: on a busy machine the wall times follow the CPU times. Without a
// logimport beside it, the reference is the same import run in this process
// with an observer that writes lines as logimport does.
//
// Usage: window_bench [--records N] [--runs K] [--work DIR] [--case new|repeats]
// The window is offscreen unless QT_QPA_PLATFORM says otherwise (e.g. xcb
// under xvfb-run, to include real drawing).

#include "store/attendancestore.h"
#include "import/importrun.h"
#include "import/outcometext.h"
#include "app/unit1.h"
#include "app/windowservices.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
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
    void recordOutcome(const att::RecordOutcome& outcome) override
    {
        const QString line = att::outcomeMessage(outcome);
        if (line.isEmpty())
            return;
        const QByteArray bytes = line.toLocal8Bit();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), m_out);
        std::fputc('\n', m_out);
    }
    void logEnded(const att::RunReport& report) override
    {
        summary = att::summaryText(report.recordCount, report.successCount);
    }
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

// CPU time of this process and its ended children so far, user and system.
double cpuMs()
{
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }
    return total;
}

struct CaseResult {
    double referenceMs = 0;
    double windowMs = 0;
    double ratio = 0;
    double cpuRatio = 0;
};

// Times `runs` pairs of the reference and the window, A B A B; `prepare` sets
// the database up before each timed run. Null when a run failed.
std::optional<CaseResult> timeCase(const char* name, int runs, const std::function<bool()>& prepare,
                                   const std::function<double()>& reference, const QString& connection,
                                   const QString& logPath, int expectedLines, const QString& expectedSummary)
{
    std::vector<double> referenceMs;
    std::vector<double> windowMs;
    std::vector<double> ratios;  // per pair, so that load which comes and goes hits both sides
    std::vector<double> cpuRatios;
    for (int i = 0; i < runs; ++i) {
        if (!prepare())
            return std::nullopt;
        const double referenceCpuStart = cpuMs();
        const double referenceTime = reference();
        const double referenceCpu = cpuMs() - referenceCpuStart;
        if (referenceTime < 0) {
            std::fprintf(stderr, "window_bench: %s: the reference run failed\n", name);
            return std::nullopt;
        }
        referenceMs.push_back(referenceTime);

        if (!prepare())
            return std::nullopt;
        auto services = std::make_unique<BenchServices>(logPath);
        BenchServices* answers = services.get();
        TForm1 form(std::move(services));
        form.setConnectionString(connection);
        form.show();
        form.SpeedButton1->click();
        QApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        const double windowCpuStart = cpuMs();
        form.Button1->click();
        QApplication::processEvents();  // what the run left to draw belongs to its time
        windowMs.push_back(elapsedMs(timer));
        const double windowCpu = cpuMs() - windowCpuStart;

        // Lines as the person copies them; the memo puts several in a block.
        const QString shownText = form.Memo1->toPlainText();
        const int shown = shownText.isEmpty() ? 0 : static_cast<int>(shownText.count(u'\n')) + 1;
        ratios.push_back(windowMs.back() / referenceMs.back());
        cpuRatios.push_back(windowCpu / referenceCpu);
        std::printf("%s run %d: reference %.0f ms (cpu %.0f), window %.0f ms (cpu %.0f), ratio %.2f (%d lines shown, %s)\n",
                    name, i + 1, referenceMs.back(), referenceCpu, windowMs.back(), windowCpu, ratios.back(), shown,
                    qPrintable(form.Label2->text()));
        if (answers->failed || shown != expectedLines || form.Label2->text() != expectedSummary) {
            std::fprintf(stderr, "window_bench: %s: the window did not show %d lines and \"%s\"\n", name,
                         expectedLines, qPrintable(expectedSummary));
            return std::nullopt;
        }
        form.close();
    }
    return CaseResult{median(referenceMs), median(windowMs), median(ratios), median(cpuRatios)};
}

}  // namespace

int main(int argc, char* argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times imports in the window against logimport."));
    parser.addHelpOption();
    const QCommandLineOption recordsOption(QStringLiteral("records"), QStringLiteral("Records in the log."),
                                           QStringLiteral("N"), QStringLiteral("200000"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Timed runs of each kind and case."),
                                        QStringLiteral("K"), QStringLiteral("5"));
    const QCommandLineOption workOption(QStringLiteral("work"),
                                        QStringLiteral("Folder for the log and databases (kept)."),
                                        QStringLiteral("DIR"));
    const QCommandLineOption caseOption(QStringLiteral("case"), QStringLiteral("Time only this case: new or repeats."),
                                        QStringLiteral("CASE"));
    parser.addOptions({recordsOption, runsOption, workOption, caseOption});
    parser.process(application);
    const int records = parser.value(recordsOption).toInt();
    const int runs = parser.value(runsOption).toInt();
    const QString onlyCase = parser.value(caseOption);
    if (!onlyCase.isEmpty() && onlyCase != QLatin1String("new") && onlyCase != QLatin1String("repeats")) {
        std::fprintf(stderr, "window_bench: --case takes new or repeats\n");
        return 2;
    }
    if (records <= 0 || runs <= 0) {
        std::fprintf(stderr, "window_bench: --records and --runs take positive numbers\n");
        return 2;
    }

    QTemporaryDir temporary;
    const QDir workDir(parser.isSet(workOption) ? parser.value(workOption) : temporary.path());
    QDir().mkpath(workDir.path());
    const QString logPath = workDir.filePath(QStringLiteral("window-bench-log.txt"));
    const QString emptyDbPath = workDir.filePath(QStringLiteral("window-bench-empty.db"));
    const QString fullDbPath = workDir.filePath(QStringLiteral("window-bench-full.db"));
    const QString runDbPath = workDir.filePath(QStringLiteral("window-bench-run.db"));
    // Like `logimport LOG > FILE`; a terminal would slow the reference down
    // and flatter the window.
    const QString consoleOutPath = workDir.filePath(QStringLiteral("console-output.txt"));
    auto connectionTo = [](const QString& path) { return QStringLiteral("Provider=SQLite;Data Source=") + path; };

    {
        QFile log(logPath);
        if (!log.open(QIODevice::WriteOnly) || log.write(benchLog(records)) < 0) {
            std::fprintf(stderr, "window_bench: cannot write %s\n", qPrintable(logPath));
            return 2;
        }
    }
    for (const QString& path : {emptyDbPath, fullDbPath}) {
        QFile::remove(path);
        if (att::StoreError error = att::AttendanceStore::createSchema(connectionTo(path)); !error.ok()) {
            std::fprintf(stderr, "window_bench: %s\n", qPrintable(error.message()));
            return 2;
        }
    }

    // The reference: the logimport program beside this one, or else the same
    // run in this process.
    const QString logimportPath = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("logimport"));
    const bool haveLogimport = QFileInfo(logimportPath).isExecutable();
    auto referenceRun = [&](const QString& connection) -> double {
        QElapsedTimer clock;
        if (haveLogimport) {
            QProcess process;
            process.setStandardOutputFile(consoleOutPath);
            process.setStandardErrorFile(QProcess::nullDevice());
            clock.start();
            process.start(logimportPath, {QStringLiteral("--connection"), connection, logPath});
            if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
                process.exitCode() != 0)
                return -1;
            return elapsedMs(clock);
        }
        std::FILE* out = std::fopen(QFile::encodeName(consoleOutPath).constData(), "w");
        if (!out)
            return -1;
        clock.start();
        att::AttendanceStore store;
        ConsoleObserver observer(out);
        const att::RunReport report = att::ImportRun(store, observer).run(connection, logPath);
        std::fclose(out);
        return report.outcome == att::RunOutcome::Completed ? elapsedMs(clock) : -1;
    };

    QElapsedTimer timer;
    timer.start();
    if (referenceRun(connectionTo(fullDbPath)) < 0) {
        std::fprintf(stderr, "window_bench: the first import failed\n");
        return 2;
    }
    std::printf("log: %d records; reference: %s; first import: %.0f ms\n", records,
                haveLogimport ? "logimport" : "the import in this process with a console observer",
                elapsedMs(timer));

    const QString allStored = QStringLiteral("Records number:%1 ; Success:%1").arg(records);
    const QString noneStored = QStringLiteral("Records number:%1 ; Success:0").arg(records);
    auto freshDatabase = [&] {
        QFile::remove(runDbPath);
        if (QFile::copy(emptyDbPath, runDbPath))
            return true;
        std::fprintf(stderr, "window_bench: cannot copy %s\n", qPrintable(emptyDbPath));
        return false;
    };
    std::vector<std::pair<const char*, CaseResult>> results;
    if (onlyCase != QLatin1String("repeats")) {
        const std::optional<CaseResult> fresh = timeCase(
            "new", runs, freshDatabase, [&] { return referenceRun(connectionTo(runDbPath)); },
            connectionTo(runDbPath), logPath, 0, allStored);
        if (!fresh)
            return 2;
        results.emplace_back("new", *fresh);
    }
    if (onlyCase != QLatin1String("new")) {
        const std::optional<CaseResult> repeats = timeCase(
            "repeats", runs, [] { return true; }, [&] { return referenceRun(connectionTo(fullDbPath)); },
            connectionTo(fullDbPath), logPath, records, noneStored);
        if (!repeats)
            return 2;
        results.emplace_back("repeats", *repeats);
    }

    bool withinBudget = true;
    for (const auto& [name, result] : results) {
        const bool ok = result.ratio <= kBudget;
        withinBudget = withinBudget && ok;
        std::printf("%-8s median: reference %.0f ms, window %.0f ms; median window/reference ratio %.2f (budget %.1f): %s;"
                    " CPU time ratio %.2f\n",
                    name, result.referenceMs, result.windowMs, result.ratio, kBudget, ok ? "ok" : "OVER BUDGET",
                    result.cpuRatio);
    }
    return withinBudget ? 0 : 1;
}
