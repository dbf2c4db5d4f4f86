#pragma once

#include "httpmessage.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

class QTcpSocket;

namespace bridge {

// One client connection of the HTTP server: HTTP/1.1 with keep-alive,
// requests with a Content-Length body only (no chunked requests), handled
// one at a time in the order they came. It holds the client to the server's
// limits and never reads more than one request ahead, so a client that
// sends faster than it is answered is slowed down by TCP, not buffered.
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    // Takes the socket over.
    HttpConnection(QTcpSocket *socket, const HttpLimits &limits, const HttpHandler &handler, QObject *parent);
    ~HttpConnection() override;

    // The answer to request number serial; anything else is ignored.
    void respond(quint64 serial, const HttpResponse &response);
    // Ends the connection at once, without an answer.
    void abort();

signals:
    void closed();

private:
    enum class State { Head, Body, Handling, Closing };

    void process();
    bool takeHead();
    void dispatch();
    void fail(int status, const QString &message);
    void write(const HttpResponse &response, bool close);
    void closeAfterWrite();
    void lingerClose();
    void onDeadline();
    void restartDeadline(int ms);

    QTcpSocket *m_socket;
    HttpLimits m_limits;
    HttpHandler m_handler;
    QTimer m_deadline;
    QByteArray m_in;
    State m_state = State::Head;
    HttpRequest m_request;
    qsizetype m_bodyLength = 0;
    bool m_keepAlive = true;
    bool m_headRequest = false;
    bool m_inProcess = false;
    bool m_closedSignalled = false;
    bool m_shutDown = false;
    qint64 m_discarded = 0;
    quint64 m_serial = 0;
};

} // namespace bridge
