#pragma once

#include <QByteArray>
#include <QObject>

namespace bridge {

// A long-lived answer such as an event stream: the head has gone out, and
// from then on the stream's owner writes the body piece by piece. The
// connection bounds what waits unsent for a client; a client that falls
// further behind is dropped, so it can never slow the bridge or the others.
class HttpStream : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Queues bytes for the client. False when the stream has closed, or when
    // the bytes would take the client over its bound (the stream then closes).
    virtual bool send(const QByteArray &bytes) = 0;
    // Ends the stream after what is queued has been sent.
    virtual void close() = 0;

signals:
    // The client left, was dropped or close() finished; the object is deleted
    // later by its connection, so a holder keeps it in a QPointer.
    void closed();
};

} // namespace bridge
