// Finding the rotated parts of a log, and a follower that falls behind its
// log's rotations.
#include "import/compressedlog.h"
#include "import/logfeed.h"
#include "import/rotatedlog.h"
#include "tests/common/logfixtures.h"
#include "tests/common/resumescenarios.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace att {
namespace {

using test::LogFolder;

// The user of a line of test::userLines().
int userOf(const LogEntry& entry)
{
    const QList<QByteArray> tokens = QByteArray::fromStdString(entry.text).split(' ');
    return tokens.size() >= 15 ? (tokens[12] + tokens[13] + tokens[14]).toInt(nullptr, 16) : -1;
}

QByteArray usersFrom(int first, int last)
{
    QByteArray text;
    for (int user = first; user <= last; ++user)
        text += test::packetLine({test::record(user)});
    return text;
}

// Hands `take` every entry a follower's feed delivers, until `done()` or a
// minute has passed, or an assertion in `take` failed.
template <typename Take, typename Done>
void readFeed(LogFeed& feed, Take take, Done done)
{
    std::vector<LogEntry> batch;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && !testing::Test::HasFatalFailure() && std::chrono::steady_clock::now() < deadline) {
        if (feed.next(batch, std::chrono::milliseconds(100)) != LogFeed::Status::Batch)
            continue;
        for (const LogEntry& entry : batch)
            take(entry);
    }
}

// Compresses the file at `path` into `path`.gz and removes it, as gzip does;
// in this process, so that no child process is started under the thread checker.
void gzip(const QString& path)
{
    QFile plain(path);
    ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
    const QByteArray text = plain.readAll();
    plain.close();
    gzFile compressed = gzopen(QFile::encodeName(path + QStringLiteral(".gz")).constData(), "wb");
    ASSERT_NE(compressed, nullptr);
    ASSERT_EQ(gzwrite(compressed, text.constData(), static_cast<unsigned>(text.size())), text.size());
    ASSERT_EQ(gzclose(compressed), Z_OK);
    ASSERT_TRUE(QFile::remove(path));
}

// The checkpoint after the first `bytes` bytes of `text`, in the file at `path`.
LogCheckpoint checkpointAt(const QString& path, const QByteArray& text, std::int64_t bytes, std::int64_t lines)
{
    LogCheckpoint checkpoint;
    checkpoint.logPath = path;
    checkpoint.offset = bytes;
    checkpoint.lineNumber = lines;
    checkpoint.fingerprint = LogFingerprint::of(text.left(std::min(LogFingerprint::kMaxBytes, bytes)));
    checkpoint.tail = LogFingerprint::of(text.left(bytes).right(tailBytesAt(bytes)));
    return checkpoint;
}

TEST(RotatedLogFinder, FindsThePartByItsFingerprintsAndTheLaterOnesByTheirNames)
{
    constexpr std::int64_t kLine = test::kResumeLine;
    QTemporaryDir dir;
    const QByteArray oldest = usersFrom(1, 3);
    const struct {
        const char* name;
        QStringList files;    // after the oldest part: the later ones, oldest first
        QStringList found;    // the parts found, the first the oldest
        int gaps;
    } cases[] = {
        {"numbered", {"att.log.3", "att.log.2", "att.log.1"}, {"att.log.3", "att.log.2", "att.log.1"}, 0},
        {"numbered and compressed", {"att.log.3.gz", "att.log.2.gz", "att.log.1"},
         {"att.log.3.gz", "att.log.2.gz", "att.log.1"}, 0},
        {"numbered, one gone", {"att.log.3", "att.log.1"}, {"att.log.3", "att.log.1"}, 1},
        {"dated", {"att.log-20261214", "att.log-20261215.gz", "att.log-20261216"},
         {"att.log-20261214", "att.log-20261215.gz", "att.log-20261216"}, 0},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogFolder here(dir.path() + QStringLiteral("/case%1").arg(++round));
        const QString path = here.path(QStringLiteral("att.log"));
        for (int i = 0; i < c.files.size(); ++i) {
            QString name = c.files[i];
            const bool compressed = name.endsWith(QLatin1String(".gz"));
            if (compressed)
                name.chop(3);
            here.write(name, i == 0 ? oldest : usersFrom(10 * i, 10 * i + 1));
            if (compressed)
                gzip(here.path(name));
        }
        here.write(QStringLiteral("att.log"), usersFrom(100, 100));
        const RotatedLogFinder finder(path, {}, {});
        const RotatedLogFinder::Found found = finder.find(checkpointAt(path, oldest, 2 * kLine, 2), true, {});
        QStringList names;
        for (const RotatedPart& part : found.parts)
            names << QFileInfo(part.path).fileName();
        EXPECT_EQ(names, c.found);
        ASSERT_FALSE(found.parts.empty());
        EXPECT_EQ(found.parts.front().offset, 2 * kLine);
        EXPECT_EQ(static_cast<int>(found.gaps.size()), c.gaps);
    }
}

