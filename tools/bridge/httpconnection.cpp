#include "httpconnection.h"

#include <QDateTime>
#include <QLocale>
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

bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok)
            return false;
    }
    return true;
}

QByteArray httpDate()
{
    return QLocale::c()
        .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toLatin1();
}

} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, const HttpLimits &limits, const HttpHandler &handler,
                               QObject *parent)
    : QObject(parent), m_socket(socket), m_limits(limits), m_handler(handler)
{
    m_socket->setParent(this);
    // Qt stops reading from the system once this much waits unread.
    m_socket->setReadBufferSize(m_limits.maxHeadBytes + m_limits.maxBodyBytes + 4096);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &HttpConnection::onDeadline);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::process);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::process);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        m_deadline.stop();
        if (!m_closedSignalled) {
            m_closedSignalled = true;
            emit closed();
        }
    });
    restartDeadline(m_limits.requestDeadlineMs);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::abort()
{
    m_state = State::Closing;
    m_socket->abort();
    if (!m_closedSignalled) {
        m_closedSignalled = true;
        emit closed();
    }
}

void HttpConnection::restartDeadline(int ms) { m_deadline.start(ms); }

void HttpConnection::onDeadline()
{
    if (m_state == State::Closing) {
        abort(); // the client does not take its last answer
        return;
    }
    if (m_state == State::Handling)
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
    if (m_inProcess)
        return;
    m_inProcess = true;
    while (m_state == State::Head || m_state == State::Body) {
        if (m_socket->bytesToWrite() > kMaxUnsentBytes)
            break;
        // Read no more than the limits allow to stand in line.
        const qint64 room = qint64(m_limits.maxHeadBytes) + m_limits.maxBodyBytes + 4 - m_in.size();
        if (room > 0 && m_socket->bytesAvailable() > 0)
            m_in += m_socket->read(room);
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
    qsizetype end = m_in.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_in.size() > m_limits.maxHeadBytes)
            fail(431, QStringLiteral("the request head exceeds %1 bytes").arg(m_limits.maxHeadBytes));
        return false;
    }
    if (end + 4 > m_limits.maxHeadBytes) {
        fail(431, QStringLiteral("the request head exceeds %1 bytes").arg(m_limits.maxHeadBytes));
        return false;
    }
    const QByteArray head = m_in.left(end);
    m_in.remove(0, end + 4);
    const QList<QByteArray> lines = head.split('\n');
    m_request = HttpRequest();
    m_keepAlive = true;

    QByteArray requestLine = lines.first();
    if (!requestLine.endsWith('\r') && lines.size() > 1) {
        fail(400, QStringLiteral("lines must end with CR LF"));
        return false;
    }
    requestLine.chop(lines.size() > 1 ? 1 : 0);
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/')) {
        fail(400, QStringLiteral("malformed request line"));
        return false;
    }
    if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") {
        fail(parts[2].startsWith("HTTP/") ? 505 : 400, QStringLiteral("HTTP/1.1 or HTTP/1.0 only"));
        return false;
    }
    m_request.method = parts[0];
    m_request.http11 = parts[2] == "HTTP/1.1";
    const qsizetype question = parts[1].indexOf('?');
    m_request.path = question < 0 ? parts[1] : parts[1].left(question);
    m_request.query = question < 0 ? QByteArray() : parts[1].mid(question + 1);

    QByteArray contentLength;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (!line.endsWith('\r') && i + 1 < lines.size()) {
            fail(400, QStringLiteral("lines must end with CR LF"));
            return false;
        }
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.left(colon))) {
            fail(400, QStringLiteral("malformed header line"));
            return false;
        }
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            if (!contentLength.isEmpty() && contentLength != value) {
                fail(400, QStringLiteral("conflicting Content-Length"));
                return false;
            }
            contentLength = value;
        }
        m_request.headers.append({name, value});
    }
    if (m_request.http11 && m_request.header("host").isEmpty()) {
        fail(400, QStringLiteral("HTTP/1.1 needs a Host header"));
        return false;
    }
    if (!m_request.header("transfer-encoding").isEmpty()) {
        fail(501, QStringLiteral("only requests with Content-Length are taken"));
        return false;
    }
    m_bodyLength = 0;
    if (!contentLength.isEmpty()) {
        bool ok = false;
        const qlonglong length = contentLength.toLongLong(&ok);
        const bool digits = std::all_of(contentLength.begin(), contentLength.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
        if (!ok || !digits || length < 0) {
            fail(400, QStringLiteral("malformed Content-Length"));
            return false;
        }
        if (length > m_limits.maxBodyBytes) {
            fail(413, QStringLiteral("the body exceeds %1 bytes").arg(m_limits.maxBodyBytes));
            return false;
        }
        m_bodyLength = qsizetype(length);
    }
    const QByteArray connection = m_request.header("connection").toLower();
    m_keepAlive = m_request.http11 ? !connection.contains("close") : connection.contains("keep-alive");
    m_headRequest = m_request.method == "HEAD";
    if (m_bodyLength > m_in.size() && m_request.header("expect").toLower() == "100-continue")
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

void HttpConnection::respond(quint64 serial, const HttpResponse &response)
{
    if (serial != m_serial || m_state != State::Handling)
        return;
    write(response, !m_keepAlive);
    if (m_state == State::Closing)
        return;
    m_state = State::Head;
    restartDeadline(m_in.isEmpty() ? m_limits.idleMs : m_limits.requestDeadlineMs);
    process();
}

void HttpConnection::fail(int status, const QString &message)
{
    write(HttpResponse::message(status, message), true);
}

void HttpConnection::write(const HttpResponse &response, bool close)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    out += "Date: " + httpDate() + "\r\n";
    out += "Server: veltra-bridge\r\n";
    out += "Cache-Control: no-store\r\n";
    if (!response.body.isEmpty() || response.status >= 200)
        out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    for (const auto &[name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (!m_headRequest)
        out += response.body;
    m_socket->write(out);
    if (close)
        closeAfterWrite();
}

void HttpConnection::closeAfterWrite()
{
    m_state = State::Closing;
    m_in.clear();
    // A client that does not take its last answer, or goes on sending, is
    // cut off.
    restartDeadline(std::min(m_limits.idleMs, kLingerMs));
    lingerClose();
}

// Closing a socket with unread input makes the system reset the connection,
// and the client may lose the answer (a 413 while it still sends its body).
// So the answer is sent, then our side is shut, and what still comes is
// read and thrown away until the client closes too.
void HttpConnection::lingerClose()
{
    if (m_socket->bytesToWrite() > 0) {
        m_socket->flush();
        if (m_socket->bytesToWrite() > 0)
            return;
    }
    if (!m_shutDown) {
        m_shutDown = true;
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
    }
    m_discarded += m_socket->readAll().size();
    if (m_discarded > kMaxDiscardedBytes)
        abort();
}

} // namespace bridge
