/*
 * Writes output files so that a failure leaves no half-written result. A replaced file is built
 * under a temporary name beside its target and takes the target's place only in commit(); an
 * appended file is cut back to its last whole flush when a write fails. The first error is kept
 * and stops further writing. Anything not committed is discarded on destruction or on the next
 * open.
 */
#include "cli/outputfile.h"

namespace att {

bool fileIdentity(const QString& path, FileIdentity* identity)
{
    const std::optional<FileIdentity> found = identityOfPath(path);
    if (!found)
        return false;
    *identity = *found;
    return true;
}

bool checkOutputPath(const QString& path, const std::vector<GuardedFile>& guarded, OutputTarget* target,
                     QString* error)
{
    if (!resolveOutputPath(path, target, error))
        return false;
    if (!target->exists)
        return true;
    // Files are compared by identity, not by path, so another spelling of a guarded file's path is
    // caught as well.
    for (const GuardedFile& file : guarded) {
        if (file.identity == target->identity) {
            *error = QStringLiteral("it would replace %1").arg(file.what);
            *target = OutputTarget{};
            return false;
        }
    }
    return true;
}

OutputFile::~OutputFile()
{
    discard();
}

// The first message wins. commit() relies on this when it passes on its own, still empty, error
// after sync() has recorded the real one.
void OutputFile::setError(const QString& error)
{
    if (m_error.isEmpty())
        m_error = error;
}

bool OutputFile::open(const OutputTarget& target, Mode mode, QString* error)
{
    discard();
    m_error.clear();
    m_mode = mode;
    m_owned = true;
    if (mode == Mode::Append) {
        if (!m_file.openToAppend(target.path, target.exists ? std::optional(target.identity) : std::nullopt, error))
            return false;
        m_wholeSize = m_file.sizeAtOpen();
        return true;
    }
    m_targetPath = target.path;
    if (!m_file.createBeside(target.path, target.exists ? std::optional(target.permissions) : std::nullopt, error))
        return false;
    m_tempPath = m_file.path();
    return true;
}

void OutputFile::openDescriptor(int fd)
{
    discard();
    m_error.clear();
    m_file.adoptDescriptor(fd);
    m_owned = false;
    m_mode = Mode::Append;
}

// True may mean only that the data is buffered; a disk error can surface in a later write() or in
// commit().
bool OutputFile::write(const char* data, std::size_t size)
{
    if (!isOpen() || failed())
        return false;
    constexpr qsizetype kBufferSize = 64 * 1024;
    m_buffer.append(data, static_cast<qsizetype>(size));
    return m_buffer.size() < kBufferSize || flush();
}

bool OutputFile::flush()
{
    if (!isOpen() || failed())
        return false;
    std::size_t written = 0;
    QString error;
    // With 1000 bytes whole and 120 of the next 300 written, the file is cut back to 1000.
    if (!m_file.write(m_buffer.constData(), static_cast<std::size_t>(m_buffer.size()), &written, &error)) {
        setError(error);
        // Appending, the file keeps whole lines: a part written is taken back.
        if (m_mode == Mode::Append && m_owned && written > 0)
            (void)m_file.truncate(m_wholeSize);
        return false;
    }
    m_wholeSize += m_buffer.size();
    m_buffer.clear();
    return true;
}

bool OutputFile::sync()
{
    if (!flush())
        return false;
    QString error;
    if (!m_file.sync(&error)) {
        setError(error);
        return false;
    }
    return true;
}

bool OutputFile::commit()
{
    if (!isOpen())
        return !failed();
    if (!m_owned) {
        flush();
        QString unused;
        m_file.close(&unused);
        return !failed();
    }
    QString error;
    // The data is synced and the file closed before the rename, so the target is never replaced by
    // incomplete content.
    if (!sync() || !m_file.close(&error)) {
        setError(error);
        discard();
        return false;
    }
    if (m_mode == Mode::Append)
        return true;
    if (!replaceFile(m_tempPath, m_targetPath, &error)) {
        setError(error);
        discard();
        return false;
    }
    // Forgetting the name keeps a later discard() from removing anything under it.
    m_tempPath.clear();
    return true;
}

void OutputFile::closeFile()
{
    m_buffer.clear();
    QString unused;
    m_file.close(&unused);
}

void OutputFile::discard()
{
    closeFile();
    if (!m_tempPath.isEmpty()) {
        removeFile(m_tempPath);
        m_tempPath.clear();
    }
}

}  // namespace att
