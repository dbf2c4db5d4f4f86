#pragma once

#include "httpmessage.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

namespace bridge {

class HttpConnection;

// The TLS side of the server from a PEM certificate (chain) and its PEM key:
// TLS 1.2 and 1.3 only. Nothing, with the reason, when either is unusable or
// this Qt has no TLS backend.
std::optional<QSslConfiguration> serverTls(const QByteArray &certificatePem, const QByteArray &keyPem,
                                           QString *error);

// The bridge's HTTP/1.1 server, on the main thread's event loop: it accepts
// and reads without ever blocking, so no client, however slow or hostile,
// holds up another client or the bridge's bookkeeping. Handlers run on the
// main thread and may answer later (a write to the unit is answered when the
// worker reports it). Every peer address is held to a fair share of the
// connections when they run short (HttpLimits).
class HttpServer : public QObject
{
    Q_OBJECT
public:
    HttpServer(const HttpLimits &limits, HttpHandler handler, QObject *parent = nullptr);
    ~HttpServer() override;

    // Serve HTTPS instead of HTTP; before listen().
    void setTls(const QSslConfiguration &tls);
    bool listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 port() const;
    // Stops listening and drops every connection.
    void close();

    int connectionCount() const { return int(m_connections.size()); }
    int streamCount() const { return int(m_streams.size()); }

private:
    class Listener;

    void onNewConnection();
    bool makeRoomFor(const QHostAddress &peer);
    void reject(class QTcpSocket *socket, const QByteArray &why);
    bool admitStream(HttpConnection *connection);
    void uncount(HttpConnection *connection);
    // A connection that has closed: out of the books, deleted.
    void forget(HttpConnection *connection);

    HttpLimits m_limits;
    HttpHandler m_handler;
    std::unique_ptr<Listener> m_server;
    QSet<HttpConnection *> m_connections; // requests
    QSet<HttpConnection *> m_streams;
    QHash<QHostAddress, int> m_perPeer; // of m_connections
    // Connections come and go in bursts; once they have settled, the freed
    // heap is given back to the system.
    QTimer m_trim;
};

} // namespace bridge
