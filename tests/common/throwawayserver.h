#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QString>

// The test program defines ATT_SOURCE_DIR, where scripts/pg-test-server.sh is.
namespace att::test {

// A server of this test's own, which it may stop and start: the shared test
// server serves other tests meanwhile. Started by scripts/pg-test-server.sh,
// which removes it when this object ends that script.
class ThrowawayServer {
public:
    ThrowawayServer()
    {
        m_wrapper.start(QStringLiteral("bash"),
                        {QStringLiteral(ATT_SOURCE_DIR "/scripts/pg-test-server.sh"), QStringLiteral("bash"),
                         QStringLiteral("-c"),
                         QStringLiteral("printf '%s\\n%s\\n' \"$ATT_TEST_POSTGRESQL\" \"$ATT_TEST_POSTGRESQL_CONTROL\"; "
                                        "exec sleep 600")});
        QByteArray seen;
        QElapsedTimer timer;
        timer.start();
        while (seen.count('\n') < 2 && timer.elapsed() < 120000 && m_wrapper.state() != QProcess::NotRunning) {
            m_wrapper.waitForReadyRead(1000);
            seen += m_wrapper.readAllStandardOutput();
        }
        const QList<QByteArray> lines = seen.split('\n');
        if (seen.count('\n') < 2) {
            m_error = QString::fromLocal8Bit(m_wrapper.readAllStandardError());
            return;
        }
        m_connectionString = QString::fromLocal8Bit(lines[0]);
        m_control = QString::fromLocal8Bit(lines[1]);
    }

    ~ThrowawayServer()
    {
        m_wrapper.terminate();  // the script stops the server and removes it
        m_wrapper.waitForFinished(60000);
    }

    // Empty when the server runs; otherwise why it does not.
    const QString& error() const { return m_error; }
    const QString& connectionString() const { return m_connectionString; }
    // "stop" (fast: sessions end at once) or "start"; whether it worked.
    bool control(const QString& action) const { return QProcess::execute(m_control, {action}) == 0; }

private:
    QProcess m_wrapper;
    QString m_error;
    QString m_connectionString;
    QString m_control;
};

}  // namespace att::test
