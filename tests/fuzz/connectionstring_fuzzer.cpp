// A connection string with a password in it, around text the fuzzer chooses:
// the password's value must appear in nothing this program prints of it, not
// in the masked text, the error or description of the connection, nor any
// field of the report's database description. The password is written with a
// ';' before it, as its own key, or after a blank only, as when a ';' was
// forgotten and another value swallowed it.
#include "cli/importreport.h"
#include "store/connectiontarget.h"

#include <QJsonDocument>
#include <QMap>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Characters of Unicode's private use area, taken out of the fuzzer's text, so
// that wherever one of them is printed, the password leaked.
constexpr char16_t kSecretFirst = 0xE000;
constexpr char16_t kSecretLast = 0xE0FF;
const QString kSecret = QString(QChar(kSecretFirst)) + QChar(0xE001) + QChar(0xE002) + QChar(0xE003);

bool leaks(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= kSecretFirst && c.unicode() <= kSecretLast)
            return true;
    }
    return false;
}

QString withoutSecretCharacters(QString text)
{
    text.removeIf([](QChar c) { return c.unicode() >= kSecretFirst && c.unicode() <= kSecretLast; });
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t choice = data[0];
    const QString rest = withoutSecretCharacters(
        QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1)));
    const qsizetype split = rest.indexOf(u'\n');
    const QString before = split < 0 ? rest : rest.left(split);
    const QString after = split < 0 ? QString() : rest.mid(split + 1);

    static const char* const kKeys[] = {"Password", "PWD", "password", "Pwd", " PASSWORD ", "pwd "};
    static const char* const kEquals[] = {"=", " = ", "=  "};
    static const char* const kQuotes[] = {"", "\"", "'"};
    const QString key = QLatin1String(kKeys[choice % 6]);
    const QString equals = QLatin1String(kEquals[(choice / 6) % 3]);
    const QString quote = QLatin1String(kQuotes[(choice / 18) % 3]);
    const bool forgottenSemicolon = (choice / 54) % 2 != 0;
    const QString text = before + (forgottenSemicolon ? QStringLiteral(" ") : QStringLiteral(";")) + key + equals +
                         quote + kSecret + quote + after;

    check(!leaks(att::maskSecrets(text)));

    QMap<QString, QString> pairs;
    if (att::parseConnectionString(text, &pairs)) {
        for (auto it = pairs.constBegin(); it != pairs.constEnd(); ++it)
            check(!it.key().isEmpty() && it.key() == it.key().trimmed().toLower());
    }

    for (const att::DatabaseFile file : {att::DatabaseFile::MustExist, att::DatabaseFile::MayBeCreated}) {
        att::ConnectionTarget target;
        const att::StoreError error = att::resolveConnection(text, &target, file);
        check(!leaks(error.message()));
        check(!leaks(target.description));
        check(!leaks(QString::fromUtf8(QJsonDocument(att::databaseDescription(target)).toJson())));
    }
    return 0;
}
