#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QtGlobal>

#include <functional>
#include <utility>

namespace bridge {

class HttpConnection;

// What the bridge's HTTP server holds a client to. A client over a limit
// gets the status named and the connection is closed; nothing it sent
// reaches a handler.
struct HttpLimits {
    int maxHeadBytes = 8192;        // request line and headers: 431
    int maxBodyBytes = 4096;        // Content-Length above: 413
    int requestDeadlineMs = 5000;   // the whole request from connect or from the previous answer: 408
    int idleMs = 5000;              // a kept-alive connection with no new request is closed
    int maxConnections = 64;        // a connection beyond is answered 503 and closed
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

private:
    QPointer<HttpConnection> m_connection;
    quint64 m_serial;
};

using HttpHandler = std::function<void(const HttpRequest &request, const HttpResponder &responder)>;

} // namespace bridge
