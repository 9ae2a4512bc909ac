#pragma once

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <utility>

// The real logimport as a process, for every test that runs it: to its end
// with runLogimport(), or started as a LogimportProcess to be fed, signalled
// and waited for while the test goes on. The test program defines
// ATT_BIN_DIR, where logimport is.
namespace att::test {

// What a run gave: its exit code, or -1 after a crash or a kill, and what it
// wrote on standard output and standard error.
struct ProgramOutput {
    int exitCode = -1;
    QString out;
    QString err;
};

inline QString logimportProgram()
{
    return QStringLiteral(ATT_BIN_DIR "/logimport");
}

struct ProgramOptions {
    // A copy of logimport, or a program that runs it (setpriv).
    QString program = logimportProgram();
    // What runLogimport() writes to standard input before closing it.
    QByteArray input;
    // Changes to the test's environment; a null value removes the variable.
    QMap<QString, QString> environment;
    // Files standard output and standard error go to instead of pipes, so that
    // a program nobody reads from while it runs never blocks on a full pipe
    // (QProcess::nullDevice() for nowhere); the result holds what they hold.
    QString outputFile;
    QString errorFile;
    // Runs in the child before the program, e.g. to limit its resources.
    std::function<void()> childSetup;
    // How long runLogimport() and finish() wait for the end.
    std::chrono::milliseconds timeout{120000};

    // The same options with one of them changed, for a call's argument.
    ProgramOptions& withProgram(const QString& path)
    {
        program = path;
        return *this;
    }
    ProgramOptions& withInput(const QByteArray& text)
    {
        input = text;
        return *this;
    }
    ProgramOptions& withEnvironment(const QString& name, const QString& value)
    {
        environment.insert(name, value);
        return *this;
    }
    ProgramOptions& withOutputFile(const QString& path)
    {
        outputFile = path;
        return *this;
    }
    ProgramOptions& withChildSetup(std::function<void()> setup)
    {
        childSetup = std::move(setup);
        return *this;
    }
};

// logimport started with `arguments`, running until it ends or the object
// does (then it is killed). Standard input stays open until closeInput().
class LogimportProcess {
public:
    explicit LogimportProcess(const QStringList& arguments, ProgramOptions options = {})
        : m_options(std::move(options))
    {
        if (!m_options.environment.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            for (auto it = m_options.environment.constBegin(); it != m_options.environment.constEnd(); ++it) {
                if (it.value().isNull())
                    environment.remove(it.key());
                else
                    environment.insert(it.key(), it.value());
            }
            m_process.setProcessEnvironment(environment);
        }
        if (!m_options.outputFile.isEmpty())
            m_process.setStandardOutputFile(m_options.outputFile);
        if (!m_options.errorFile.isEmpty())
            m_process.setStandardErrorFile(m_options.errorFile);
        if (m_options.childSetup)
            m_process.setChildProcessModifier(m_options.childSetup);
        m_process.start(m_options.program, arguments);
        m_started = m_process.waitForStarted();
        EXPECT_TRUE(m_started) << m_options.program.toStdString() << " did not start";
    }

    ~LogimportProcess() { kill(); }

    LogimportProcess(const LogimportProcess&) = delete;
    LogimportProcess& operator=(const LogimportProcess&) = delete;

    bool started() const { return m_started; }
    bool running() const { return m_process.state() != QProcess::NotRunning; }

    // Sends `signal` to the program.
    void signal(int signal) { ::kill(static_cast<pid_t>(m_process.processId()), signal); }

    // Kills the program, if it still runs, and waits for its end.
    void kill()
    {
        if (!running())
            return;
        m_process.kill();
        m_process.waitForFinished(30000);
    }

    // Writes `text` to standard input; whether it all reached the pipe.
    bool write(const QByteArray& text)
    {
        if (text.isEmpty())
            return true;
        m_process.write(text);
        while (m_process.bytesToWrite() > 0) {
            if (!m_process.waitForBytesWritten(30000))
                return false;
        }
        return true;
    }

    void closeInput() { m_process.closeWriteChannel(); }

    // What the program wrote on standard error until it wrote `text`, or until
    // it wrote nothing for 30 seconds. finish() gives it again with the rest.
    QByteArray readErrorUntil(const char* text)
    {
        m_process.setReadChannel(QProcess::StandardError);
        while (!m_err.contains(text) && m_process.waitForReadyRead(30000))
            m_err += m_process.readAllStandardError();
        return m_err;
    }

    // Waits up to `deadline` for the program to end; whether it did. It keeps
    // running when it did not.
    bool waitForEnd(std::chrono::milliseconds deadline)
    {
        return !running() || m_process.waitForFinished(static_cast<int>(deadline.count()));
    }

    // Waits for the end, up to the options' timeout: not ending is a failure,
    // and the program is killed. Its exit code and output.
    ProgramOutput finish()
    {
        if (!waitForEnd(m_options.timeout)) {
            ADD_FAILURE() << m_options.program.toStdString() << " did not finish within "
                          << m_options.timeout.count() << " ms";
            kill();
        }
        ProgramOutput output;
        output.exitCode = m_process.exitStatus() == QProcess::NormalExit && m_started ? m_process.exitCode() : -1;
        output.out = QString::fromLocal8Bit(m_options.outputFile.isEmpty() ? m_process.readAllStandardOutput()
                                                                           : fileText(m_options.outputFile));
        output.err = QString::fromLocal8Bit(m_options.errorFile.isEmpty() ? m_err + m_process.readAllStandardError()
                                                                          : fileText(m_options.errorFile));
        return output;
    }

private:
    static QByteArray fileText(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    ProgramOptions m_options;
    QProcess m_process;
    QByteArray m_err;
    bool m_started = false;
};

// Runs logimport with `arguments` to its end, `options.input` on its
// standard input.
inline ProgramOutput runLogimport(const QStringList& arguments, const ProgramOptions& options = {})
{
    LogimportProcess process(arguments, options);
    process.write(options.input);
    process.closeInput();
    return process.finish();
}

}  // namespace att::test
