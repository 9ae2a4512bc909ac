/*
 * Loads a schema once and then walks it side by side with a JSON value, gathering a message for
 * each mismatch instead of stopping at the first. The constructor reads and parses the file, and
 * violations() starts the walk at the root. check() calls itself for references, object members
 * and array items, extending a path that begins at "$" and adding to one shared list. Nothing
 * changes the loaded schema afterwards, so one object can check many values.
 */
#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cmath>

// Checks JSON documents against a JSON Schema (draft 2020-12) written with the
// keywords below, and only those: a schema that uses another keyword fails the
// check, so that nothing in it goes unchecked. `format` is an annotation.
namespace att::test {

class JsonSchema {
public:
    // Does not throw or report on failure: the reason is kept in m_loadError, and violations()
    // hands it out.
    explicit JsonSchema(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            m_loadError = QStringLiteral("cannot read %1").arg(path);
            return;
        }
        QJsonParseError error{};
        m_root = QJsonDocument::fromJson(file.readAll(), &error).object();
        if (error.error != QJsonParseError::NoError)
            m_loadError = QStringLiteral("%1: %2").arg(path, error.errorString());
    }

    // Every place where `value` breaks the schema, one line each ("$.logs[0].size:
    // ..."); none when it conforms.
    QStringList violations(const QJsonValue& value) const
    {
        // A schema that could not be loaded counts as a violation of any value, so a test
        // expecting an empty list cannot pass without its schema.
        if (!m_loadError.isEmpty())
            return {m_loadError};
        QStringList found;
        check(m_root, value, QStringLiteral("$"), &found);
        return found;
    }

private:
    static bool hasType(const QJsonValue& value, const QString& type)
    {
        if (type == u"object")
            return value.isObject();
        if (type == u"array")
            return value.isArray();
        if (type == u"string")
            return value.isString();
        if (type == u"boolean")
            return value.isBool();
        if (type == u"null")
            return value.isNull();
        if (type == u"number")
            return value.isDouble();
        // JSON has a single number type, so what counts is the value: 3.0 is an integer, while 3.5
        // is not, as its floor is 3.
        if (type == u"integer")
            return value.isDouble() && std::floor(value.toDouble()) == value.toDouble();
        // A type name not listed above matches no value.
        return false;
    }

    // Appends to `found` what is wrong with `value`, which stands at path `where`. Members and
    // items go one level deeper, so a definition may refer to itself through them: the recursion
    // ends where the value does.
    void check(const QJsonObject& schema, const QJsonValue& value, const QString& where, QStringList* found) const
    {
        // A keyword belongs here only if the code below honours it or it constrains nothing, like
        // "title"; otherwise a schema would seem enforced when it is not.
        static const QSet<QString> known{QStringLiteral("$schema"), QStringLiteral("$id"), QStringLiteral("title"),
                                         QStringLiteral("description"), QStringLiteral("$defs"), QStringLiteral("$ref"),
                                         QStringLiteral("type"), QStringLiteral("properties"), QStringLiteral("required"),
                                         QStringLiteral("additionalProperties"), QStringLiteral("items"),
                                         QStringLiteral("enum"), QStringLiteral("const"), QStringLiteral("minimum"),
                                         QStringLiteral("format")};
        for (auto it = schema.begin(); it != schema.end(); ++it) {
            if (!known.contains(it.key()))
                found->append(QStringLiteral("%1: the schema's keyword %2 is not checked here").arg(where, it.key()));
        }
        // Definitions are looked up in the root schema, however deep the reference stands:
        // "#/$defs/log" gives the name "log". Keywords beside the reference still apply, so there
        // is no return here.
        if (schema.contains(QStringLiteral("$ref"))) {
            const QString ref = schema.value(QStringLiteral("$ref")).toString();
            const QString prefix = QStringLiteral("#/$defs/");
            const QJsonObject defs = m_root.value(QStringLiteral("$defs")).toObject();
            if (!ref.startsWith(prefix) || !defs.contains(ref.mid(prefix.size())))
                found->append(QStringLiteral("%1: unknown $ref %2").arg(where, ref));
            else
                check(defs.value(ref.mid(prefix.size())).toObject(), value, where, found);
        }
        if (schema.contains(QStringLiteral("type"))) {
            const QJsonValue type = schema.value(QStringLiteral("type"));
            // A single type name becomes a list of one, so "string" and ["string", "null"] take
            // the same path; one match is enough.
            const QJsonArray types = type.isArray() ? type.toArray() : QJsonArray{type};
            bool matches = false;
            for (const QJsonValue& one : types)
                matches = matches || hasType(value, one.toString());
            if (!matches) {
                // QJsonDocument holds only an array or an object at its top, hence the wrapping: a
                // plain 5 shows as [5].
                found->append(QStringLiteral("%1: %2 is not of type %3")
                                  .arg(where, QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(
                                                  QJsonDocument::Compact)),
                                       QString::fromUtf8(QJsonDocument(types).toJson(QJsonDocument::Compact))));
                // With the wrong type, the remaining keywords would only add messages that follow
                // from this one.
                return;
            }
        }
        if (schema.contains(QStringLiteral("const")) && schema.value(QStringLiteral("const")) != value)
            found->append(QStringLiteral("%1: not the constant the schema gives").arg(where));
        if (schema.contains(QStringLiteral("enum")) && !schema.value(QStringLiteral("enum")).toArray().contains(value))
            found->append(QStringLiteral("%1: %2 is none of the values the schema allows").arg(where, value.toString()));
        // The bound itself is allowed, and values that are not numbers pass, since "type" is what
        // rejects them.
        if (schema.contains(QStringLiteral("minimum")) && value.isDouble() &&
            value.toDouble() < schema.value(QStringLiteral("minimum")).toDouble())
            found->append(QStringLiteral("%1: %2 is below the minimum").arg(where).arg(value.toDouble()));
        if (value.isObject()) {
            const QJsonObject object = value.toObject();
            const QJsonObject properties = schema.value(QStringLiteral("properties")).toObject();
            // Only presence counts here: a member that is null is not missing.
            for (const QJsonValue& name : schema.value(QStringLiteral("required")).toArray()) {
                if (!object.contains(name.toString()))
                    found->append(QStringLiteral("%1: %2 is missing").arg(where, name.toString()));
            }
            for (auto it = object.begin(); it != object.end(); ++it) {
                const QString at = where + u'.' + it.key();
                // An absent "additionalProperties" reads as undefined, which differs from false,
                // so unlisted members then pass.
                if (properties.contains(it.key()))
                    check(properties.value(it.key()).toObject(), it.value(), at, found);
                else if (schema.value(QStringLiteral("additionalProperties")) == QJsonValue(false))
                    found->append(QStringLiteral("%1: not in the schema").arg(at));
            }
        }
        if (value.isArray() && schema.contains(QStringLiteral("items"))) {
            const QJsonArray items = value.toArray();
            // The index extends the path: the first item of "$.logs" is checked as "$.logs[0]",
            // and its member "size" as "$.logs[0].size".
            for (qsizetype i = 0; i < items.size(); ++i)
                check(schema.value(QStringLiteral("items")).toObject(), items.at(i),
                      QStringLiteral("%1[%2]").arg(where).arg(i), found);
        }
    }

    // Kept whole because references at any depth need its "$defs".
    QJsonObject m_root;
    // Empty when the file was read and parsed without error.
    QString m_loadError;
};

}  // namespace att::test
