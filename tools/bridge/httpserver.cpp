#include "httpserver.h"

#include "httpconnection.h"

#include <QTcpSocket>
#include <QTimer>

namespace bridge {

namespace {

// A connection turned away is given this long to take its 503.
constexpr int kRejectMs = 1000;
// The system refused to accept (out of descriptors): try again after this.
constexpr int kAcceptRetryMs = 100;

} // namespace

HttpServer::HttpServer(const HttpLimits &limits, HttpHandler handler, QObject *parent)
    : QObject(parent), m_limits(limits), m_handler(std::move(handler))
{
    connect(&m_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
    // Qt pauses accepting after a failure such as running out of descriptors;
    // resume a little later instead of giving up for good.
    connect(&m_server, &QTcpServer::acceptError, this, [this] {
        QTimer::singleShot(kAcceptRetryMs, this, [this] {
            if (m_server.isListening())
                m_server.resumeAccepting();
        });
    });
}

HttpServer::~HttpServer() { close(); }

bool HttpServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (m_server.listen(address, port))
        return true;
    if (error)
        *error = m_server.errorString();
    return false;
}

void HttpServer::close()
{
    m_server.close();
    const QSet<QObject *> connections = m_connections;
    m_connections.clear();
    for (QObject *connection : connections)
        delete connection;
}

void HttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        if (m_connections.size() >= m_limits.maxConnections) {
            // Turned away at once, so that a flood of connections costs a
            // descriptor for a moment only.
            socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                          "Content-Length: 40\r\nConnection: close\r\n\r\n"
                          "{\"message\":\"too many open connections\"}\n");
            socket->disconnectFromHost();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(kRejectMs, socket, [socket] { socket->abort(); });
            continue;
        }
        auto *connection = new HttpConnection(socket, m_limits, m_handler, this);
        m_connections.insert(connection);
        connect(connection, &HttpConnection::closed, this, [this, connection] {
            if (m_connections.remove(connection))
                connection->deleteLater();
        });
    }
}

} // namespace bridge
