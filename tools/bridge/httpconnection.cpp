#include "httpconnection.h"

#include "httprequestparser.h"
#include "httpstream.h"

#include <QDateTime>
#include <QLocale>
#include <QSslSocket>
#include <QTcpSocket>

#include <sys/socket.h>

#include <algorithm>

namespace bridge {

namespace {

// Answers waiting in the socket beyond this stop the reading of further
// requests until the client has taken them.
constexpr qint64 kMaxUnsentBytes = 256 * 1024;
// After a last answer: how long and how much the client may go on sending.
constexpr int kLingerMs = 2000;
constexpr qint64 kMaxDiscardedBytes = 64 * 1024;
// What a connection keeps of its buffers between requests; a larger one is
// given back, so that a burst of large requests leaves nothing behind.
constexpr qsizetype kKeptBuffer = 16 * 1024;

// The Date field changes once a second; formatting it is not free.
const QByteArray &httpDate()
{
    static qint64 second = -1;
    static QByteArray text;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (now != second) {
        second = now;
        text = QLocale::c()
                   .toString(QDateTime::fromSecsSinceEpoch(now, Qt::UTC), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                   .toLatin1();
    }
    return text;
}

void keepSmall(QByteArray &buffer)
{
    if (buffer.capacity() > kKeptBuffer && buffer.size() <= kKeptBuffer)
        buffer.squeeze();
}

} // namespace

// The body of a stream answer: bytes go to the socket while what waits
// unsent stays under the bound; past it the client is dropped.
class HttpConnection::Stream : public HttpStream
{
public:
    explicit Stream(HttpConnection *connection) : HttpStream(connection), m_connection(connection) {}

    bool send(const QByteArray &bytes) override
    {
        if (m_done)
            return false;
        if (m_connection->unsent() + bytes.size() > m_connection->m_limits.maxStreamUnsent) {
            m_connection->abort();
            return false;
        }
        m_connection->send(bytes);
        return true;
    }

    void close() override
    {
        if (m_done)
            return;
        m_done = true;
        m_connection->closeAfterWrite();
    }

    void end()
    {
        m_done = true;
        emit closed();
    }

private:
    HttpConnection *m_connection;
    bool m_done = false;
};

HttpConnection::HttpConnection(QTcpSocket *socket, const HttpLimits &limits, const HttpHandler &handler,
                               std::function<bool(HttpConnection *)> admitStream, QObject *parent)
    : QObject(parent), m_socket(socket), m_limits(limits), m_handler(handler), m_admitStream(std::move(admitStream))
{
    m_socket->setParent(this);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_peer = peerOf(*m_socket);
    // Qt stops reading from the system once this much waits unread.
    m_socket->setReadBufferSize(m_limits.maxHeadBytes + m_limits.maxBodyBytes + 4096);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &HttpConnection::onDeadline);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::process);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::process);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        m_deadline.stop();
        signalClosed();
    });
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket)) {
        m_tls = true;
        connect(tls, &QSslSocket::encryptedBytesWritten, this, &HttpConnection::process);
        // A client that does not speak TLS is cut off without an answer.
        connect(tls, &QSslSocket::sslErrors, this, &HttpConnection::abort);
        connect(tls, &QAbstractSocket::errorOccurred, this, [this] {
            if (m_state != State::Closing)
                abort();
        });
    }
    m_headWait.start();
    m_deadline.start(m_limits.requestDeadlineMs);
}

HttpConnection::~HttpConnection() = default;

