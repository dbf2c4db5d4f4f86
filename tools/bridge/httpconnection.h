#pragma once

#include "httpmessage.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <functional>

class QTcpSocket;

namespace bridge {

class HttpStream;

// One client connection of the HTTP server (plain or TLS): HTTP/1.1 with
// keep-alive, requests with a Content-Length body only (no chunked requests),
// handled one at a time in the order they came. It holds the client to the
// server's limits and never reads more than one request ahead, so a client
// that sends faster than it is answered is slowed down by TCP, not buffered.
// An answer may turn the connection into a stream (see HttpResponder).
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    // Takes the socket over. admitStream is asked before a stream starts; it
    // says whether the server has room for one more.
    HttpConnection(QTcpSocket *socket, const HttpLimits &limits, const HttpHandler &handler,
                   std::function<bool(HttpConnection *)> admitStream, QObject *parent);
    ~HttpConnection() override;

    // The answer to request number serial; anything else is ignored.
    void respond(quint64 serial, const HttpResponse &response);
    HttpStream *startStream(quint64 serial, const HttpResponse &head);
    // Ends the connection at once, without an answer.
    void abort();

    // The client's address, an IPv4-mapped one as IPv4: what the fair share
    // of connections counts by.
    static QHostAddress peerOf(const QTcpSocket &socket);
    const QHostAddress &peer() const { return m_peer; }
    // Waiting for (the rest of) a request head, and since how long in ns:
    // what the server may close to make room.
    bool awaitsHead() const { return m_state == State::Head; }
    qint64 headWaitNs() const { return m_headWait.nsecsElapsed(); }

signals:
    void closed();

private:
    enum class State { Head, Body, Handling, Streaming, Closing };
    class Stream;

    void process();
    bool takeHead();
    void dispatch();
    void fail(int status, const QString &message);
    void writeHead(const HttpResponse &response, bool close, bool withLength);
    void write(const HttpResponse &response, bool close);
    // Writes bytes in order after everything written before.
    void send(const QByteArray &bytes);
    void closeAfterWrite();
    void lingerClose();
    void onDeadline();
    void enterHead();
    qint64 unsent() const;
    void signalClosed();

    QTcpSocket *m_socket;
    HttpLimits m_limits;
    HttpHandler m_handler;
    std::function<bool(HttpConnection *)> m_admitStream;
    QHostAddress m_peer;
    QTimer m_deadline;
    QElapsedTimer m_headWait;
    // Kept across requests, so that a kept-alive client costs no allocation
    // per request for its input or the answer's head.
    QByteArray m_in;
    QByteArray m_out;
    qsizetype m_scanned = 0;
    State m_state = State::Head;
    HttpRequest m_request;
    qsizetype m_bodyLength = 0;
    bool m_keepAlive = true;
    bool m_headRequest = false;
    bool m_inProcess = false;
    bool m_closedSignalled = false;
    bool m_shutDown = false;
    bool m_tls = false;
    qint64 m_discarded = 0;
    quint64 m_serial = 0;
    Stream *m_stream = nullptr;
};

} // namespace bridge
