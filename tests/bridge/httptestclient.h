#pragma once

#include "loopbacksocket.h"

#include <QByteArray>
#include <QMap>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

// A raw HTTP/1.1 client on 127.0.0.1 for the bridge's tests: it sends exactly
// the bytes it is given (however malformed or slow) and reads answers while
// the test's event loop keeps running, so that the in-process server goes on
// serving meanwhile.
namespace testsupport {

struct HttpReply {
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

class HttpTestClient
{
public:
    // source: the client's own address, any of 127.0.0.0/8, so that a test
    // can play several peers.
    explicit HttpTestClient(quint16 port, const char *source = nullptr)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source) {
            sockaddr_in own{};
            own.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &own.sin_addr);
            ::bind(m_fd, reinterpret_cast<const sockaddr *>(&own), sizeof own);
        }
        const sockaddr_in address = loopbackAddress(port);
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~HttpTestClient() { ::close(m_fd); }
    HttpTestClient(const HttpTestClient &) = delete;
    HttpTestClient &operator=(const HttpTestClient &) = delete;

    bool isConnected() const { return m_connected; }

    // False when the server closed or reset the connection meanwhile.
    bool send(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n > 0) {
                done += n;
            } else if (n < 0 && errno == EAGAIN) {
                QTest::qWait(5);
            } else {
                return false;
            }
        }
        return true;
    }

    // The next whole answer, or nothing within the time.
    std::optional<HttpReply> reply(int timeoutMs = 5000)
    {
        std::optional<HttpReply> answer;
        [[maybe_unused]] const bool done = QTest::qWaitFor([&] {
            pump();
            answer = takeReply();
            return answer.has_value() || m_eof;
        }, timeoutMs);
        if (!answer)
            answer = takeReply();
        return answer;
    }

    // True when the server closes the connection within the time (what it
    // sent before is read and dropped).
    bool waitClosed(int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] {
            pump();
            return m_eof;
        }, timeoutMs);
    }

    bool closed() { pump(); return m_eof; }

    // What has come and is not yet taken as an answer (a stream's body), taken.
    QByteArray takeReceived()
    {
        pump();
        return std::exchange(m_in, QByteArray());
    }

private:
    void pump()
    {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_in.append(buffer, n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                m_eof = true;
            return;
        }
    }

    std::optional<HttpReply> takeReply()
    {
        const qsizetype end = m_in.indexOf("\r\n\r\n");
        if (end < 0)
            return std::nullopt;
        HttpReply reply;
        const QList<QByteArray> lines = m_in.left(end).split('\n');
        const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
        reply.status = statusLine.value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            reply.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = reply.headers.value("content-length").toLongLong();
        if (m_in.size() < end + 4 + length)
            return std::nullopt;
        reply.body = m_in.mid(end + 4, length);
        m_in.remove(0, end + 4 + length);
        return reply;
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_eof = false;
    QByteArray m_in;
};

// One request on a connection of its own.
inline std::optional<HttpReply> httpRequest(quint16 port, const QByteArray &method, const QByteArray &path,
                                            const QByteArray &body = QByteArray(),
                                            const QByteArray &extraHeaders = QByteArray())
{
    HttpTestClient client(port);
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    if (!body.isEmpty() || method == "PUT")
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (!client.send(request))
        return std::nullopt;
    return client.reply();
}

} // namespace testsupport