// A copy made while lines were still written lacks the last lines a follower
// had read before the truncation: it is taken as read to its end, so that the
// copy rotated after it is still found; plain or compressed alike. Text read
// that the copy does not hold as its end rules it out.
TEST(RotatedLogFinder, ACopyThatLacksTheLastLinesReadIsTakenAsReadToItsEnd)
{
    constexpr std::int64_t kLine = test::kResumeLine;
    const QByteArray read = usersFrom(1, 40);  // what the follower read before the truncation
    const std::int64_t copied = 37 * kLine;    // the copy ends three lines short
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        QTemporaryDir dir;
        LogFolder folder(dir.path());
        const QString path = folder.path(QStringLiteral("att.log"));
        folder.write(QStringLiteral("att.log.2"), read.left(copied));
        if (compressed)
            gzip(folder.path(QStringLiteral("att.log.2")));
        folder.write(QStringLiteral("att.log.1"), usersFrom(41, 45));
        folder.write(QStringLiteral("att.log"), usersFrom(46, 46));
        const RotatedLogFinder finder(path, {}, {});
        const LogCheckpoint here = checkpointAt(path, read, read.size(), 40);

        const RotatedLogFinder::Found found = finder.find(here, false, {}, read.right(4096));
        ASSERT_EQ(found.parts.size(), 2u);
        EXPECT_EQ(QFileInfo(found.parts[0].path).fileName(),
                  compressed ? QStringLiteral("att.log.2.gz") : QStringLiteral("att.log.2"));
        EXPECT_EQ(found.parts[0].offset, copied);
        EXPECT_EQ(QFileInfo(found.parts[1].path).fileName(), QStringLiteral("att.log.1"));
        EXPECT_TRUE(found.gaps.empty());

        // Without the text read, or with other text, it is not the copy.
        EXPECT_TRUE(finder.find(here, false, {}).parts.empty());
        QByteArray other = read;
        other[static_cast<qsizetype>(copied - 10)] = 'F';
        EXPECT_TRUE(finder.find(checkpointAt(path, other, other.size(), 40), false, {}, other.right(4096)).parts.empty());
    }
}

// Held up by a slow importer, a follower meets two copy-and-truncate
// rotations at once: it finishes the first copy from where it stood, reads the
// second whole, then the log, and loses no line.
TEST(RotatedLogFinder, AFollowerTwoRotationsBehindReadsEveryPartInOrder)
{
    constexpr int kFirst = 10000;  // more than the reader holds while it waits
    QTemporaryDir dir;
    LogFolder folder(dir.path());
    const QString log = QStringLiteral("att.log");
    folder.write(log, usersFrom(1, kFirst));
    FeedOptions options;
    options.follow = true;
    LogFeed feed(folder.path(log), options);
    // Nothing is taken from the feed yet: its reader stops with most of the
    // log unread.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    folder.copy(log, QStringLiteral("att.log.1"));
    folder.write(log, usersFrom(kFirst + 1, kFirst + 100));
    folder.rename(QStringLiteral("att.log.1"), QStringLiteral("att.log.2"));
    folder.copy(log, QStringLiteral("att.log.1"));
    folder.write(log, usersFrom(kFirst + 101, kFirst + 150));

    std::vector<int> seen(kFirst + 151, 0);
    int last = 0;
    readFeed(
        feed,
        [&](const LogEntry& entry) {
            ASSERT_NE(entry.kind, LogEntry::Kind::Gap) << entry.text;
            if (entry.kind != LogEntry::Kind::Packet)
                return;
            const int user = userOf(entry);
            ASSERT_TRUE(user > 0 && user <= kFirst + 150) << entry.text;
            ++seen[static_cast<size_t>(user)];
            EXPECT_EQ(user, last + 1) << "lines out of order";
            last = user;
        },
        [&] { return last >= kFirst + 150; });
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    for (int user = 1; user <= kFirst + 150; ++user)
        ASSERT_EQ(seen[static_cast<size_t>(user)], 1) << "user " << user;
}

