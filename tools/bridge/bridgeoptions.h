#pragma once

#include "defaults.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

// veltra-bridge's command line.
namespace bridge {

// HOST:PORT, with an IPv6 address in brackets ([::1]:9740).
struct Endpoint {
    QString host;
    quint16 port = 0;

    QString text() const;
};
// Port 0 is taken only where allowPortZero says so (a listening port that the
// system picks).
std::optional<Endpoint> parseEndpoint(const QString &text, bool allowPortZero);

constexpr int kMinIntervalMs = 50;
constexpr int kDefaultIntervalMs = 1000;
constexpr int kDefaultTimeoutMs = VELTRALib::defaults::kTimeoutMs;
constexpr quint16 kDefaultHttpPort = VELTRALib::defaults::kBridgeHttpPort;
constexpr int kDefaultEventReadGapMs = 10;
constexpr int kDefaultReconnectMaxMs = 1000;
constexpr int kDefaultMqttPulseMs = 500;

struct BridgeOptions {
    QString host;
    qint32 port = VELTRALib::defaults::kUnitPort;
    qint32 timeoutMs = kDefaultTimeoutMs;
    int intervalMs = kDefaultIntervalMs;
    quint16 eventsPort = 0; // 0: no event port
    Endpoint http{QStringLiteral("127.0.0.1"), kDefaultHttpPort};
    QString tokenFile;
    // The HTTP server: HTTPS with both files; --insecure-http lets a token
    // travel in clear text beyond loopback.
    QString httpCertFile;
    QString httpKeyFile;
    bool insecureHttp = false;
    int httpMaxConnections = 256;
    int httpMaxStreams = 256;

    std::optional<Endpoint> mqtt;
    QString mqttUser;
    QString mqttPasswordFile;
    QString mqttCaFile;
    QString id = QStringLiteral("veltra1");
    bool haDiscovery = false;
    bool haDiscoveryRemove = false;

    // Commands, secrets and events.
    bool mqttCommands = false; // relay/N/set and tr/N/set taken

    // How soon a change reaches the bridge: a reading on each event datagram,
    // at most one a gap, and the longest wait between connection attempts
    // while the unit cannot be reached.
    int eventReadGapMs = kDefaultEventReadGapMs;
    int reconnectMaxMs = kDefaultReconnectMaxMs;
    QStringList eventsFrom;    // senders published besides the unit's address
    QString eventsListen;      // empty: every address
    QString mqttTlsCert;       // client certificate at the broker
    QString mqttTlsKey;        // its key (a secret file)
    // How long a press of an output's button (relay/N/pulse) keeps it on.
    int mqttPulseMs = kDefaultMqttPulseMs;
};

struct CommandLine {
    BridgeOptions options;
    bool help = false;
    QString error; // one line; empty when the command line is good
};

CommandLine parseCommandLine(const QStringList &arguments);
// Why serving a token with these options would send it over a network in
// clear text (HTTP on an address other than loopback, without TLS and without
// --insecure-http); empty when it would not. Checked for --token-file while
// parsing, and again once the token is known to come as a credential.
QString clearTextTokenError(const BridgeOptions &options);
QByteArray helpText();

// The id names MQTT topics and discovery ids: letters, digits, - and _ only.
bool isValidId(const QString &id);

} // namespace bridge
