#include "httpserver.h"

#include "httpconnection.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <malloc.h>

namespace bridge {

namespace {

// A connection turned away is given this long to take its 503.
constexpr int kRejectMs = 1000;
// The system refused to accept (out of descriptors): try again after this.
constexpr int kAcceptRetryMs = 100;
// Quiet this long after connections closed: the heap is trimmed.
constexpr int kTrimAfterMs = 2000;

} // namespace

std::optional<QSslConfiguration> serverTls(const QByteArray &certificatePem, const QByteArray &keyPem, QString *error)
{
    if (!QSslSocket::supportsSsl()) {
        *error = QStringLiteral("TLS is not available (Qt found no TLS backend such as OpenSSL 3)");
        return std::nullopt;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificatePem, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        *error = QStringLiteral("no PEM certificate in the certificate file");
        return std::nullopt;
    }
    QSslKey key;
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        key = QSslKey(keyPem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        *error = QStringLiteral("no unencrypted PEM private key in the key file");
        return std::nullopt;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    return tls;
}

// Hands out each accepted connection as it is; with TLS, its handshake
// starts at once and runs under the connection's request deadline, like any
// other slow client.
class HttpServer::Listener : public QTcpServer
{
public:
    std::optional<QSslConfiguration> tls;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (!tls) {
            QTcpServer::incomingConnection(descriptor);
            return;
        }
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(*tls);
        socket->startServerEncryption();
        addPendingConnection(socket);
    }
};

HttpServer::HttpServer(const HttpLimits &limits, HttpHandler handler, QObject *parent)
    : QObject(parent), m_limits(limits), m_handler(std::move(handler)), m_server(std::make_unique<Listener>())
{
    // Pending connections are taken in every turn of the loop.
    m_server->setMaxPendingConnections(1024);
    connect(m_server.get(), &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
    // Qt pauses accepting after a failure such as running out of descriptors;
    // resume a little later instead of giving up for good.
    connect(m_server.get(), &QTcpServer::acceptError, this, [this] {
        QTimer::singleShot(kAcceptRetryMs, this, [this] {
            if (m_server->isListening())
                m_server->resumeAccepting();
        });
    });
    m_trim.setSingleShot(true);
    m_trim.setInterval(kTrimAfterMs);
    connect(&m_trim, &QTimer::timeout, this, [] { ::malloc_trim(0); });
}

HttpServer::~HttpServer() { close(); }

void HttpServer::setTls(const QSslConfiguration &tls) { m_server->tls = tls; }

bool HttpServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (m_server->listen(address, port))
        return true;
    if (error)
        *error = m_server->errorString();
    return false;
}

quint16 HttpServer::port() const { return m_server->serverPort(); }

void HttpServer::close()
{
    m_server->close();
    const QSet<HttpConnection *> all = m_connections + m_streams;
    m_connections.clear();
    m_streams.clear();
    m_perPeer.clear();
    for (HttpConnection *connection : all)
        delete connection;
}

void HttpServer::reject(QTcpSocket *socket, const QByteArray &why)
{
    // Turned away at once, so that a flood of connections costs a descriptor
    // for a moment only.
    const QByteArray body = "{\"message\":\"" + why + "\"}\n";
    socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: "
                  + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kRejectMs, socket, [socket] { socket->abort(); });
}

// With every connection taken: closes one waiting for its head that the
// newcomer's peer may displace; false when there is none.
bool HttpServer::makeRoomFor(const QHostAddress &peer)
{
    const int own = m_perPeer.value(peer);
    HttpConnection *victim = nullptr;
    if (own < m_limits.sharePerPeer) {
        // A peer under its share displaces the one holding the most, if that
        // one is over its share: its longest-waiting connection.
        QHostAddress greediest;
        int most = m_limits.sharePerPeer;
        for (auto it = m_perPeer.cbegin(); it != m_perPeer.cend(); ++it) {
            if (it.value() > most) {
                most = it.value();
                greediest = it.key();
            }
        }
        if (greediest.isNull())
            return false;
        for (HttpConnection *connection : std::as_const(m_connections))
            if (connection->peer() == greediest && connection->awaitsHead()
                && (!victim || connection->headWaitNs() > victim->headWaitNs()))
                victim = connection;
    } else {
        // A peer at its share makes room among its own only, and only from
        // one that has had its time to send a head.
        for (HttpConnection *connection : std::as_const(m_connections))
            if (connection->peer() == peer && connection->awaitsHead()
                && connection->headWaitNs() >= qint64(m_limits.headGraceMs) * 1000000
                && (!victim || connection->headWaitNs() > victim->headWaitNs()))
                victim = connection;
    }
    if (!victim)
        return false;
    victim->abort(); // forgets it through closed()
    return true;
}

void HttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        if (m_connections.size() >= m_limits.maxConnections) {
            if (!makeRoomFor(HttpConnection::peerOf(*socket))) {
                reject(socket, "too many open connections");
                continue;
            }
        }
        auto *connection = new HttpConnection(
            socket, m_limits, m_handler, [this](HttpConnection *c) { return admitStream(c); }, this);
        m_connections.insert(connection);
        ++m_perPeer[connection->peer()];
        connect(connection, &HttpConnection::closed, this, [this, connection] { forget(connection); });
    }
}

bool HttpServer::admitStream(HttpConnection *connection)
{
    if (m_streams.size() >= m_limits.maxStreams || !m_connections.contains(connection))
        return false;
    uncount(connection);
    m_streams.insert(connection);
    return true;
}

void HttpServer::uncount(HttpConnection *connection)
{
    m_connections.remove(connection);
    const auto count = m_perPeer.find(connection->peer());
    if (count != m_perPeer.end() && --count.value() <= 0)
        m_perPeer.erase(count);
}

void HttpServer::forget(HttpConnection *connection)
{
    if (m_connections.contains(connection))
        uncount(connection);
    else if (!m_streams.remove(connection))
        return;
    connection->deleteLater();
    m_trim.start();
}

} // namespace bridge
