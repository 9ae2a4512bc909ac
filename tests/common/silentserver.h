#pragma once

#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace att::test {

// A server that takes connections and never answers: the kernel accepts them
// into the backlog, and a client's startup message waits for its reply.
class SilentServer {
public:
    SilentServer()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_socket, 4) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer()
    {
        if (m_client >= 0)
            ::close(m_client);
        if (m_socket >= 0)
            ::close(m_socket);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // 0 when no port could be had.
    int port() const { return m_port; }
    QString connectionString(const QString& extra) const
    {
        return QStringLiteral("Provider=PostgreSQL;Host=127.0.0.1;Port=%1;Database=att;User ID=clerk;Password=S3cret")
                   .arg(m_port) +
               extra;
    }

    // Waits up to `timeoutMs` for a client to connect, and takes its
    // connection (still answering nothing); whether one came.
    bool awaitClient(int timeoutMs)
    {
        pollfd listening{m_socket, POLLIN, 0};
        if (::poll(&listening, 1, timeoutMs) != 1)
            return false;
        m_client = ::accept(m_socket, nullptr, nullptr);
        return m_client >= 0;
    }

private:
    int m_socket = -1;
    int m_client = -1;
    int m_port = 0;
};

}  // namespace att::test
