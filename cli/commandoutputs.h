#pragma once

#include "cli/logimportcommand.h"
#include "cli/logimportoptions.h"
#include "cli/outputfile.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <memory>
#include <vector>

namespace att {

// The files a run writes besides its streams: --report, --rejects and
// --metrics. Each path is checked and opened before anything is read or
// written, so that one that cannot be written stops the run before it
// begins; none may replace the database (or its journal files), a log of the
// run or the connection file, nor another of them.
class CommandOutputs {
public:
    // Checks and opens every output `options` asks for; false, with one line
    // on `streams.err`, for a path that cannot be written. `reportOut` is
    // where --report - writes.
    bool open(const LogImportOptions& options, const QString& connectionString, std::FILE* reportOut,
              const CommandStreams& streams);

    // Null when not asked for.
    OutputFile* reportFile() const { return m_reportFile.get(); }
    OutputFile* rejectsFile() const { return m_rejectsFile.get(); }
    OutputFile* metricsFile() const { return m_metricsFile.get(); }

    // Replaces the file at `path` with `content` as the final files are, to a
    // new file renamed over it, its path checked again: a monitor never reads
    // half a file. False with the reason in `error`.
    bool rewrite(const QString& path, const QByteArray& content, QString* error) const;

private:
    std::unique_ptr<OutputFile> m_reportFile;
    std::unique_ptr<OutputFile> m_rejectsFile;
    std::unique_ptr<OutputFile> m_metricsFile;
    std::vector<GuardedFile> m_guarded;  // what no output may replace
};

}  // namespace att
