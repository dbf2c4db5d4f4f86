#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

// A simulated I/O unit: a Modbus/TCP server with the unit's map, run on
// threads of its own so that a test can drive the blocking component on its
// own thread while the simulator answers. Every method is thread-safe.
//
// The map (unit identifier 1):
//   discrete inputs 0-15   contact inputs 1-16                (function 02)
//   input registers 0-31   counters 1-16, two registers each,
//                          high word first, signed 32-bit     (function 04)
//   coils 0-7              relay outputs 1-8                  (01 read, 05 write)
//   coils 8-9              TR outputs 1-2
//   function 43 / MEI 14   VendorName, ProductCode, MajorMinorRevision
// The map answers in unitmap.h, the faults shape the frame in faultshaping.h,
// the server in unitserver.h sends it; this class is the facade over them.
// docs/UNIT-MAP.md lists what each function gets (03, 06, 15 and 16 too;
// every other function exception 01).
//
// It stands up to its network: each connection has a thread that holds the
// state's lock only to read or change the state, never to wait, send or log;
// connections are capped and closed when idle; the acceptor backs off when
// descriptors run out.
//
// Channels are numbered from 1 as on the unit's panel; a channel outside its
// group is ignored by setters and reads as off / 0.
class UnitSimulator
{
public:
    struct Options {
        QString listenAddress = QStringLiteral("127.0.0.1");
        quint16 port = 0;       // 0 picks a free port; port() tells which
        QString eventHost;      // where event datagrams go; empty sends none
        quint16 eventPort = 0;
        QString vendor = QStringLiteral("VELTRA");
        QString product = QStringLiteral("VX-1610");
        QString revision = QStringLiteral("1.00");
        // Told of each request served, one line each: the client's address,
        // the function, address and count, and what was sent, read from the
        // frame; also of each fault set and each connection a limit closed.
        // Called on the simulator's threads, one call at a time.
        std::function<void(const QString &line)> log;
    };

    UnitSimulator();
    explicit UnitSimulator(const Options &options);
    ~UnitSimulator();

    UnitSimulator(const UnitSimulator &) = delete;
    UnitSimulator &operator=(const UnitSimulator &) = delete;

    // Starts listening; returns false with a reason in *error when the
    // address cannot be bound. After stop(), start() binds the same port again.
    bool start(QString *error = nullptr);
    // Closes the listening socket and every connection; the state is kept.
    void stop();
    bool isRunning() const;
    quint16 port() const;

    // Contact inputs. A change sends one event datagram ("DI03 ON CNT=12");
    // a rising edge counts.
    void setInput(int channel, bool on);
    bool input(int channel) const;
    // n rising edges (at most kMaxPulses; more are cut to it), the input
    // back in its state afterwards; a reading sees the input before or after
    // the whole pulse, never in between. The events are sent afterwards.
    static constexpr int kMaxPulses = 10000;
    void pulseInput(int channel, int times);
    void setCounter(int channel, qint32 value);
    qint32 counter(int channel) const;

    // Outputs as the unit holds them; set* changes them from the panel side.
    bool relay(int channel) const;
    bool tr(int channel) const;
    void setRelay(int channel, bool on);
    void setTr(int channel, bool on);
    // A refusing output answers writes normally but keeps its value.
    void setRelayRefuses(int channel, bool refuses);
    void setTrRefuses(int channel, bool refuses);

    // Every answer comes this much later (0 for none).
    void setAnswerDelay(int milliseconds);
    // Silent: connections are accepted and requests read, never answered.
    void setSilent(bool silent);
    // Closes every open connection; new ones are accepted as before.
    void dropConnections();
    // Off: function 43 is answered with the exception "illegal function".
    void setIdentityEnabled(bool enabled);
    void setIdentity(const QString &vendor, const QString &product, const QString &revision);

    // Limits. At most this many connections at once (default 64); one more
    // is closed at once. A connection that brings no whole request for this
    // long (default 60 s) is closed.
    void setMaxClients(int count);
    void setIdleTimeout(int milliseconds);
    int maxClients() const;
    int idleTimeout() const;

    // The fault catalogue. Each applies from the next request on, to every
    // connection, and is told to the log ("fault: ...").
    // Function fc (0-255) answered with exception code (0-255); -1 ends it.
    void setException(int function, int code);
    // Answers carry unit id 7 (8 when 7 was asked).
    void setWrongUnit(bool on);
    // Answers carry protocol id 7.
    void setBadProtocol(bool on);
    // Answers carry the transaction id of the connection's previous request
    // (the request's own less one, for the first).
    void setStaleTransaction(bool on);
    // Every answer is sent twice.
    void setTwice(bool on);
    // Each answer goes a byte at a time, this many ms apart; 0 at once.
    void setSplit(int milliseconds);
    // Each connection is closed after this many requests; 0 never.
    void setCloseAfter(int requests);
    // Each answer without its last byte, the MBAP length counting what is
    // sent: a read's byte count promises more than comes.
    void setCutShort(bool on);
    // Exception answers without their code byte (MBAP length 2).
    void setNoExceptionCode(bool on);
    // The MBAP length says this many bytes more than are sent (fewer when
    // negative); 0 for the truth.
    void setLengthError(int delta);
    // Each answer is its MBAP header alone, the length field saying this
    // (0-65535; the unit id left out too for 0); -1 ends it. For a length no
    // answer can have: no room for a function, or more than any answer holds.
    void setHeaderOnly(int length);
    // Drops every connection and refuses new ones (nothing listens) for
    // this long, then listens again on the same port as a fresh unit: the
    // counters 0 and the outputs off. The inputs and the faults stay.
    void reboot(int milliseconds);
    bool isRebooting() const;
    // Every fault off: the catalogue above and the answer delay, silence,
    // identity, refusing outputs. The limits stay.
    void clearFaults();
    // The faults in force as console commands, "none" for none.
    QString faultText() const;

    // Where event datagrams go: one target instead of all before (an empty
    // host sends none), or one more beside them.
    void setEventTarget(const QString &host, quint16 port);
    void addEventTarget(const QString &host, quint16 port);
    void sendEvent(const QString &text);

    // For tests that count round trips: requests read so far, and
    // connections accepted so far / open now.
    quint64 requestCount() const;
    quint64 acceptedCount() const;
    int connectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
