// veltra-bridge: one unit in the plant's systems, over HTTP (status, outputs,
// Prometheus metrics) and MQTT (retained states, commands, discovery).
//
// Exit status: 0 after SIGTERM, SIGINT or SIGQUIT (and after
// --ha-discovery-remove), 1 when something cannot be bound or reached at
// start, 2 for bad usage (an option, a value, a secret file that breaks a
// rule, a certificate that cannot be used, a token that would cross a network
// in clear text). SIGHUP reads the token file again and the bridge goes on;
// SIGUSR1, SIGUSR2 and SIGALRM are ignored.

#include "bridge.h"
#include "bridgelog.h"
#include "bridgeoptions.h"
#include "mqttbridge.h"
#include "httpserver.h"
#include "mqttclient.h"
#include "secretfile.h"
#include "standarddescriptors.h"
#include "stopsignals.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace {

int usageError(const QString &message)
{
    bridge::logLine(message);
    return 2;
}

// --ha-discovery-remove: empty retained payloads for every config, then out.
int removeDiscovery(const bridge::BridgeOptions &options, const QByteArray &password)
{
    bridge::MqttSettings settings = bridge::mqttSettings(options, password);
    settings.clientId = QStringLiteral("veltra-bridge-%1-remove").arg(options.id);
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
    process::occupyClosedStandardDescriptors();
    ::signal(SIGPIPE, SIG_IGN);
    // The main thread holds every client's socket: its loop waits on epoll,
    // so that a wake-up costs what is ready rather than every open
    // connection. Where the kernel refuses that, Qt's own dispatcher rather
    // than GLib's: the bridge needs nothing of GLib, and each wake-up costs
    // less so.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    bridge::useBridgeDispatcher();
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
    settings.tokenPath = bridge::secretPath(line.options.tokenFile, bridge::kTokenCredential);
    if (!settings.tokenPath.isEmpty()) {
        if (const QString why = bridge::clearTextTokenError(line.options); !why.isEmpty())
            return usageError(why);
        const bridge::Secret token = bridge::readSecretFile(settings.tokenPath);
        if (!token.error.isEmpty())
            return usageError(QStringLiteral("token: %1").arg(token.error));
        settings.token = token.value;
    }
    if (!line.options.mqttUser.isEmpty()) {
        const QString path = bridge::secretPath(line.options.mqttPasswordFile, bridge::kMqttPasswordCredential);
        if (!path.isEmpty()) {
            const bridge::Secret password = bridge::readSecretFile(path);
            if (!password.error.isEmpty())
                return usageError(QStringLiteral("MQTT password: %1").arg(password.error));
            settings.mqttPassword = password.value;
        }
    }
    settings.httpLimits.maxConnections = line.options.httpMaxConnections;
    settings.httpLimits.maxStreams = line.options.httpMaxStreams;
    if (!line.options.httpCertFile.isEmpty()) {
        QFile certificate(line.options.httpCertFile);
        if (!certificate.open(QIODevice::ReadOnly))
            return usageError(QStringLiteral("--http-cert: cannot open %1: %2")
                                  .arg(line.options.httpCertFile, certificate.errorString()));
        const QString keyPath = bridge::secretPath(line.options.httpKeyFile, bridge::kHttpKeyCredential);
        if (keyPath.isEmpty())
            return usageError(QStringLiteral("--http-cert needs --http-key (or the credential http-key)"));
        const bridge::Secret key = bridge::readSecretFile(keyPath, bridge::SecretForm::Whole);
        if (!key.error.isEmpty())
            return usageError(QStringLiteral("HTTP key: %1").arg(key.error));
        QString why;
        settings.httpTls = bridge::serverTls(certificate.read(1 << 20), key.value, &why);
        if (!settings.httpTls)
            return usageError(QStringLiteral("--http-cert, --http-key: %1").arg(why));
    }
    if (!line.options.mqttTlsCert.isEmpty()) {
        settings.options.mqttTlsKey = bridge::secretPath(line.options.mqttTlsKey, bridge::kMqttTlsKeyCredential);
        if (settings.options.mqttTlsKey.isEmpty())
            return usageError(QStringLiteral("--mqtt-tls-cert needs --mqtt-tls-key F (or the credential %1)")
                                  .arg(bridge::kMqttTlsKeyCredential));
        // Checked here too, so that a key file that breaks a rule is bad
        // usage like the other secret files.
        const bridge::Secret key = bridge::readSecretFile(settings.options.mqttTlsKey, bridge::SecretForm::Whole);
        if (!key.error.isEmpty())
            return usageError(QStringLiteral("MQTT TLS key: %1").arg(key.error));
    }
    if (settings.options.haDiscoveryRemove)
        return removeDiscovery(settings.options, settings.mqttPassword);

    // Caught before anything starts, so that no signal finds a pulse it
    // would leave on.
    QString error;
    if (!process::StopSignals::install(process::kStopSignals, process::kStraySignals, &error)) {
        bridge::logLine(QStringLiteral("cannot catch the stop signals: %1").arg(error));
        return 1;
    }
    bridge::Bridge service(settings);
    if (!service.start(&error)) {
        bridge::logLine(error);
        return 1;
    }
    QSocketNotifier signalNotifier(process::StopSignals::fd(), QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &service, [&] {
        while (const int signal = process::StopSignals::take()) {
            if (signal == SIGHUP) {
                service.reloadToken();
                continue;
            }
            signalNotifier.setEnabled(false);
            bridge::logLine(QStringLiteral("stopping (SIG%1)").arg(process::signalName(signal)));
            service.shutdown(500);
            return;
        }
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
