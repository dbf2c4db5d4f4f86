/*
 * Joins the unit's worker thread to the HTTP API, the event stream and MQTT, and keeps the state
 * they report from. The worker's signals are handled on the main thread, where a reading or link
 * change first updates m_state, then invalidates the status body, then goes to the hub and MQTT.
 * Writes run the other way: submit() numbers a command, parks its callback and gives it to the
 * worker, and the result finds the callback by that number. Event datagrams are filtered by
 * sender, ask the worker for a read and are passed on within a rate limit. No write is accepted
 * before start() has made the worker or once shutdown() has begun.
 */
#include "bridge.h"

#include "bridgelog.h"
#include "eventhub.h"
#include "httpapi.h"
#include "httpserver.h"
#include "mqttbridge.h"
#include "mqttclient.h"
#include "secretfile.h"
#include "unitworker.h"

#include "epolldispatcher.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QTimer>

#include <cstring>

#ifndef VELTRA_VERSION
#error VELTRA_VERSION is set by tools/bridge/CMakeLists.txt
#endif

namespace bridge {

namespace {

// Datagrams taken in one turn of the event loop at most; the notifier fires
// again for the rest, so a flood cannot hold the main thread.
constexpr int kDatagramsPerTurn = 64;

// An IPv4 address as a dual-stack socket shows it (::ffff:a.b.c.d) is the
// IPv4 address; every other IPv6 one, ::1 included, stays what it is.
QHostAddress unmapped(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 ipv4 = address.protocol() == QAbstractSocket::IPv6Protocol ? address.toIPv4Address(&mapped) : 0;
    return mapped ? QHostAddress(ipv4) : address;
}

// The length of the raw bytes decides the family: 4 is IPv4, 16 is IPv6. Any other length gives a
// null address, which isEventSource() refuses.
QHostAddress senderAddress(const QByteArray &sender)
{
    if (sender.size() == 4) {
        const auto *b = reinterpret_cast<const unsigned char *>(sender.constData());
        // The bytes come most significant first, so 1, 2, 3, 4 become 0x01020304. Widening to
        // quint32 before the shift keeps a first byte of 128 or more out of an int's sign bit.
        return QHostAddress(quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | b[3]);
    }
    // This constructor reads 16 bytes without being told a length, so the size has to be checked
    // first.
    if (sender.size() == 16)
        return unmapped(QHostAddress(reinterpret_cast<const quint8 *>(sender.constData())));
    return {};
}

// Puts looked-up addresses in the same form as senderAddress() does, so that contains() in
// isEventSource() can match them.
QList<QHostAddress> unmappedAll(const QList<QHostAddress> &addresses)
{
    QList<QHostAddress> result;
    for (const QHostAddress &address : addresses)
        result << unmapped(address);
    return result;
}
// Event datagrams passed on (to the stream and MQTT) in one second at most;
// a flood beyond is counted and told once a minute, so that neither the
// broker's queue nor the stream clients' buffers are filled by it.
constexpr int kMaxEventsPerSecond = 200;

// How long a datagram's event message waits for the reading the datagram
// brings (about a millisecond; up to --event-read-gap when readings come
// close together), to reach each stream client in one write with its change.
constexpr int kEventHoldMs = 50;

// Signals that cross from the worker's thread are queued, and Qt copies their arguments by
// registered type. Registering a type again does no harm, so each Bridge may do it.
void registerTypes()
{
    qRegisterMetaType<WriteCommand>();
    qRegisterMetaType<WriteResult>();
    qRegisterMetaType<LinkInfo>();
    qRegisterMetaType<Reading>();
    qRegisterMetaType<QList<PendingPulse>>();
}

} // namespace

void useBridgeDispatcher()
{
    auto *dispatcher = new process::EpollDispatcher;
    // Qt takes ownership of a dispatcher it is given, so only a refused one is deleted here.
    if (dispatcher->isValid())
        QCoreApplication::setEventDispatcher(dispatcher);
    else
        delete dispatcher;
}

// Builds and links the parts; listening, the MQTT client's start and the worker wait for start().
Bridge::Bridge(const Settings &settings, QObject *parent) : QObject(parent), m_settings(settings)
{
    registerTypes();
    m_state.link.since = QDateTime::currentDateTime();
    m_state.link.description = QStringLiteral("no reading yet");
    // A token file, once given, stays: a rotation replaces its token.
    m_state.writable = !m_settings.token.isEmpty();
    // HTTP and MQTT both write through this one function, so they share the limit on pending
    // writes and the numbering.
    const SubmitWrite submitWrite = [this](const WriteCommand &command, WriteDone done) {
        return submit(command, std::move(done));
    };
    EventHub::Settings stream;
    stream.keepAliveMs = m_settings.streamKeepAliveMs;
    stream.eventHoldMs = kEventHoldMs;
    m_hub = std::make_unique<EventHub>(m_status, stream);
    m_api = std::make_unique<HttpApi>(m_state, m_status, m_metrics, m_settings.token, submitWrite,
                                      QStringLiteral(VELTRA_VERSION));
    // m_hub is declared before m_api and so destroyed after it, which keeps this raw pointer valid
    // for as long as the API exists.
    m_api->setEventHub(m_hub.get());
    m_http = std::make_unique<HttpServer>(
        m_settings.httpLimits,
        [this](const HttpRequest &request, const HttpResponder &responder) {
            // Every answer from the newest reading, whether or not it changed anything.
            catchUp();
            m_api->handle(request, responder);
        });
    if (m_settings.httpTls)
        m_http->setTls(*m_settings.httpTls);
    const BridgeOptions &options = m_settings.options;
    // Without MQTT both m_mqttClient and m_mqtt stay null, which is what the later checks rely on.
    if (options.mqtt) {
        MqttSettings mqtt = mqttSettings(options, m_settings.mqttPassword);
        mqtt.clientId = QStringLiteral("veltra-bridge-%1").arg(options.id);
        // The broker publishes the will when the connection is lost without a proper disconnect,
        // as when the process is killed. A normal MQTT disconnect discards it, which is why
        // shutdown() calls publishOffline() itself.
        mqtt.willTopic = MqttBridge::availabilityTopic(options.id);
        mqtt.willPayload = "offline";
        mqtt.backoffFirst = m_settings.mqttBackoffFirst;
        mqtt.backoffCap = m_settings.mqttBackoffCap;
        m_mqttClient = std::make_unique<MqttClient>(mqtt);
        m_mqtt = std::make_unique<MqttBridge>(*m_mqttClient, options.id, options.haDiscovery, options.mqttCommands,
                                              m_state, submitWrite);
        m_mqtt->setPulseMs(options.mqttPulseMs);
    }
}

// HTTP and MQTT are ended first, so that no new write comes in from them while the worker is
// finishing.
Bridge::~Bridge()
{
    m_http->close();
    if (m_mqttClient)
        m_mqttClient->stop();
    if (m_worker) {
        if (!m_worker->isDone())
            m_worker->finish();
        if (!m_worker->wait(m_settings.options.timeoutMs + 2000)) {
            // Still held in a call to the unit: left to end on its own
            // rather than destroyed under its feet.
            logLine(QStringLiteral("the unit's thread did not end; left behind"));
            return;
        }
        delete m_worker;
    }
}

quint16 Bridge::httpPort() const { return m_http->port(); }

// The worker comes last: when an earlier step fails, m_worker is still null, submit() refuses and
// the destructor has no thread to end. Steps that had succeeded are not undone here.
bool Bridge::start(QString *error)
{
    const BridgeOptions &options = m_settings.options;
    QString why;
    if (!m_http->listen(QHostAddress(options.http.host), options.http.port, &why)) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(options.http.text(), why);
        return false;
    }
    if (options.eventsPort != 0) {
        for (const QString &address : options.eventsFrom)
            m_eventsFrom << unmapped(QHostAddress(address));
        // A literal host is in place before the port is bound. A name is looked up in the
        // background, and until the answer is in, its datagrams count as rejected.
        resolveUnitAddress();
        // bind() gives 0 on success, otherwise an error number for strerror().
        if (const int failure = m_events.bind(options.eventsPort, options.eventsListen)) {
            *error = QStringLiteral("cannot bind UDP port %1: %2")
                         .arg(options.eventsPort)
                         .arg(QString::fromLocal8Bit(std::strerror(failure)));
            return false;
        }
        m_eventsNotifier = new QSocketNotifier(m_events.fd(), QSocketNotifier::Read, this);
        connect(m_eventsNotifier, &QSocketNotifier::activated, this, &Bridge::onEvents);
    }
    if (m_mqtt) {
        // The address the API answers on; one that stands for every
        // address is this machine's name to the others.
        const QHostAddress listening(options.http.host);
        const bool any = listening == QHostAddress::AnyIPv4 || listening == QHostAddress::AnyIPv6;
        const Endpoint self{any ? QSysInfo::machineHostName() : options.http.host, m_http->port()};
        m_mqtt->setConfigurationUrl(QStringLiteral("http://%1/").arg(self.text()));
    }
    // Started after the configuration URL is set, so that the URL is there before the client
    // connects.
    if (m_mqttClient && !m_mqttClient->start(error))
        return false;

