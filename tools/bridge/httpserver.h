#pragma once

#include "httpmessage.h"

#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTcpServer>

namespace bridge {

// The bridge's HTTP/1.1 server, on the main thread's event loop: it accepts
// and reads without ever blocking, so no client, however slow or hostile,
// holds up another client or the bridge's bookkeeping. Handlers run on the
// main thread and may answer later (a write to the unit is answered when the
// worker reports it).
class HttpServer : public QObject
{
    Q_OBJECT
public:
    HttpServer(const HttpLimits &limits, HttpHandler handler, QObject *parent = nullptr);
    ~HttpServer() override;

    bool listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 port() const { return m_server.serverPort(); }
    // Stops listening and drops every connection.
    void close();

private:
    void onNewConnection();

    HttpLimits m_limits;
    HttpHandler m_handler;
    QTcpServer m_server;
    QSet<QObject *> m_connections;
};

} // namespace bridge
