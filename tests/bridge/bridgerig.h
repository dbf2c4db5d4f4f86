#pragma once

#include "bridge.h"
#include "guardedtest.h"
#include "unitsimulator.h"

#include <QTest>

#include <atomic>
#include <memory>

// A simulated unit that counts the writes (function 05) it is sent, and the
// bridge in-process pointed at it with short steps: polling every 50 ms, a
// 1 s time-out, reconnect attempts 10 ms apart doubling to 50 ms, HTTP on a
// free loopback port.
namespace testsupport {

class UnitRig
{
public:
    UnitRig() : m_writes(std::make_shared<std::atomic<int>>(0)), sim(options(m_writes)) {}

    int writes() const { return *m_writes; }

    static bridge::Bridge::Settings bridgeSettings(quint16 unitPort, const QByteArray &token = "test-token")
    {
        bridge::Bridge::Settings settings;
        settings.options.host = QStringLiteral("127.0.0.1");
        settings.options.port = unitPort;
        settings.options.timeoutMs = 1000;
        settings.options.intervalMs = 50;
        settings.options.http = {QStringLiteral("127.0.0.1"), 0};
        settings.token = token;
        settings.unitBackoff = VELTRALib::Backoff{std::chrono::milliseconds(10), std::chrono::milliseconds(50), 0.2};
        settings.mqttBackoffFirst = std::chrono::milliseconds(50);
        settings.mqttBackoffCap = std::chrono::milliseconds(200);
        return settings;
    }

private:
    static UnitSimulator::Options options(const std::shared_ptr<std::atomic<int>> &writes)
    {
        UnitSimulator::Options options;
        options.log = [writes](const QString &line) {
            if (line.contains(QLatin1String(" FC05 ")))
                ++*writes;
        };
        return options;
    }

    std::shared_ptr<std::atomic<int>> m_writes;

public:
    UnitSimulator sim;
};

// Starts a bridge; null (with the failure recorded) when it cannot.
inline std::unique_ptr<bridge::Bridge> startBridge(const bridge::Bridge::Settings &settings)
{
    auto service = std::make_unique<bridge::Bridge>(settings);
    QString error;
    if (!service->start(&error)) {
        QTest::qFail(qPrintable(QStringLiteral("the bridge did not start: ") + error), __FILE__, __LINE__);
        return nullptr;
    }
    return service;
}

} // namespace testsupport

// A bridge test's main: on the event loop the program runs the bridge on.
#define VELTRA_BRIDGE_TEST_MAIN(TestObject) VELTRA_GUILESS_TEST_MAIN_PREPARED(TestObject, bridge::useBridgeDispatcher())