    UnitWorker::Settings unit;
    unit.host = options.host;
    unit.port = options.port;
    unit.timeoutMs = options.timeoutMs;
    unit.intervalMs = options.intervalMs;
    unit.eventReadGapMs = options.eventReadGapMs;
    const std::chrono::milliseconds cap(options.reconnectMaxMs);
    // The first step is held to the cap: with a cap of 200 ms and a longer default first step,
    // both are 200 ms.
    unit.backoff = m_settings.unitBackoff.value_or(
        VELTRALib::Backoff{std::min(VELTRALib::Backoff().first, cap), cap, VELTRALib::Backoff().jitter});
    m_worker = new UnitWorker(unit, &m_metrics, &m_readings);
    // Connected before the worker starts, so that none of its signals is missed. This object lives
    // on the main thread, so the slots run there and m_state needs no lock.
    connect(m_worker, &UnitWorker::readingsWaiting, this, &Bridge::catchUp);
    connect(m_worker, &UnitWorker::linkChanged, this, &Bridge::onLink);
    connect(m_worker, &UnitWorker::writeDone, this, &Bridge::onWriteDone);
    connect(m_worker, &UnitWorker::pulsesChanged, this, [this](const QList<PendingPulse> &pulses) {
        m_state.pulses = pulses;
        m_status.invalidate();
        m_hub->pulses(pulses);
    });
    // The worker may also end without a shutdown; then only the flag is set, and a later
    // shutdown() does not wait for it.
    connect(m_worker, &UnitWorker::finished, this, [this] {
        m_workerStopped = true;
        if (m_shuttingDown)
            finishShutdown();
    });
    m_worker->start();
    logLine(QStringLiteral("HTTP listening on %1%2%3")
                .arg(Endpoint{options.http.host, m_http->port()}.text(),
                     m_settings.httpTls ? QStringLiteral(" with TLS") : QString(),
                     m_settings.token.isEmpty() ? QStringLiteral(" (read-only: no --token-file)") : QString()));
    return true;
}

