#pragma once

#include <QString>

namespace att {

// The outcome of a store operation. A default-constructed value means success;
// the message is meant for a user and never holds a password or a full
// connection string.
class StoreError {
public:
    enum class Kind {
        None,
        Connection,  // the database could not be reached or opened
        Schema,      // a table or column the program relies on is missing or unusable
        Statement,   // a statement was refused (constraint, lock, ...)
    };

    StoreError() = default;
    StoreError(Kind kind, QString message) : m_kind(kind), m_message(std::move(message)) {}

    static StoreError connection(QString message) { return {Kind::Connection, std::move(message)}; }
    static StoreError schema(QString message) { return {Kind::Schema, std::move(message)}; }
    static StoreError statement(QString message) { return {Kind::Statement, std::move(message)}; }

    bool ok() const { return m_kind == Kind::None; }
    Kind kind() const { return m_kind; }
    const QString& message() const { return m_message; }

private:
    Kind m_kind = Kind::None;
    QString m_message;
};

}  // namespace att
