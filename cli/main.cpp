#include "cli/commandobserver.h"
#include "cli/logimportcommand.h"
#include "cli/logimportoptions.h"

#include "platform/process.h"
#include "settings/connectionsetting.h"

#include <QCoreApplication>

#include <atomic>

namespace {

std::atomic<bool> g_stopRequested{false};

// Qt's own warnings may quote outside text too (a path, a driver's message).
// Those of Qt's ODBC driver are left out: the store tells every statement
// that failed in its own line, and a refused record is no failure of the run.
void writeQtMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (message.startsWith(u"QODBC"))
        return;
    att::writeLine(stderr, message);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char* argv[])
{
    qInstallMessageHandler(writeQtMessage);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("logimport"));
    QCoreApplication::setApplicationVersion(att::logImportVersion());

    att::setStopOnInterrupt(g_stopRequested);
    att::failWritesPastFileSizeLimit();

    att::CommandStreams streams;
    streams.errIsTerminal = att::isTerminal(stderr);
    streams.outIsTerminal = att::isTerminal(stdout);
    return att::runLogImport(QCoreApplication::arguments(), att::applicationAppDir(), streams, g_stopRequested);
}
