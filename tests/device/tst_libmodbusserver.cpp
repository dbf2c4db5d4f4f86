// The component against an independent Modbus/TCP server: libmodbus's own
// modbus_reply on a thread, so that the client and the simulator beside it
// are not each other's only check.

#include "guardedtest.h"
#include "loopbacksocket.h"
#include "modbusveltra.h"
#include "numberederror.h"

#include <QTest>

#include <modbus.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using VELTRALib::ModbusVeltra;

namespace {

// A libmodbus server on a free port of 127.0.0.1 with the unit's map, one
// connection at a time, answering every request with modbus_reply.
class LibmodbusUnit
{
public:
    explicit LibmodbusUnit(int inputRegisters)
    {
        m_map = modbus_mapping_new(10, 16, 0, inputRegisters);
        m_context = modbus_new_tcp("127.0.0.1", 0);
        // Before answering an unknown function libmodbus waits this long
        // for the rest of the request to flush it.
        modbus_set_response_timeout(m_context, 0, 1000);
        m_listen = testsupport::boundLoopbackSocket(SOCK_STREAM, m_port);
        ::listen(m_listen, 4);
    }
    ~LibmodbusUnit()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
        modbus_free(m_context);
        modbus_mapping_free(m_map);
    }
    modbus_mapping_t *map() { return m_map; }
    quint16 port() const { return m_port; }
    void start() { m_thread = std::thread([this] { serve(); }); }

private:
    // Waits in slices, so that the destructor's stop is seen.
    bool readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        while (!m_stop)
            if (::poll(&p, 1, 50) > 0)
                return true;
        return false;
    }

    void serve()
    {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (readable(m_listen)) {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            modbus_set_socket(m_context, fd);
            while (readable(fd)) {
                const int length = modbus_receive(m_context, query);
                if (length < 0)
                    break; // the client closed the connection
                if (length > 0)
                    modbus_reply(m_context, query, length, m_map);
            }
            ::close(fd);
        }
    }

    modbus_mapping_t *m_map = nullptr;
    modbus_t *m_context = nullptr;
    int m_listen = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void pointAt(ModbusVeltra &unit, const LibmodbusUnit &server)
{
    unit.HostIP(QStringLiteral("127.0.0.1"));
    unit.RemotePort(server.port());
    unit.TimeOut(2000);
}

} // namespace

class TestLibmodbusServer : public QObject
{
    Q_OBJECT

private slots:
    void readsAndWritesTheMap();
    void exceptionFromTheServer();
};

void TestLibmodbusServer::readsAndWritesTheMap()
{
    LibmodbusUnit server(32);
    modbus_mapping_t *map = server.map();
    map->tab_input_bits[0] = 1;
    map->tab_input_bits[15] = 1;
    map->tab_bits[2] = 1;
    map->tab_bits[9] = 1;
    // Two registers a counter, high word first: counter 2 is -2, counter 16 is 70000.
    map->tab_input_registers[2] = 0xFFFF;
    map->tab_input_registers[3] = 0xFFFE;
    map->tab_input_registers[30] = 0x0001;
    map->tab_input_registers[31] = 0x1170;
    server.start();

    ModbusVeltra unit;
    pointAt(unit, server);
    // libmodbus does not answer function 43: the identity is left empty, the
    // connection stands.
    unit.Connect();
    unit.GetStatus();
    QCOMPARE(unit.InfoText1().toString(), QStringLiteral("127.0.0.1"));
    for (int channel = 1; channel <= 16; ++channel)
        QCOMPARE(unit.GetDi(channel).toInt(), channel == 1 || channel == 16 ? 1 : 0);
    QCOMPARE(unit.GetDiCnt(1).toInt(), 0);
    QCOMPARE(unit.GetDiCnt(2).toInt(), -2);
    QCOMPARE(unit.GetDiCnt(16).toInt(), 70000);
    for (int channel = 1; channel <= 8; ++channel)
        QCOMPARE(unit.GetDo(channel).toInt(), channel == 3 ? 1 : 0);
    QCOMPARE(unit.GetDo2(1).toInt(), 0);
    QCOMPARE(unit.GetDo2(2).toInt(), 1);

    VELTRALib::RelayRequests relays{1, -1, 0, -1, -1, -1, -1, -1};
    unit.SetDo(relays);
    VELTRALib::TrRequests trs{1, 0};
    unit.SetDo2(trs);
    // The writes are done when the calls return: each read back after them.
    QCOMPARE(map->tab_bits[0], uint8_t(1));
    QCOMPARE(map->tab_bits[2], uint8_t(0));
    QCOMPARE(map->tab_bits[8], uint8_t(1));
    QCOMPARE(map->tab_bits[9], uint8_t(0));
    QCOMPARE(unit.GetDo(1).toInt(), 1);
    QCOMPARE(unit.GetDo(3).toInt(), 0);
    QCOMPARE(unit.GetDo2(1).toInt(), 1);
}

void TestLibmodbusServer::exceptionFromTheServer()
{
    // 16 input registers where the counters need 32: libmodbus answers the
    // read of all 32 with exception 2, illegal data address.
    LibmodbusUnit server(16);
    server.start();
    ModbusVeltra unit;
    pointAt(unit, server);
    unit.Connect();
    try {
        unit.GetStatus();
        QFAIL("no error");
    } catch (const NumberedError &error) {
        QCOMPARE(error.number(), 30102);
    }
    // An exception leaves the connection as it was: the next call works.
    VELTRALib::RelayRequests relays{1, -1, -1, -1, -1, -1, -1, -1};
    unit.SetDo(relays);
    QCOMPARE(unit.GetDo(1).toInt(), 1);
}

VELTRA_GUILESS_TEST_MAIN(TestLibmodbusServer)
#include "tst_libmodbusserver.moc"
