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

    // What a person can do about a RunFailed, where the engine tells: wait for
    // another program, or get the right to write; anything else needs the
    // message itself.
    enum class Cause {
        Other,
        Locked,    // another program held the database past the busy timeout
        ReadOnly,  // the database, or this user's access to it, is read-only
        Stopped,   // the run was asked to stop while the database worked or
                   // waited; the statement was cancelled and its batch not kept
    };

    StoreError() = default;
    StoreError(Kind kind, QString message, Cause cause = Cause::Other)
        : m_kind(kind), m_message(std::move(message)), m_cause(cause)
    {
    }

    static StoreError connectionFailed(QString message) { return {Kind::ConnectionFailed, std::move(message)}; }
    static StoreError recordRefused(QString message) { return {Kind::RecordRefused, std::move(message)}; }
    static StoreError runFailed(QString message, Cause cause = Cause::Other)
    {
        return {Kind::RunFailed, std::move(message), cause};
    }

    bool ok() const { return m_kind == Kind::None; }
    Kind kind() const { return m_kind; }
    const QString& message() const { return m_message; }
    Cause cause() const { return m_cause; }

    // The same kind with `context` before the message: "context: message".
    StoreError withContext(const QString& context) const
    {
        return ok() ? *this : StoreError(m_kind, context + QStringLiteral(": ") + m_message, m_cause);
    }

private:
    Kind m_kind = Kind::None;
    QString m_message;
    Cause m_cause = Cause::Other;
};

}  // namespace att
