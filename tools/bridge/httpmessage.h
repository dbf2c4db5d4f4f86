#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QtGlobal>

#include <functional>
#include <utility>

namespace bridge {

class HttpConnection;
class HttpStream;

// What the bridge's HTTP server holds a client to. A client over a limit
// gets the status named and the connection is closed; nothing it sent
// reaches a handler.
struct HttpLimits {
    int maxHeadBytes = 8192;        // request line and headers: 431
    int maxBodyBytes = 4096;        // Content-Length above: 413
    int requestDeadlineMs = 5000;   // the whole request from connect or from the previous answer: 408
    int idleMs = 5000;              // a kept-alive connection with no new request is closed
    int maxConnections = 256;       // request connections; beyond, see below
    // When the connections are all taken, a peer address holding fewer than
    // its share still gets in: a connection of the peer holding the most,
    // one still waiting for its head, is closed for it. A peer at its share
    // gets in only in place of one of its own that has waited for a head
    // longer than headGraceMs. Anyone else is answered 503 and closed.
    int sharePerPeer = 8;
    int headGraceMs = 1000;
    int maxStreams = 256;                 // long-lived answers, apart from the above: beyond, 503
    qint64 maxStreamUnsent = 256 * 1024;  // a stream client further behind is dropped
};

struct HttpRequest {
    QByteArray method;
    QByteArray path;  // the target without its query
    QByteArray query;
    bool http11 = true;
    QList<std::pair<QByteArray, QByteArray>> headers; // names in lower case
    QByteArray body;

    // The value of the named header (lower case), empty when absent.
    QByteArray header(const QByteArray &name) const;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;

    static HttpResponse json(int status, const QByteArray &body);
    // {"message": text}
    static HttpResponse message(int status, const QString &text);
};

QByteArray reasonPhrase(int status);

// Answers one request, now or later. A responder whose connection has gone
// (the client left while a write was running) does nothing.
class HttpResponder
{
public:
    HttpResponder(HttpConnection *connection, quint64 serial);
    void send(const HttpResponse &response) const;
    // Answers with a body of unknown length that the caller writes through
    // the stream: the head goes out (the response's status and headers, no
    // Content-Length, the connection closed after the stream). Null when the
    // connection has gone, when the streams are all taken (answered 503) and
    // for HEAD (answered with the head alone). The connection owns the stream.
    HttpStream *startStream(const HttpResponse &head) const;

private:
    QPointer<HttpConnection> m_connection;
    quint64 m_serial;
};

using HttpHandler = std::function<void(const HttpRequest &request, const HttpResponder &responder)>;

} // namespace bridge
