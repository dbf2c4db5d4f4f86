// veltra-bridge: one unit in the plant's systems, over HTTP (status, outputs,
// Prometheus metrics) and MQTT (retained states, commands, discovery).
//
// Exit status: 0 after SIGTERM or SIGINT (and after --ha-discovery-remove),
// 1 when something cannot be bound or reached at start, 2 for bad usage (an
// option, a value, a token or key file that others may read, a certificate
// that cannot be used, a token that would cross a network in clear text).

#include "bridge.h"
#include "bridgelog.h"
#include "bridgeoptions.h"
#include "mqttbridge.h"
#include "httpserver.h"
#include "mqttclient.h"
#include "secretfile.h"
#include "standarddescriptors.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void catchStopSignals()
{
    ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

int usageError(const QString &message)
{
    bridge::logLine(message);
    return 2;
}

// --ha-discovery-remove: empty retained payloads for every config, then out.
int removeDiscovery(const bridge::BridgeOptions &options, const QByteArray &password)
{
    bridge::MqttSettings settings;
    settings.broker = *options.mqtt;
    settings.clientId = QStringLiteral("veltra-bridge-%1-remove").arg(options.id);
    settings.user = options.mqttUser;
    settings.password = password;
    settings.caFile = options.mqttCaFile;
    bridge::MqttClient client(settings);
    QString error;
    if (!client.start(&error))
        return usageError(error);
    QEventLoop loop;
    QObject::connect(&client, &bridge::MqttClient::connected, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!client.isConnected()) {
        bridge::logLine(QStringLiteral("MQTT broker %1 not reached in 10 s; nothing removed").arg(settings.broker.text()));
        return 1;
    }
    const QStringList topics = bridge::MqttBridge::discoveryTopics(options.id);
    for (const QString &topic : topics)
        client.publish(topic, QByteArray(), true, 1);
    const bool done = client.flush(std::chrono::seconds(10));
    client.stop();
    if (!done) {
        bridge::logLine(QStringLiteral("the broker did not confirm every removal"));
        return 1;
    }
    bridge::logLine(QStringLiteral("removed %1 discovery configs of %2").arg(topics.size()).arg(options.id));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    VELTRALib::occupyClosedStandardDescriptors();
    ::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("veltra-bridge"));

    const bridge::CommandLine line = bridge::parseCommandLine(app.arguments());
    if (line.help) {
        const QByteArray text = bridge::helpText();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!line.error.isEmpty())
        return usageError(line.error + QStringLiteral(" (--help lists the options)"));

    bridge::Bridge::Settings settings;
    settings.options = line.options;
    if (!line.options.tokenFile.isEmpty()) {
        const bridge::Secret token = bridge::readSecretFile(line.options.tokenFile, true);
        if (!token.error.isEmpty())
            return usageError(QStringLiteral("--token-file: %1").arg(token.error));
        settings.token = token.value;
    }
    settings.httpLimits.maxConnections = line.options.httpMaxConnections;
    settings.httpLimits.maxStreams = line.options.httpMaxStreams;
    if (!line.options.httpCertFile.isEmpty()) {
        QFile certificate(line.options.httpCertFile);
        if (!certificate.open(QIODevice::ReadOnly))
            return usageError(QStringLiteral("--http-cert: cannot open %1: %2")
                                  .arg(line.options.httpCertFile, certificate.errorString()));
        const bridge::Secret key = bridge::readSecretFile(line.options.httpKeyFile, true);
        if (!key.error.isEmpty())
            return usageError(QStringLiteral("--http-key: %1").arg(key.error));
        QString why;
        settings.httpTls = bridge::serverTls(certificate.read(1 << 20), key.content, &why);
        if (!settings.httpTls)
            return usageError(QStringLiteral("--http-cert, --http-key: %1").arg(why));
    }
    if (!line.options.mqttPasswordFile.isEmpty()) {
        const bridge::Secret password = bridge::readSecretFile(line.options.mqttPasswordFile, false);
        if (!password.error.isEmpty())
            return usageError(QStringLiteral("--mqtt-password-file: %1").arg(password.error));
        settings.mqttPassword = password.value;
    }
    if (line.options.haDiscoveryRemove)
        return removeDiscovery(line.options, settings.mqttPassword);

    catchStopSignals();
    bridge::Bridge service(settings);
    QString error;
    if (!service.start(&error)) {
        bridge::logLine(error);
        return 1;
    }
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &service, [&] {
        stopNotifier.setEnabled(false);
        bridge::logLine(QStringLiteral("stopping"));
        service.shutdown(500);
    });
    QObject::connect(&service, &bridge::Bridge::stopped, &app, &QCoreApplication::quit);
    app.exec();
    if (!service.workerStopped()) {
        // The worker is held in a call to the unit, bounded by its time-out;
        // there is nothing left to save, so the bridge ends without it.
        bridge::logLine(QStringLiteral("stopped (a call to the unit was still running)"));
        ::_exit(0);
    }
    bridge::logLine(QStringLiteral("stopped"));
    return 0;
}
