/*
 * Turns the program's arguments into a CommandLine that holds either usable options, a request for
 * help or a one-line error. One table of option definitions feeds both the parser and the help
 * text, so the two cannot list different options. Parsing runs in stages: syntax, help, numbers
 * with their ranges, endpoints and addresses, plain copies, and last the rules between options.
 * The first stage that fails fills the error and returns, which leaves the options only partly
 * filled, so a caller has to look at help and error before using them. The clear-text check is a
 * separate function because it can be asked again after parsing.
 */
#include "bridgeoptions.h"

#include <QCommandLineParser>
#include <QHostAddress>
#include <QRegularExpression>

namespace bridge {

namespace {

// The option definitions, built afresh for each parser. parseCommandLine() passes these same
// objects back to the parser to ask for values. A member added here must also go into addAll(), or
// the parser rejects it on the command line as unknown.
struct Options {
    QCommandLineOption host{QStringLiteral("host"), QStringLiteral("The unit's address (a name, IPv4 or IPv6)."),
                            QStringLiteral("H")};
    QCommandLineOption port{
        QStringLiteral("port"),
        QStringLiteral("The unit's Modbus/TCP port (default %1).").arg(VELTRALib::defaults::kUnitPort),
        QStringLiteral("P")};
    QCommandLineOption timeout{
        QStringLiteral("timeout"),
        QStringLiteral("Time-out of connecting and of each answer (default %1).").arg(kDefaultTimeoutMs),
        QStringLiteral("MS")};
    // The numbers in this text are written out by hand, unlike those filled in with arg(): they
    // have to follow kDefaultIntervalMs and kMinIntervalMs when those change. The same goes for
    // the defaults named for the id, the event read gap, the reconnect wait and the two HTTP
    // limits.
    QCommandLineOption interval{QStringLiteral("interval"),
                                QStringLiteral("Polling interval (default 1000, at least 50)."), QStringLiteral("MS")};
    QCommandLineOption eventsPort{QStringLiteral("events-port"),
                                  QStringLiteral("UDP port of the unit's event datagrams (default: none)."),
                                  QStringLiteral("P")};
    QCommandLineOption http{QStringLiteral("http"),
                            QStringLiteral("IP address and port of the HTTP API (default 127.0.0.1:%1).")
                                .arg(kDefaultHttpPort),
                            QStringLiteral("ADDR:PORT")};
    QCommandLineOption tokenFile{QStringLiteral("token-file"),
                                 QStringLiteral("File with the bearer token that writes need (a secret file; "
                                                "credential token). SIGHUP reads it again. Without it the API "
                                                "is read-only."),
                                 QStringLiteral("F")};
    QCommandLineOption httpCert{QStringLiteral("http-cert"),
                                QStringLiteral("Serve HTTPS (TLS 1.2 or 1.3) with this PEM certificate, its chain "
                                               "after it; needs --http-key."),
                                QStringLiteral("F")};
    QCommandLineOption httpKey{QStringLiteral("http-key"),
                               QStringLiteral("The certificate's PEM private key; readable by its owner only."),
                               QStringLiteral("F")};
    // Without a value name as third argument an option is a plain switch: it takes no value and is
    // read with isSet() alone.
    QCommandLineOption insecureHttp{QStringLiteral("insecure-http"),
                                    QStringLiteral("Serve a --token-file over plain HTTP on an address other than "
                                                   "loopback (a network trusted with the token).")};
    QCommandLineOption httpMaxConnections{QStringLiteral("http-max-connections"),
                                          QStringLiteral("Open HTTP request connections at most (default 256)."),
                                          QStringLiteral("N")};
    QCommandLineOption httpMaxStreams{QStringLiteral("http-max-streams"),
                                      QStringLiteral("Open event streams at most, apart from the above (default 256)."),
                                      QStringLiteral("N")};
    QCommandLineOption mqtt{QStringLiteral("mqtt"), QStringLiteral("MQTT broker to publish to."),
                            QStringLiteral("HOST:PORT")};
    QCommandLineOption mqttUser{QStringLiteral("mqtt-user"), QStringLiteral("User name at the broker."),
                                QStringLiteral("U")};
    QCommandLineOption mqttPasswordFile{QStringLiteral("mqtt-password-file"),
                                        QStringLiteral("File with the password at the broker (a secret file; "
                                                       "credential mqtt-password)."),
                                        QStringLiteral("F")};
    QCommandLineOption mqttCaFile{QStringLiteral("mqtt-tls-ca"),
                                  QStringLiteral("Connect to the broker with TLS, trusting this CA file."),
                                  QStringLiteral("F")};
    QCommandLineOption id{QStringLiteral("id"),
                          QStringLiteral("Name of this unit under veltra/ (default veltra1; letters, digits, - _)."),
                          QStringLiteral("NAME")};
    QCommandLineOption haDiscovery{QStringLiteral("ha-discovery"),
                                   QStringLiteral("Publish Home Assistant MQTT discovery configs.")};
    QCommandLineOption haDiscoveryRemove{QStringLiteral("ha-discovery-remove"),
                                         QStringLiteral("Remove those configs from the broker and exit.")};
    // Commands, secrets and events: what the bridge takes from outside.
    QCommandLineOption mqttCommands{
        QStringLiteral("mqtt-commands"),
        QStringLiteral("Take ON/OFF on veltra/<id>/relay/N/set and tr/N/set (default: outputs are read-only over "
                       "MQTT; the broker's ACL says who may publish there). A retained command is never executed.")};