// False means the command was not taken and done will not be called. With 32 writes pending, the
// next one is refused until a result frees a place.
bool Bridge::submit(const WriteCommand &command, WriteDone done)
{
    if (m_shuttingDown || !m_worker || m_pendingWrites.size() >= kMaxPendingWrites)
        return false;
    WriteCommand numbered = command;
    // Replaces whatever id the caller had set; ids rise from 1, so two pending writes never share
    // a callback.
    numbered.id = m_nextWriteId++;
    m_pendingWrites.insert(numbered.id, std::move(done));
    m_worker->execute(numbered);
    return true;
}

void Bridge::onWriteDone(const WriteResult &result)
{
    // take() removes the entry before the callback runs, so its place is already free if the
    // callback submits again. An unknown id, as after finishShutdown() has cleared the table,
    // gives an empty function that is skipped.
    const WriteDone done = m_pendingWrites.take(result.id);
    if (done)
        done(result);
}

// Runs on the worker's signal and also ahead of every HTTP request, so a request need not wait for
// the signal's turn in the event loop.
void Bridge::catchUp()
{
    for (const Reading &reading : m_readings.take())
        onReading(reading);
}

void Bridge::onReading(const Reading &reading)
{
    EventHub::Channels changed;
    if (m_state.reading) {
        // Compares with the previous reading, so it must come before m_state.reading is replaced.
        // If channels 0 and 2 differ, bits 0 and 2 are set; the first reading of all marks every
        // channel.
        for (size_t i = 0; i < reading.status.channels.size(); ++i)
            changed.set(i, reading.status.channels[i] != m_state.reading->status.channels[i]);
    } else {
        changed.set();
    }
    m_state.reading = reading;
    m_state.trend.add(reading.time.toMSecsSinceEpoch(), reading.status);
    m_status.invalidate();
    m_hub->reading(reading, changed);
    if (m_mqtt)
        m_mqtt->readingChanged();
    emit readingArrived();
}

void Bridge::onLink(const LinkInfo &link)
{
    // The unit's name may point elsewhere now that it is reached again.
    if (link.up && !m_state.link.up && m_eventsNotifier)
        resolveUnitAddress();
    // Stored only after the check above, which needs the old value to tell a reconnect from a link
    // that was already up.
    m_state.link = link;
    m_status.invalidate();
    m_hub->link(link);
    if (m_mqtt)
        m_mqtt->linkChanged();
}

void Bridge::resolveUnitAddress()
{
    const QHostAddress literal(m_settings.options.host);
    if (!literal.isNull()) {
        m_unitAddresses = {unmapped(literal)};
        return;
    }
    // The answer arrives later through the event loop, and not at all once this object is gone. A
    // failed lookup leaves m_unitAddresses as it was.
    QHostInfo::lookupHost(m_settings.options.host, this, [this](const QHostInfo &info) {
        if (info.error() != QHostInfo::NoError) {
            logLine(QStringLiteral("event port: cannot resolve %1 (%2); its datagrams are not published until it is")
                        .arg(m_settings.options.host, info.errorString()));
            return;
        }
        m_unitAddresses = unmappedAll(info.addresses());
    });
}

