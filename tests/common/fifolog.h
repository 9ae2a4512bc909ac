#pragma once

#include "tests/common/waituntil.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
// within the generous deadline. The caller closes it.
inline int openFifoForWriting(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    int writer = -1;
    waitUntil([&] { return (writer = ::open(name.constData(), O_WRONLY | O_NONBLOCK)) >= 0; });
    return writer;
}

// Whether the program has read everything written to the pipe through
// `writer`, its writing end.
inline bool fifoDrained(int writer)
{
    int unread = 0;
    return ::ioctl(writer, FIONREAD, &unread) == 0 && unread == 0;
}

}  // namespace att::test
