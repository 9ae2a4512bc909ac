#pragma once

#include <QString>

namespace att {

// The outcome of a store operation, named by what the caller must do about it.
// A default-constructed value means success; the message is meant for a user and
// never holds a password or a full connection string.
class StoreError {
public:
    enum class Kind {
        None,
        ConnectionFailed,  // the database could not be reached or opened; nothing was done
        RecordRefused,     // the database refused this one record (a constraint); the run goes on
        RunFailed,         // the run cannot go on (lock, read-only, I/O, lost connection,
                           // missing table, file removed); what was committed stays
    };

    StoreError() = default;
    StoreError(Kind kind, QString message) : m_kind(kind), m_message(std::move(message)) {}

    static StoreError connectionFailed(QString message) { return {Kind::ConnectionFailed, std::move(message)}; }
    static StoreError recordRefused(QString message) { return {Kind::RecordRefused, std::move(message)}; }
    static StoreError runFailed(QString message) { return {Kind::RunFailed, std::move(message)}; }

    bool ok() const { return m_kind == Kind::None; }
    Kind kind() const { return m_kind; }
    const QString& message() const { return m_message; }

    // The same kind with `context` before the message: "context: message".
    StoreError withContext(const QString& context) const
    {
        return ok() ? *this : StoreError(m_kind, context + QStringLiteral(": ") + m_message);
    }

private:
    Kind m_kind = Kind::None;
    QString m_message;
};

}  // namespace att
