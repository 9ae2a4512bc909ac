/*
 * Checks the two ways of writing a file: replacing it whole, and appending to it after its
 * identity was checked. A replacement is written to a new file in the target's directory, synced
 * and closed, and only then put in the target's place, so a failure on the way leaves the old
 * content. Appending takes the identity found by the check and refuses the path if it now names
 * something else.
 */
#include "platform/process.h"
#include "platform/writablefile.h"

#include "tests/platform/testfiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace att {
namespace {


// Lowers the process's file size limit for as long as it lives; a write past
// it fails with EFBIG instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // This comes before the limit is lowered, because the default action of SIGXFSZ ends the
        // process.
        failWritesPastFileSizeLimit();
        ::getrlimit(RLIMIT_FSIZE, &m_before);
        rlimit lowered = m_before;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without special rights.
        lowered.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    // The limit goes back up before the signal gets its default action again; the other way round,
    // a write in between could still end the process.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, SIG_DFL);
    }
    bool isSet() const { return m_set; }

private:
    rlimit m_before{};
    bool m_set = false;
};

TEST(WritableFile, ANewFileBesideTakesTheTargetsPlaceWithItsPermissions)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("report.txt"));
    writeFile(target, "old\n");
    // Set explicitly, so the umask has no say in the target's permissions.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);

    WritableFile file;
    QString error;
    ASSERT_TRUE(file.createBeside(target, 0640, &error)) << error.toStdString();
    EXPECT_EQ(QFileInfo(file.path()).absolutePath(), QFileInfo(target).absolutePath());
    std::size_t written = 0;
    ASSERT_TRUE(file.write("new\n", 4, &written, &error));
    EXPECT_EQ(written, 4u);
    ASSERT_TRUE(file.sync(&error));
    EXPECT_EQ(contentOf(target), QByteArray("old\n"));  // not replaced before it is whole
    ASSERT_TRUE(file.close(&error));
    ASSERT_TRUE(replaceFile(file.path(), target, &error)) << error.toStdString();

    EXPECT_EQ(contentOf(target), QByteArray("new\n"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
    // The mask keeps the permission bits and drops those for the file type.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // Hidden files are listed too, so a leftover whose name starts with a dot would show.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("report.txt")});
}

// A disk that fills up (here: the file size limit) fails the write; the file
// being replaced keeps all it held.
TEST(WritableFile, AFailedWriteLeavesTheFileItWasToReplace)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("report.txt"));
    writeFile(target, "old\n");
    WritableFile file;
    QString error;
    ASSERT_TRUE(file.createBeside(target, std::nullopt, &error)) << error.toStdString();
    const QString beside = file.path();
    {
        // Of 8192 bytes the first 4096 fit under the limit. The write then fails, and `written`
        // still tells how many bytes went in. The limit ends with this block, before the file is
        // closed and removed.
        const FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.isSet());
        const QByteArray data(8192, 'x');
        std::size_t written = 0;
        EXPECT_FALSE(file.write(data.constData(), static_cast<std::size_t>(data.size()), &written, &error));
        EXPECT_EQ(written, 4096u);
        EXPECT_FALSE(error.isEmpty());
    }
    file.close(&error);
    // The unfinished file is removed by the path noted earlier; the listing below then finds the
    // target alone.
    removeFile(beside);
    EXPECT_EQ(contentOf(target), QByteArray("old\n"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("report.txt")});
}

TEST(WritableFile, ReplacingFailsWithNothingChangedWhenTheNewFileIsGone)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("report.txt"));
    writeFile(target, "old\n");
    QString error;
    EXPECT_FALSE(replaceFile(dir.filePath(QStringLiteral(".gone")), target, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(contentOf(target), QByteArray("old\n"));
}

// Appending opens what was checked, or nothing: another file put at the path,
// a link, or a named pipe without a reader is refused at once.
TEST(WritableFile, AppendsOnlyToTheFileThatWasChecked)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rejects.txt"));
    const QString other = dir.filePath(QStringLiteral("other.txt"));
    writeFile(path, "line\n");
    writeFile(other, "");
    const std::optional<FileIdentity> checked = identityOfPath(path);
    ASSERT_TRUE(checked.has_value());

    QString error;
    {
        // No close() is called here: the content is checked after the object has gone out of
        // scope.
        WritableFile file;
        ASSERT_TRUE(file.openToAppend(path, checked, &error)) << error.toStdString();
        EXPECT_EQ(file.sizeAtOpen(), 5);
        std::size_t written = 0;
        ASSERT_TRUE(file.write("more\n", 5, &written, &error));
    }
    EXPECT_EQ(contentOf(path), QByteArray("line\nmore\n"));

    WritableFile file;
    // The path holds a file that could be appended to; only the identity, taken from the other
    // file, does not match.
    EXPECT_FALSE(file.openToAppend(path, identityOfPath(other), &error));
    EXPECT_EQ(error, QStringLiteral("it was replaced while it was checked"));
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(path, link));
    error.clear();
    // The link leads to the very file that was checked, so it is refused for being a link and not
    // for its identity.
    EXPECT_FALSE(file.openToAppend(link, checked, &error));
    EXPECT_FALSE(error.isEmpty());
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    error.clear();
    // With no identity given there is nothing to compare, so the refusal rests on what the path
    // is.
    EXPECT_FALSE(file.openToAppend(fifo, std::nullopt, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(file.isOpen());
}

}  // namespace
}  // namespace att
