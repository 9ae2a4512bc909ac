#include "cli/commandobserver.h"
#include "cli/logimportcommand.h"
#include "cli/logimportoptions.h"

#include "settings/connectionsetting.h"

#include <QCoreApplication>

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace {

std::atomic<bool> g_stopRequested{false};

extern "C" void requestStop(int)
{
    g_stopRequested.store(true);
}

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

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    // A file size limit makes a write fail (EFBIG), which is reported, rather
    // than end the program with the output half written.
    std::signal(SIGXFSZ, SIG_IGN);

    att::CommandStreams streams;
    streams.errIsTerminal = isatty(fileno(stderr)) != 0;
    streams.outIsTerminal = isatty(fileno(stdout)) != 0;
    return att::runLogImport(QCoreApplication::arguments(), att::applicationAppDir(), streams, g_stopRequested);
}
