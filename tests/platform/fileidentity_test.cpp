/*
 * Checks that an identity belongs to a file and not to its name, by asking for it through a path
 * and through an open descriptor and comparing the answers. Each test builds its files in a
 * temporary directory of its own and compares what is reported for different names or before and
 * after a change. Beside the plain identity there is a lasting one, a string that may be empty,
 * and a status that differs once the file has grown.
 */
#include "platform/fileidentity.h"

#include "tests/platform/testfiles.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

namespace att {
namespace {

// A log rotated by renaming keeps its identity under the new name; the new
// file at the old name is another file, though it starts alike.
TEST(FileIdentity, FollowsAFileAcrossARenameAndTellsTheFileThatReplacedIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("att.log"));
    const QString rotated = dir.filePath(QStringLiteral("att.log.1"));
    writeFile(log, "line one\n");
    // This descriptor stays on the first file through the rename, so it can be asked again once
    // the old name belongs to another file.
    QFile open(log);
    ASSERT_TRUE(open.open(QIODevice::ReadOnly));
    const std::optional<FileIdentity> before = identityOfPath(log);
    const QString lastingBefore = lastingIdentityOfPath(log);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(identityOfDescriptor(open.handle()), before);
    EXPECT_EQ(lastingIdentityOfDescriptor(open.handle()), lastingBefore);

    ASSERT_TRUE(QFile::rename(log, rotated));
    writeFile(log, "line one\n");

    EXPECT_EQ(identityOfPath(rotated), before);
    EXPECT_EQ(identityOfDescriptor(open.handle()), before);
    EXPECT_EQ(lastingIdentityOfPath(rotated), lastingBefore);
    ASSERT_TRUE(identityOfPath(log).has_value());
    EXPECT_NE(identityOfPath(log), before);
    // Two empty strings would compare equal, so the lasting identities are told apart only where
    // there is one.
    if (!lastingBefore.isEmpty()) {
        EXPECT_NE(lastingIdentityOfPath(log), lastingBefore);
    }
}

TEST(FileIdentity, ALinkNamesTheSameFileAndNothingHasNone)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("att.log"));
    const QString link = dir.filePath(QStringLiteral("link"));
    const QString hardLink = dir.filePath(QStringLiteral("hard"));
    writeFile(path, "x\n");
    ASSERT_TRUE(QFile::link(path, link));  // symbolic: followed
    // A hard link is a second directory entry for the same file, so there is nothing to follow
    // here, unlike the symbolic link above.
    ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(hardLink).constData()), 0);
    EXPECT_EQ(identityOfPath(link), identityOfPath(path));
    EXPECT_EQ(identityOfPath(hardLink), identityOfPath(path));
    EXPECT_EQ(identityOfPath(dir.filePath(QStringLiteral("none"))), std::nullopt);
    EXPECT_TRUE(lastingIdentityOfPath(dir.filePath(QStringLiteral("none"))).isEmpty());
    EXPECT_EQ(sizeOfPath(dir.filePath(QStringLiteral("none"))), std::nullopt);
    EXPECT_EQ(sizeOfPath(path), 2);
    EXPECT_EQ(identityOfDescriptor(-1), std::nullopt);
    EXPECT_EQ(statusOfDescriptor(-1), std::nullopt);
}

// A write shows in the status of the open file, as a follower looks at it.
TEST(FileIdentity, TheStatusOfAnOpenFileShowsItGrowing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("att.log"));
    writeFile(path, "one\n");
    QFile reading(path);
    ASSERT_TRUE(reading.open(QIODevice::ReadOnly));
    const std::optional<FileStatus> before = statusOfDescriptor(reading.handle());
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->size, 4);

    QFile writing(path);
    ASSERT_TRUE(writing.open(QIODevice::WriteOnly | QIODevice::Append));
    ASSERT_EQ(writing.write("two\n"), 4);
    // Closing writes out what QFile still buffers; the reader's descriptor then sees 4 + 4 = 8
    // bytes without being reopened.
    writing.close();
    const std::optional<FileStatus> after = statusOfDescriptor(reading.handle());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size, 8);
    EXPECT_NE(after, before);
}

}  // namespace
}  // namespace att
