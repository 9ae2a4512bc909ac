// memo_offsets_bench: what assistive technology's questions cost on a long
// message list. Fills a LineStore with N run lines (one in fifty with an 'é')
// and times two ways of answering the questions a screen reader asks most,
// alternately (A B A B, K rounds):
//   ours       LineStore::characterCount(), offsetOf(end()) and positionOf()
//              of the middle: each line's UTF-16 length counted from its UTF-8;
//   reference  the same three answers by decoding every line to a QString.
// Prints the median of each and the ratios; nothing is judged.
//
// Usage: memo_offsets_bench [--lines N] [--rounds K]

#include "app/linestore.h"

#include <QCoreApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Answers {
    qsizetype count = 0;
    qsizetype endOffset = 0;
    TextPosition middle;

    bool operator==(const Answers&) const = default;
};

Answers ours(const LineStore& lines)
{
    Answers answers;
    answers.count = lines.characterCount();
    answers.endOffset = lines.offsetOf(lines.end());
    answers.middle = lines.positionOf(answers.count / 2);
    return answers;
}

Answers reference(const LineStore& lines)
{
    Answers answers;
    answers.count = lines.lineCount() - 1;
    for (qsizetype i = 0; i < lines.lineCount(); ++i)
        answers.count += lines.line(i).size();
    const TextPosition end = lines.end();
    answers.endOffset = end.line + end.column;
    for (qsizetype i = 0; i < end.line; ++i)
        answers.endOffset += lines.line(i).size();
    qsizetype left = answers.count / 2;
    for (qsizetype i = 0; i < lines.lineCount(); ++i) {
        const qsizetype length = lines.line(i).size();
        if (left <= length || i + 1 == lines.lineCount()) {
            answers.middle = {i, std::min(left, length)};
            break;
        }
        left -= length + 1;
    }
    return answers;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times the message list's flat offsets against decoding every line."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("lines"), QStringLiteral("Lines in the list (default 200000)."), QStringLiteral("N"),
                      QStringLiteral("200000")});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("Alternated pairs (default 15)."), QStringLiteral("K"),
                      QStringLiteral("15")});
    parser.process(application);
    bool linesOk = false;
    bool roundsOk = false;
    const int lineCount = parser.value(QStringLiteral("lines")).toInt(&linesOk);
    const int rounds = parser.value(QStringLiteral("rounds")).toInt(&roundsOk);
    if (!linesOk || !roundsOk || lineCount < 1 || rounds < 1) {
        std::fprintf(stderr, "memo_offsets_bench: --lines and --rounds take whole numbers from 1\n");
        return 1;
    }

    // In batches of 2,000, as a run appends them.
    LineStore lines;
    for (int first = 0; first < lineCount; first += 2000) {
        QString batch;
        for (int i = first; i < std::min(first + 2000, lineCount); ++i) {
            if (i > first)
                batch += u'\n';
            batch += (i % 50 == 0 ? QStringLiteral("R\u00e9p\u00e9t\u00e9, Userid:%1, Checktime:06-07-04 08:13:20")
                                  : QStringLiteral("Repeat Record, Userid:%1, Checktime:06-07-04 08:13:20"))
                         .arg(100000 + i);
        }
        QByteArray utf8;
        LineStore::appendUtf8Lines(utf8, batch);
        lines.appendUtf8(std::move(utf8));
    }
    if (ours(lines) != reference(lines)) {
        std::fprintf(stderr, "memo_offsets_bench: the two ways disagree\n");
        return 1;
    }

    std::vector<double> oursMs;
    std::vector<double> referenceMs;
    QElapsedTimer clock;
    for (int round = 0; round < rounds; ++round) {
        clock.start();
        const Answers a = ours(lines);
        oursMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        clock.start();
        const Answers b = reference(lines);
        referenceMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        if (!(a == b))
            return 1;
    }
    const double a = median(oursMs);
    const double b = median(referenceMs);
    std::printf("%d lines, %d characters, %d pairs\n", lineCount, static_cast<int>(ours(lines).count), rounds);
    std::printf("ours (count, offset of the end, position of the middle): median %.2f ms\n", a);
    std::printf("reference (decoding every line):                         median %.2f ms\n", b);
    std::printf("ours / reference: %.3f\n", a / b);
    return 0;
}