bool Bridge::isEventSource(const QByteArray &sender) const
{
    const QHostAddress address = senderAddress(sender);
    // The null check also keeps a sender of unreadable length from matching a null entry in either
    // list.
    return !address.isNull() && (m_unitAddresses.contains(address) || m_eventsFrom.contains(address));
}

void Bridge::onEvents()
{
    events::Datagram datagram;
    for (int taken = 0; taken < kDatagramsPerTurn && m_events.receive(datagram); ++taken) {
        // Anyone can send a datagram to the port; only the unit's say what
        // happened at the unit.
        if (!isEventSource(datagram.sender)) {
            m_metrics.countRejectedEvent();
            if (const quint64 untold = m_rejectedLog.count())
                logLine(QStringLiteral("event port: %1 datagram(s) not published, the latest from %2, which is "
                                       "neither the unit nor an --events-from address (told at most once a minute)")
                            .arg(untold)
                            .arg(senderAddress(datagram.sender).toString()));
            continue;
        }
        m_metrics.countEvent();
        // Asked for before the rate limit, so a datagram too many still leads to a fresh reading
        // even though its text is not passed on.
        if (m_worker)
            m_worker->requestRead();
        const auto now = SteadyClock::now();
        // A window opens with the first accepted datagram that comes a second or more after the
        // last one opened, not on the clock's full second.
        if (now - m_eventWindowStart >= std::chrono::seconds(1)) {
            m_eventWindowStart = now;
            m_eventsInWindow = 0;
        }
        // The 200th datagram in a window still passes; the 201st is the first held back.
        if (++m_eventsInWindow > kMaxEventsPerSecond) {
            if (const quint64 untold = m_droppedLog.count())
                logLine(QStringLiteral("%1 event datagram(s) not passed on (more than %2 a second)")
                            .arg(untold)
                            .arg(kMaxEventsPerSecond));
            continue;
        }
        const QString text = datagram.text();
        m_hub->event(datagram.arrived, text);
        if (m_mqtt)
            m_mqtt->event(text);
    }
}

void Bridge::reloadToken()
{
    if (m_settings.tokenPath.isEmpty()) {
        logLine(QStringLiteral("no token file to read again; the API stays read-only"));
        return;
    }
    Secret token = readSecretFile(m_settings.tokenPath);
    // Checked before anything is replaced, so a bad file leaves both the settings and the API on
    // the old token.
    if (!token.error.isEmpty()) {
        logLine(QStringLiteral("token file not taken, the old token stays: %1").arg(token.error));
        return;
    }
    m_settings.token = token.value;
    m_api->setToken(token.value);
    token.value.fill('\0');
    logLine(QStringLiteral("token file read again; only its token is taken from now on"));
}

void Bridge::shutdown(int waitMs)
{
    if (m_shuttingDown)
        return;
    // Set first, so that submit() refuses writes from here on and the worker's end leads to
    // finishShutdown().
    m_shuttingDown = true;
    m_http->close();
    if (m_eventsNotifier)
        m_eventsNotifier->setEnabled(false);
    if (m_mqtt)
        m_mqtt->publishOffline();
    if (!m_worker || m_workerStopped) {
        // Goes through the event loop, so stopped() is never emitted from inside this call and the
        // caller can still begin to wait for it.
        QTimer::singleShot(0, this, &Bridge::finishShutdown);
        return;
    }
    m_worker->finish();
    // A worker held in a call to the unit (up to its time-out) is not waited for.
    QTimer::singleShot(waitMs, this, [this] {
        // Whichever comes first ends the shutdown. If the worker ends after 300 ms,
        // finishShutdown() runs then and this timer, at 700 ms by default, does nothing.
        if (!m_workerStopped)
            finishShutdown();
    });
}

void Bridge::finishShutdown()
{
    // A worker that ends after the timer gave up on it comes here a second time; m_stopped keeps
    // stopped() to one emission.
    if (!m_shuttingDown || m_stopped)
        return;
    m_stopped = true;
    // The callbacks are dropped without being called, so writes still pending get no result.
    m_pendingWrites.clear();
    if (m_mqttClient) {
        // Gives the offline message up to 200 ms to leave before the client is stopped.
        m_mqttClient->flush(std::chrono::milliseconds(200));
        m_mqttClient->stop();
    }
    emit stopped();
}

} // namespace bridge