    QCommandLineOption eventReadGap{QStringLiteral("event-read-gap"),
                                    QStringLiteral("With --events-port each datagram brings a reading at once, "
                                                   "beside the schedule; such readings start at least this far "
                                                   "apart (default 10)."),
                                    QStringLiteral("MS")};
    // The accepted range, 100 to 3600000, is set in parseCommandLine() and reaches the user
    // through the error message, not through this text.
    QCommandLineOption reconnectMax{QStringLiteral("reconnect-max"),
                                    QStringLiteral("Longest wait between connection attempts while the unit cannot "
                                                   "be reached (default 1000)."),
                                    QStringLiteral("MS")};
    QCommandLineOption eventsFrom{QStringLiteral("events-from"),
                                  QStringLiteral("Publish event datagrams from this IP address too (repeatable); "
                                                 "by default only those from the unit's address (--host) are."),
                                  QStringLiteral("ADDR")};
    QCommandLineOption mqttTlsCert{QStringLiteral("mqtt-tls-cert"),
                                   QStringLiteral("Client certificate to show the broker (needs --mqtt-tls-ca)."),
                                   QStringLiteral("F")};
    QCommandLineOption mqttTlsKey{QStringLiteral("mqtt-tls-key"),
                                  QStringLiteral("Its private key, unencrypted PEM (a secret file; credential "
                                                 "mqtt-tls-key)."),
                                  QStringLiteral("F")};
    QCommandLineOption eventsListen{QStringLiteral("events-listen"),
                                    QStringLiteral("IP address the event port is bound on (default: every address)."),
                                    QStringLiteral("ADDR")};
    QCommandLineOption mqttPulse{QStringLiteral("mqtt-pulse-ms"),
                                 QStringLiteral("With --mqtt-commands, PRESS on relay/N/pulse or tr/N/pulse (the "
                                                "outputs' buttons in discovery) pulses the output this long "
                                                "(default %1, %2 to %3).")
                                     .arg(kDefaultMqttPulseMs)
                                     .arg(VELTRALib::defaults::kMinPulseMs)
                                     .arg(VELTRALib::defaults::kMaxPulseMs),
                                 QStringLiteral("MS")};
};

// Shared by helpText() and parseCommandLine(), so that help describes exactly what is parsed.
void addAll(QCommandLineParser &parser, const Options &o)
{
    parser.setApplicationDescription(QStringLiteral(
        "Serves one VELTRA unit over HTTP (status, outputs, Prometheus metrics) and MQTT.\n\n"
        "Secret files (token, keys, password) must be regular files owned by this user or root, with no access "
        "for group or others (chmod 600), at most 8 KiB. Under a service manager that hands credentials over "
        "($CREDENTIALS_DIRECTORY), a secret whose option is not given is read from the credential of its name: "
        "token, http-key, mqtt-password, mqtt-tls-key."));
    parser.addHelpOption();
    parser.addOptions({o.host, o.port, o.timeout, o.interval, o.eventsPort, o.http, o.tokenFile, o.httpCert, o.httpKey,
                       o.insecureHttp, o.httpMaxConnections, o.httpMaxStreams, o.mqtt, o.mqttUser,
                       o.mqttPasswordFile, o.mqttCaFile, o.id, o.haDiscovery, o.haDiscoveryRemove, o.mqttCommands,
                       o.mqttTlsCert, o.mqttTlsKey, o.eventsFrom, o.eventsListen});
    parser.addOptions({o.eventReadGap, o.reconnectMax, o.mqttPulse});
}

// Reads a decimal number within min and max, both included. Empty text, trailing letters and
// values beyond 32 bits make toInt() clear ok, so they end as nullopt just like a number out of
// range; with 50 to 86400000, "49", "1s" and "99999999999" all fail. Zero is a valid result where
// min allows it, so callers test the optional and not the number.
std::optional<qint32> number(const QString &text, qint32 min, qint32 max)
{
    bool ok = false;
    const qint32 value = text.toInt(&ok, 10);
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

} // namespace

// The inverse of parseEndpoint(): a colon in the host can only mean IPv6 there, so such a host
// gets its brackets back. Host ::1 with port 9740 gives [::1]:9740, without which the port would
// read as part of the address.
QString Endpoint::text() const
{
    return host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(host).arg(port)
                                           : QStringLiteral("%1:%2").arg(host).arg(port);
}

std::optional<Endpoint> parseEndpoint(const QString &text, bool allowPortZero)
{
    // Group 1 is a bracketed host, group 2 a bare one, group 3 the port. A bare host may hold no
    // colon, so ::1:9740 does not match and nobody has to guess where the address ends. The
    // brackets are checked for their characters only; whether they hold a real address is left to
    // the caller.
    static const QRegularExpression form(QStringLiteral("^(?:\\[([0-9A-Fa-f:.]+)\\]|([^:\\[\\]\\s]+)):([0-9]{1,5})$"));
    const QRegularExpressionMatch match = form.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    // Five digits can still exceed a port: 70000 matches the pattern and is refused here. This
    // range is also what makes the cast to quint16 below lossless.
    const auto port = number(match.captured(3), allowPortZero ? 0 : 1, 65535);
    if (!port)
        return std::nullopt;
    Endpoint endpoint;
    // Both host groups need at least one character, so an empty group 1 means that the bare form
    // matched.
    endpoint.host = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
    endpoint.port = quint16(*port);
    return endpoint;
}

bool isValidId(const QString &id)
{
    // The ranges are spelled out in ASCII. A slash would add a topic level, and + and # are MQTT
    // wildcards; none of them gets through, nor does an empty id.
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return form.match(id).hasMatch();
}

QByteArray helpText()
{
    QCommandLineParser parser;
    Options options;
    addAll(parser, options);
    return parser.helpText().toUtf8();
}

// Any one of three things makes the answer empty: a certificate, the explicit switch, or a
// loopback address. The certificate alone stands for TLS, as its key may come as a credential. It
// does not look at tokenFile: the caller decides whether there is a token at all. A host that is
// not an IP address counts as not loopback.
QString clearTextTokenError(const BridgeOptions &options)
{
    if (!options.httpCertFile.isEmpty() || options.insecureHttp || QHostAddress(options.http.host).isLoopback())
        return {};
    return QStringLiteral("a token on --http %1 would cross the network in clear text: add --http-cert and "
                          "--http-key, or --insecure-http on a trusted network")
        .arg(options.http.text());
}

// Expects the program's name as the first argument, which the parser skips. Nothing is printed and
// no file is opened here; the paths are only stored.
CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine line;
    QCommandLineParser parser;
    Options o;
    addAll(parser, o);
    // parse(), unlike process(), neither prints nor exits, so the caller decides what to do with
    // an error. Since it comes before the help test, --help next to an unknown option reports the
    // unknown option.
    if (!parser.parse(arguments)) {
        line.error = parser.errorText();
        return line;
    }
    // Ahead of all further checks, so that --help works without --host and beside values that
    // would be refused.
    if (parser.isSet(QStringLiteral("help"))) {
        line.help = true;
        return line;
    }
    if (!parser.positionalArguments().isEmpty()) {
        line.error = QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first());
        return line;
    }
    BridgeOptions &options = line.options;
    // Names the option, the value given and what is accepted, as in "bad --interval 20 (50 to
    // 86400000)". arg() with three strings replaces them in one pass, so a %1 typed by the user
    // stays as it is.
    const auto bad = [&](const QCommandLineOption &option, const QString &what) {
        line.error = QStringLiteral("bad --%1 %2 (%3)").arg(option.names().first(), parser.value(option), what);
    };
    // An option not given succeeds and leaves the default that BridgeOptions set. The target may
    // be narrower than qint32, as eventsPort is, so max must fit its type: the cast does not
    // check.
    const auto numberOption = [&](const QCommandLineOption &option, qint32 min, qint32 max, auto &target) {
        if (!parser.isSet(option))
            return true;
        const auto n = number(parser.value(option), min, max);
        if (!n) {
            bad(option, QStringLiteral("%1 to %2").arg(min).arg(max));
            return false;
        }
        target = std::remove_reference_t<decltype(target)>(*n);
        return true;
    };
    // The chain stops at the first bad number, whose message is then the one returned.
    // --events-port starts at 1 because 0 stands for no event port, while --http-max-streams may
    // be 0.
    if (!numberOption(o.port, 1, 65535, options.port) || !numberOption(o.timeout, 1, 3600000, options.timeoutMs)
        || !numberOption(o.interval, kMinIntervalMs, 86400000, options.intervalMs)
        || !numberOption(o.eventsPort, 1, 65535, options.eventsPort)
        || !numberOption(o.eventReadGap, 1, 60000, options.eventReadGapMs)
        || !numberOption(o.reconnectMax, 100, 3600000, options.reconnectMaxMs)
        || !numberOption(o.mqttPulse, VELTRALib::defaults::kMinPulseMs, VELTRALib::defaults::kMaxPulseMs,
                         options.mqttPulseMs)
        || !numberOption(o.httpMaxConnections, 1, 65536, options.httpMaxConnections)
        || !numberOption(o.httpMaxStreams, 0, 65536, options.httpMaxStreams))
        return line;
    if (parser.isSet(o.http)) {
        const auto endpoint = parseEndpoint(parser.value(o.http), true);
        // The HTTP server needs a literal address: localhost:8080 passes parseEndpoint() but is
        // refused here. clearTextTokenError() relies on this when it tests for loopback. Port 0 is
        // allowed, as the system can pick a listening port.
        if (!endpoint || QHostAddress(endpoint->host).isNull()) {
            bad(o.http, QStringLiteral("IPv4:PORT or [IPv6]:PORT"));
            return line;
        }
        options.http = *endpoint;
    }
    if (parser.isSet(o.mqtt)) {
        // A broker may be given by name, so there is no address check; port 0 is refused since
        // nothing can be connected to there.
        const auto endpoint = parseEndpoint(parser.value(o.mqtt), false);
        if (!endpoint) {
            bad(o.mqtt, QStringLiteral("HOST:PORT, [IPv6]:PORT"));
            return line;
        }
        options.mqtt = *endpoint;
    }
    if (parser.isSet(o.id)) {
        options.id = parser.value(o.id);
        if (!isValidId(options.id)) {
            bad(o.id, QStringLiteral("1 to 64 letters, digits, - or _"));
            return line;
        }
    }
    // None of these options declares a default, so value() is empty for one not given, and the
    // checks below read empty as absent. Trimming makes a host of blanks count as missing too.
    options.host = parser.value(o.host).trimmed();
    options.tokenFile = parser.value(o.tokenFile);
    options.httpCertFile = parser.value(o.httpCert);
    options.httpKeyFile = parser.value(o.httpKey);
    options.insecureHttp = parser.isSet(o.insecureHttp);
    options.mqttUser = parser.value(o.mqttUser);
    options.mqttPasswordFile = parser.value(o.mqttPasswordFile);
    options.mqttCaFile = parser.value(o.mqttCaFile);
    options.haDiscovery = parser.isSet(o.haDiscovery);
    options.haDiscoveryRemove = parser.isSet(o.haDiscoveryRemove);
    options.mqttCommands = parser.isSet(o.mqttCommands);
    options.mqttTlsCert = parser.value(o.mqttTlsCert);
    options.mqttTlsKey = parser.value(o.mqttTlsKey);
    // values() gives every occurrence, value() only the last. That is why bad() is not used: with
    // --events-from x --events-from ::1 it would blame ::1 instead of x.
    for (const QString &address : parser.values(o.eventsFrom)) {
        if (QHostAddress(address).isNull()) {
            line.error = QStringLiteral("bad --events-from %1 (an IPv4 or IPv6 address)").arg(address);
            return line;
        }
        options.eventsFrom << address;
    }
    if (parser.isSet(o.eventsListen)) {
        options.eventsListen = parser.value(o.eventsListen);
        if (QHostAddress(options.eventsListen).isNull()) {
            bad(o.eventsListen, QStringLiteral("an IPv4 or IPv6 address"));
            return line;
        }
    }