QHostAddress HttpConnection::peerOf(const QTcpSocket &socket)
{
    const QHostAddress address = socket.peerAddress();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

void HttpConnection::signalClosed()
{
    if (m_closedSignalled)
        return;
    m_closedSignalled = true;
    if (m_stream)
        m_stream->end();
    emit closed();
}

void HttpConnection::abort()
{
    m_state = State::Closing;
    m_deadline.stop();
    m_socket->abort();
    signalClosed();
}

qint64 HttpConnection::unsent() const
{
    const auto *tls = qobject_cast<const QSslSocket *>(m_socket);
    return m_socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

void HttpConnection::onDeadline()
{
    if (m_state == State::Closing) {
        abort(); // the client does not take its last answer
        return;
    }
    if (m_state == State::Handling || m_state == State::Streaming)
        return;
    if (m_state == State::Head && m_in.isEmpty() && m_socket->bytesAvailable() == 0) {
        // Idle between requests: close without a word.
        closeAfterWrite();
        return;
    }
    fail(408, QStringLiteral("the request did not arrive in time"));
}

void HttpConnection::process()
{
    if (m_state == State::Closing) {
        lingerClose();
        return;
    }
    if (m_state == State::Streaming) {
        // A stream's client has nothing more to say; what it sends is dropped.
        m_discarded += m_socket->skip(m_socket->bytesAvailable());
        if (m_discarded > kMaxDiscardedBytes)
            abort();
        return;
    }
    if (m_inProcess)
        return;
    m_inProcess = true;
    while (m_state == State::Head || m_state == State::Body) {
        if (unsent() > kMaxUnsentBytes)
            break;
        // Read no more than the limits allow to stand in line.
        const qint64 room = qint64(m_limits.maxHeadBytes) + m_limits.maxBodyBytes + 4 - m_in.size();
        const qint64 available = m_socket->bytesAvailable();
        if (room > 0 && available > 0) {
            const qsizetype at = m_in.size();
            const qint64 want = std::min(room, available);
            m_in.resize(at + want);
            const qint64 got = m_socket->read(m_in.data() + at, want);
            m_in.resize(at + std::max<qint64>(got, 0));
        }
        if (m_state == State::Head) {
            if (!takeHead())
                break;
            continue;
        }
        if (m_in.size() < m_bodyLength)
            break;
        m_request.body = m_in.left(m_bodyLength);
        m_in.remove(0, m_bodyLength);
        dispatch();
    }
    m_inProcess = false;
}

// False while the head is incomplete or after a failure.
bool HttpConnection::takeHead()
{
    const HeadScan scan = scanRequestHead(m_in, m_scanned);
    if (scan.outcome == HeadScan::Malformed) {
        fail(400, QStringLiteral("lines must end with CR LF"));
        return false;
    }
    if (scan.outcome == HeadScan::Incomplete) {
        m_scanned = scan.scanned;
        if (m_in.size() > m_limits.maxHeadBytes)
            fail(431, QStringLiteral("the request head exceeds %1 bytes").arg(m_limits.maxHeadBytes));
        return false;
    }
    m_scanned = 0;
    ParsedHead parsed = parseRequestHead(QByteArrayView(m_in).first(scan.length), m_limits);
    m_in.remove(0, scan.length);
    if (!parsed.ok) {
        fail(parsed.status, parsed.error);
        return false;
    }
    m_request = std::move(parsed.request);
    m_bodyLength = qsizetype(parsed.bodyLength);
    m_keepAlive = parsed.keepAlive;
    m_headRequest = m_request.method == "HEAD";
    // Asked only while the body has not come anyway.
    if (parsed.expectContinue && m_in.isEmpty())
        m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    m_state = State::Body;
    return true;
}

void HttpConnection::dispatch()
{
    m_state = State::Handling;
    m_deadline.stop();
    const quint64 serial = ++m_serial;
    m_handler(m_request, HttpResponder(this, serial));
}

void HttpConnection::enterHead()
{
    m_state = State::Head;
    m_request.body.clear();
    keepSmall(m_in);
    m_out.resize(0); // gone to the socket
    keepSmall(m_out);
    m_headWait.start();
    m_deadline.start(m_in.isEmpty() ? m_limits.idleMs : m_limits.requestDeadlineMs);
}

void HttpConnection::respond(quint64 serial, const HttpResponse &response)
{
    if (serial != m_serial || m_state != State::Handling)
        return;
    write(response, !m_keepAlive);
    if (m_state == State::Closing)
        return;
    enterHead();
    process();
}

HttpStream *HttpConnection::startStream(quint64 serial, const HttpResponse &head)
{
    if (serial != m_serial || m_state != State::Handling)
        return nullptr;
    if (m_headRequest) {
        writeHead(head, true, false);
        send(m_out);
        closeAfterWrite();
        return nullptr;
    }
    if (!m_admitStream || !m_admitStream(this)) {
        fail(503, QStringLiteral("too many open streams"));
        return nullptr;
    }
    writeHead(head, true, false);
    send(m_out);
    m_in.clear();
    m_in.squeeze();
    m_state = State::Streaming;
    m_stream = new Stream(this);
    return m_stream;
}

void HttpConnection::fail(int status, const QString &message)
{
    write(HttpResponse::message(status, message), true);
}

void HttpConnection::writeHead(const HttpResponse &response, bool close, bool withLength)
{
    m_out.resize(0);
    m_out += "HTTP/1.1 ";
    m_out += QByteArray::number(response.status);
    m_out += ' ';
    m_out += reasonPhrase(response.status);
    m_out += "\r\nDate: ";
    m_out += httpDate();
    m_out += "\r\nServer: veltra-bridge\r\nCache-Control: no-store\r\nContent-Type: ";
    m_out += response.contentType;
    m_out += "\r\n";
    if (withLength) {
        m_out += "Content-Length: ";
        m_out += QByteArray::number(response.body.size());
        m_out += "\r\n";
    }
    for (const auto &[name, value] : response.headers) {
        m_out += name;
        m_out += ": ";
        m_out += value;
        m_out += "\r\n";
    }
    if (close)
        m_out += "Connection: close\r\n";
    m_out += "\r\n";
}

void HttpConnection::write(const HttpResponse &response, bool close)
{
    writeHead(response, close, true);
    if (!m_headRequest)
        m_out += response.body;
    send(m_out);
    if (close)
        closeAfterWrite();
}

void HttpConnection::send(const QByteArray &bytes)
{
    // On a plain socket with nothing queued, the bytes go to the system at
    // once: Qt's own way queues them and writes them at the event loop's next
    // turn, a wake-up and a poll of every socket more for each answer and
    // each stream message. What the system does not take now is queued
    // behind, in order; an error is left to the socket to find on its write.
    if (!m_tls && m_socket->bytesToWrite() == 0 && m_socket->state() == QAbstractSocket::ConnectedState) {
        const ssize_t sent = ::send(int(m_socket->socketDescriptor()), bytes.constData(), size_t(bytes.size()),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == ssize_t(bytes.size()))
            return;
        if (sent > 0) {
            m_socket->write(bytes.constData() + sent, bytes.size() - sent);
            return;
        }
    }
    m_socket->write(bytes);
}

void HttpConnection::closeAfterWrite()
{
    m_state = State::Closing;
    m_in.clear();
    // A client that does not take its last answer, or goes on sending, is
    // cut off.
    m_deadline.start(std::min(m_limits.idleMs, kLingerMs));
    lingerClose();
}

// Closing a socket with unread input makes the system reset the connection,
// and the client may lose the answer (a 413 while it still sends its body).
// So the answer is sent, then our side is shut, and what still comes is
// read and thrown away until the client closes too.
void HttpConnection::lingerClose()
{
    if (unsent() > 0) {
        m_socket->flush();
        if (unsent() > 0)
            return;
    }
    if (!m_shutDown) {
        m_shutDown = true;
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
    }
    m_discarded += m_socket->skip(m_socket->bytesAvailable());
    if (m_discarded > kMaxDiscardedBytes)
        abort();
}

} // namespace bridge
