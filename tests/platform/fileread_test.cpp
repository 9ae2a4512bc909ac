/*
 * Checks a whole-file read that refuses what is no regular file or exceeds a byte limit, and the
 * descriptor calls beneath a follower: reads that advance the file position, a look back that
 * leaves it alone, and a seek that sets it. Refusals are told by status, with the caller's buffer
 * emptied, while opening a descriptor reports failure as -1 with an error text.
 */
#include "platform/fileread.h"

#include "tests/platform/testfiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace att {
namespace {

// Returns the path, so a file can be made and named in one expression. A failed assertion in
// writeFile leaves only writeFile: the failure is recorded and the path still comes back.
QString fileIn(const QTemporaryDir& dir, const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    writeFile(path, content);
    return path;
}

// A named pipe is refused before anything waits on it: with no writer (an
// open that waited would never return) and with a writer that holds it open
// and writes nothing (a read that waited would never return).
TEST(ReadRegularFile, RefusesWhatIsNoRegularFileWithoutWaitingOnIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder));

    const struct {
        const char* name;
        QString path;
        RegularFileRead status;
        const char* errorPart;
    } cases[] = {
        {"named pipe", fifo, RegularFileRead::NotRegular, "it is a named pipe, not a regular file"},
        {"device", QStringLiteral("/dev/null"), RegularFileRead::NotRegular, "a character device"},
        {"folder", folder, RegularFileRead::NotRegular, "a directory"},
        {"nothing", dir.filePath(QStringLiteral("none")), RegularFileRead::Missing, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand, so the check for emptiness shows that the call cleared the buffer and
        // did not merely leave it alone.
        QByteArray bytes = "left over";
        QString error;
        EXPECT_EQ(readRegularFile(c.path, 1024, &bytes, &error), c.status);
        // An empty errorPart is contained in any text, so the missing file puts no demand on the
        // error.
        EXPECT_TRUE(error.contains(QLatin1String(c.errorPart))) << error.toStdString();
        EXPECT_TRUE(bytes.isEmpty());
    }

    // A reader's open end lets a writer in without waiting.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
    ASSERT_GE(writer, 0);
    QByteArray bytes;
    QString error;
    EXPECT_EQ(readRegularFile(fifo, 1024, &bytes, &error), RegularFileRead::NotRegular);
    ::close(writer);
    ::close(reader);
}

TEST(ReadRegularFile, ReadsAWholeFileUpToTheLimitAndRefusesALargerOne)
{
    QTemporaryDir dir;
    const QString atLimit = fileIn(dir, QStringLiteral("limit"), QByteArray(100, 'x'));
    const QString tooLarge = fileIn(dir, QStringLiteral("large"), QByteArray(101, 'x'));
    QByteArray bytes;
    QString error;
    EXPECT_EQ(readRegularFile(atLimit, 100, &bytes, &error), RegularFileRead::Read);
    EXPECT_EQ(bytes, QByteArray(100, 'x'));
    EXPECT_TRUE(error.isEmpty());
    // The limit is inclusive: 100 bytes pass and 101 do not. The buffer still holds the first
    // file's bytes here, so it must be emptied by the refusal.
    EXPECT_EQ(readRegularFile(tooLarge, 100, &bytes, &error), RegularFileRead::TooLarge);
    EXPECT_TRUE(bytes.isEmpty());
}

// The follower looks back at text it read without moving where it reads on.
TEST(ReadAt, LeavesThePositionReadsGoOnFrom)
{
    QTemporaryDir dir;
    QFile file(fileIn(dir, QStringLiteral("att.log"), "0123456789"));
    // The calls below work on the raw descriptor, so QFile gets no buffer of its own.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    char data[4] = {};
    QString error;
    ASSERT_EQ(readAvailable(file.handle(), data, 3, &error), 3);
    EXPECT_EQ(readAt(file.handle(), 0, 2), QByteArray("01"));
    // Five bytes are asked for at offset 8 of ten; the two that are left come back.
    EXPECT_EQ(readAt(file.handle(), 8, 5), QByteArray("89"));
    // The look backs went to offsets 0 and 8, yet reading goes on at 3, where the first read
    // ended.
    ASSERT_EQ(readAvailable(file.handle(), data, 3, &error), 3);
    EXPECT_EQ(QByteArray(data, 3), QByteArray("345"));
    ASSERT_TRUE(seekDescriptor(file.handle(), 1));
    ASSERT_EQ(readAvailable(file.handle(), data, 2, &error), 2);
    EXPECT_EQ(QByteArray(data, 2), QByteArray("12"));
}

TEST(OpenDescriptorForReading, TellsWhyAFileCannotBeOpened)
{
    QTemporaryDir dir;
    QString error;
    EXPECT_EQ(openDescriptorForReading(dir.filePath(QStringLiteral("none")), &error), -1);
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
}  // namespace att
