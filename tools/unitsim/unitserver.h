#pragma once

#include "faultshaping.h"
#include "unitlog.h"
#include "unitmap.h"

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

// The simulator's network side: listens, accepts with a back-off when
// descriptors run out, serves each connection on a thread of its own, reaps
// finished ones, reboots. It holds its own lock only to read or change its
// own state, never to wait, send or log; the unit's state is the Unit's.
namespace unitsim {

class UnitServer
{
public:
    // What the server asks of the unit it serves, from its threads.
    class Unit
    {
    public:
        virtual Faults faults() const = 0;
        // The answer to one request PDU under the unit's own lock, and the
        // faults in force when it was made.
        virtual Answer answer(const uint8_t *pdu, int pduLength, Faults *inForce) = 0;
        // A reboot: the unit forgets what a power cycle loses.
        virtual void powerCycle() = 0;

    protected:
        ~Unit() = default;
    };

    UnitServer(Unit &unit, Log &log, QString listenAddress, quint16 port);
    ~UnitServer();
    UnitServer(const UnitServer &) = delete;
    UnitServer &operator=(const UnitServer &) = delete;

    bool start(QString *error);
    void stop();
    bool isRunning() const { return m_running; }
    quint16 port() const { return m_boundPort; }

    void dropConnections();
    // Ignored while not running.
    void reboot(int milliseconds);
    bool isRebooting() const;
    void setMaxClients(int count);
    void setIdleTimeout(int milliseconds);
    int maxClients() const;
    int idleTimeout() const;

    quint64 requestCount() const;
    quint64 acceptedCount() const;
    int connectionCount() const;

private:
    struct Client {
        int fd = -1;
        QString peer; // host:port, for the log
        std::thread thread;
        std::atomic<bool> done{false};
    };

    bool listen(QString *error);
    void wakeAcceptor();
    int openClientsLocked() const;
    void reap(bool all);
    void beginReboot(int ms);
    bool endReboot();
    void acceptLoop();
    void accept(std::chrono::milliseconds &backoff, std::chrono::steady_clock::time_point &retryAt);
    void serve(Client &client);
    bool send(int fd, const Delivery &delivery, quint64 generation);

    Unit &m_unit;
    Log &m_log;
    const QString m_listenAddress;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake; // cuts answer delays and splits short at stop and drop
    int m_maxClients = 64;
    quint64 m_accepted = 0;
    quint64 m_dropGeneration = 0;
    bool m_rebootRequested = false;
    int m_rebootMs = 0;
    bool m_rebooting = false;
    std::list<Client> m_clients;

    // Read or counted on every request: no lock needed.
    std::atomic<int> m_idleMs{60000};
    std::atomic<quint64> m_requests{0};

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopping{false};
    int m_listenFd = -1; // the acceptor's while it runs
    int m_wakePipe[2] = {-1, -1};
    quint16 m_boundPort = 0;
    std::thread m_acceptThread;
};

} // namespace unitsim
