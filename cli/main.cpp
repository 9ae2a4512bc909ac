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
void writeQtMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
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