// Held up by a slow importer between finishing a rotated part and reading the
// log, a follower meets another copy-and-truncate rotation, compressed: the
// log it opens holds only what was written after that rotation. The copy made
// in between is read too, and no line is lost.
TEST(RotatedLogFinder, AFollowerHeldUpAfterAPartReadsTheCopyRotatedBeforeItReadTheLog)
{
    constexpr int kFirst = 10000;  // more than the reader holds while it waits
    QTemporaryDir dir;
    LogFolder folder(dir.path());
    const QString log = QStringLiteral("att.log");
    const QByteArray first = usersFrom(1, kFirst);
    const QByteArray second = usersFrom(kFirst + 1, kFirst + 100);
    folder.write(QStringLiteral("att.log.1"), first);
    folder.write(log, second);
    FeedOptions options;
    options.resume = true;
    options.follow = true;
    options.from = checkpointAt(folder.path(log), first, test::kResumeLine, 1);
    LogFeed feed(folder.path(log), options);

    // One batch at a time, each given a moment to be replaced by the next:
    // the reader stays held up with the queue full. Once it has opened the
    // log after the part (the size it tells is the log's), it waits to hand
    // over the first entry of the log, not yet read.
    std::vector<int> seen(kFirst + 151, 0);
    std::vector<LogEntry> batch;
    auto take = [&](const std::vector<LogEntry>& entries) {
        for (const LogEntry& entry : entries) {
            ASSERT_NE(entry.kind, LogEntry::Kind::Gap) << entry.text;
            if (entry.kind != LogEntry::Kind::Packet)
                continue;
            const int user = userOf(entry);
            ASSERT_TRUE(user > 0 && user <= kFirst + 150) << entry.text;
            ++seen[static_cast<size_t>(user)];
        }
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (feed.totalBytes() != second.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (feed.totalBytes() != second.size() && feed.next(batch, std::chrono::milliseconds(100)) == LogFeed::Status::Batch)
            take(batch);
    }
    ASSERT_EQ(feed.totalBytes(), second.size());

    // Rotated meanwhile: the part compressed and renamed, the log copied,
    // emptied and written again, the copy compressed.
    gzip(folder.path(QStringLiteral("att.log.1")));
    folder.rename(QStringLiteral("att.log.1.gz"), QStringLiteral("att.log.2.gz"));
    folder.copy(log, QStringLiteral("att.log.1"));
    folder.write(log, usersFrom(kFirst + 101, kFirst + 150));
    gzip(folder.path(QStringLiteral("att.log.1")));

    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen[kFirst + 150] == 0 && std::chrono::steady_clock::now() < deadline) {
        if (feed.next(batch, std::chrono::milliseconds(100)) == LogFeed::Status::Batch)
            take(batch);
    }
    // The log's own lines may come twice (read before and after the copy):
    // the importer skips records it holds.
    while (feed.next(batch, std::chrono::milliseconds(300)) == LogFeed::Status::Batch)
        take(batch);
    for (int user = 2; user <= kFirst + 150; ++user)
        ASSERT_GE(seen[static_cast<size_t>(user)], 1) << "user " << user << " never read";
}

TEST(RotatedLogFinder, AFollowerWhoseLogIsTruncatedBeforeItReadItAndLeftNoCopyTellsTheGap)
{
    constexpr int kFirst = 10000;  // more than the reader holds while it waits
    QTemporaryDir dir;
    LogFolder folder(dir.path());
    const QString log = QStringLiteral("att.log");
    const QByteArray first = usersFrom(1, kFirst);
    folder.write(log, first);
    FeedOptions options;
    options.follow = true;
    LogFeed feed(folder.path(log), options);
    // The reader stops with most of the log unread; the log is then emptied
    // with no copy left anywhere, and written again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    folder.write(log, usersFrom(kFirst + 1, kFirst + 10));

    std::vector<LogEntry> gaps;
    int last = 0;
    readFeed(
        feed,
        [&](const LogEntry& entry) {
            if (entry.kind == LogEntry::Kind::Gap)
                gaps.push_back(entry);
            if (entry.kind == LogEntry::Kind::Packet)
                last = userOf(entry);
        },
        [&] { return last >= kFirst + 10; });
    ASSERT_EQ(last, kFirst + 10);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_GT(gaps[0].gapFrom, 0);
    EXPECT_LT(gaps[0].gapFrom, first.size());
    EXPECT_EQ(gaps[0].endOffset, first.size());
    EXPECT_NE(gaps[0].text.find("truncated"), std::string::npos) << gaps[0].text;
}

TEST(RotatedLogFinder, AFollowerSeesALogCopiedAndTruncatedThatGrewBackPastItsPlaceWithTheSameText)
{
    // The new log begins as the old one did (a banner, the same first lines)
    // and has grown past where the follower stands: only its size, smaller
    // than seen before, tells that the log was copied and truncated.
    constexpr int kFirst = 10000;  // more than the reader holds while it waits
    constexpr int kAgain = 5000;   // lines the new log repeats: past the reader's place
    QTemporaryDir dir;
    LogFolder folder(dir.path());
    const QString log = QStringLiteral("att.log");
    folder.write(log, usersFrom(1, kFirst));
    FeedOptions options;
    options.follow = true;
    LogFeed feed(folder.path(log), options);
    // Nothing is taken from the feed yet: its reader stops with most of the
    // log unread, which nothing outside shows; the pause lets it get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    folder.copy(log, QStringLiteral("att.log.1"));
    folder.write(log, usersFrom(1, kAgain));

    std::vector<int> seen(kFirst + 1, 0);
    readFeed(
        feed,
        [&](const LogEntry& entry) {
            ASSERT_NE(entry.kind, LogEntry::Kind::Gap) << entry.text;
            if (entry.kind == LogEntry::Kind::Packet)
                ++seen[static_cast<size_t>(userOf(entry))];
        },
        [&] { return std::all_of(seen.begin() + 1, seen.end(), [](int n) { return n > 0; }); });
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    for (int user = 1; user <= kFirst; ++user)
        ASSERT_GT(seen[static_cast<size_t>(user)], 0) << "user " << user << " never read";
}

