#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// A log that a test feeds to a running logimport through a named pipe, to
// hold the program at a chosen point of its run.
namespace att::test {

// Makes a named pipe at `path`; false when it cannot.
inline bool makeFifo(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// The writing end of the pipe at `path`, once the program has opened it for
// reading (which it does only after it has connected): -1 when it has not
// within 30 seconds. The caller closes it.
inline int openFifoForWriting(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    for (int i = 0; i < 3000; ++i) {
        const int writer = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            return writer;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// What `process` wrote on standard error until it wrote `text`, or until it
// wrote nothing for 30 seconds; leaves standard error the read channel.
inline QByteArray readErrorUntil(QProcess& process, const char* text)
{
    QByteArray err;
    process.setReadChannel(QProcess::StandardError);
    while (!err.contains(text) && process.waitForReadyRead(30000))
        err += process.readAllStandardError();
    return err;
}

}  // namespace att::test