    // True when an option was given that means nothing without a broker. isSet() counts an option
    // even if its value is empty. --id is left out, so it may be given without --mqtt.
    const bool mqttDetail = parser.isSet(o.mqttUser) || parser.isSet(o.mqttPasswordFile) || parser.isSet(o.mqttCaFile)
        || options.haDiscovery || options.haDiscoveryRemove || options.mqttCommands || parser.isSet(o.mqttTlsCert)
        || parser.isSet(o.mqttTlsKey) || parser.isSet(o.mqttPulse);
    // The key may also come as a credential, so only a key without a
    // certificate is a usage error here.
    const bool tls = !options.httpCertFile.isEmpty();
    // One error is reported, the first that applies, so the order matters: a key without a
    // certificate is named before the clear-text token that it also leaves behind. A token file is
    // what triggers the clear-text check here. A client certificate without its key passes, as the
    // key can be a credential. --host comes last and is waived for --ha-discovery-remove, which
    // still needs --mqtt through mqttDetail.
    if (!tls && !options.httpKeyFile.isEmpty())
        line.error = QStringLiteral("--http-key needs --http-cert");
    else if (const QString clearText = options.tokenFile.isEmpty() ? QString() : clearTextTokenError(options);
             !clearText.isEmpty())
        line.error = clearText;
    else if ((parser.isSet(o.eventsFrom) || parser.isSet(o.eventsListen)) && options.eventsPort == 0)
        line.error = QStringLiteral("--events-from and --events-listen need --events-port P");
    else if (mqttDetail && !options.mqtt)
        line.error = QStringLiteral("the MQTT options need --mqtt HOST:PORT");
    else if ((parser.isSet(o.mqttTlsCert) || parser.isSet(o.mqttTlsKey)) && options.mqttCaFile.isEmpty())
        line.error = QStringLiteral("--mqtt-tls-cert and --mqtt-tls-key need --mqtt-tls-ca F");
    else if (parser.isSet(o.mqttTlsKey) && !parser.isSet(o.mqttTlsCert))
        line.error = QStringLiteral("--mqtt-tls-key needs --mqtt-tls-cert F");
    else if (parser.isSet(o.mqttPasswordFile) && options.mqttUser.isEmpty())
        line.error = QStringLiteral("--mqtt-password-file needs --mqtt-user");
    else if (options.haDiscovery && options.haDiscoveryRemove)
        line.error = QStringLiteral("--ha-discovery and --ha-discovery-remove exclude each other");
    else if (options.host.isEmpty() && !options.haDiscoveryRemove)
        line.error = QStringLiteral("--host H is required");
    return line;
}

} // namespace bridge