// `text` as gzip compresses it.
QByteArray compressedText(LogFolder& folder, const QByteArray& text)
{
    folder.write(QStringLiteral("whole"), text);
    gzip(folder.path(QStringLiteral("whole")));
    QFile whole(folder.path(QStringLiteral("whole.gz")));
    EXPECT_TRUE(whole.open(QIODevice::ReadOnly));
    return whole.readAll();
}

// What `log` gives until its end or a failure; the last read's result to `last`.
QByteArray readToEnd(CompressedLog& log, qint64* last)
{
    QByteArray read;
    char buffer[4096];
    while ((*last = log.read(buffer, sizeof buffer)) > 0)
        read.append(buffer, static_cast<qsizetype>(*last));
    return read;
}

TEST(CompressedLog, AFileStillBeingCompressedIsReadWholeOnlyWhenWaitedFor)
{
    QTemporaryDir dir;
    LogFolder folder(dir.path());
    const QByteArray text = usersFrom(1, 3000);
    const QByteArray compressed = compressedText(folder, text);
    const qsizetype half = compressed.size() / 2;

    const struct {
        const char* name;
        std::chrono::milliseconds wait;
        bool rest;        // the rest of the compressed file comes while it is read
        bool wholeText;   // what the reading then gives
        bool failure;
    } cases[] = {
        {"not waited for: the text ends where the file does", std::chrono::milliseconds(0), true, false, false},
        {"waited for: the rest is read", std::chrono::milliseconds(5000), true, true, false},
        {"waited for, and nothing comes: the reading fails", std::chrono::milliseconds(300), false, false, true},
    };
    for (const auto& c : cases) {
        const QString path = folder.path(QStringLiteral("att.log.1.gz"));
        folder.write(QStringLiteral("att.log.1.gz"), compressed.left(half));
        CompressedLog log(path);
        log.setWaitForWholeStream(c.wait);
        ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << c.name;
        std::thread compressor([&] {
            if (!c.rest)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            folder.append(QStringLiteral("att.log.1.gz"), compressed.mid(half));
        });
        qint64 got = 0;
        const QByteArray read = readToEnd(log, &got);
        compressor.join();
        EXPECT_EQ(read == text, c.wholeText) << c.name << ": read " << read.size() << " of " << text.size();
        EXPECT_TRUE(text.startsWith(read)) << c.name;
        EXPECT_EQ(got < 0, c.failure) << c.name << ": " << log.errorString().toStdString();
    }
}

// A compressed part found the moment its compression starts: the file is
// empty or holds a byte or a few, then grows a piece at a time, its header and
// trailer split anywhere. Waited for, every byte of its text is read, never
// an early end, never its first bytes taken for plain text.
TEST(CompressedLog, AFileWrittenAPieceAtATimeFromEmptyIsReadWhole)
{
    QTemporaryDir dir;
    LogFolder folder(dir.path());
    const QByteArray text = usersFrom(1, 2000);
    const QByteArray compressed = compressedText(folder, text);

    const struct {
        qsizetype first;  // bytes there when the reading starts
        qsizetype piece;  // then the rest, this many bytes at a time
    } cases[] = {{0, 4096}, {1, 7}, {5, 1}, {0, 1}, {compressed.size() - 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << " bytes, then " << c.piece << " at a time");
        const QString path = folder.path(QStringLiteral("att.log.1.gz"));
        folder.write(QStringLiteral("att.log.1.gz"), compressed.left(c.first));
        CompressedLog log(path);
        log.setWaitForWholeStream(std::chrono::milliseconds(5000));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        std::thread compressor([&] {
            // The reading meets the first bytes alone.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (qsizetype at = c.first; at < compressed.size(); at += c.piece) {
                folder.append(QStringLiteral("att.log.1.gz"), compressed.mid(at, c.piece));
                if (at < 64 || at + 64 > compressed.size() || c.piece > 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        qint64 got = 0;
        const QByteArray read = readToEnd(log, &got);
        compressor.join();
        EXPECT_EQ(got, 0) << log.errorString().toStdString();
        EXPECT_EQ(read.size(), text.size());
        EXPECT_TRUE(read == text);
    }
}

}  // namespace
}  // namespace att
