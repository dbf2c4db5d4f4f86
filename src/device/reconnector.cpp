#include "reconnector.h"

#include "deviceerrors.h"
#include "modbuslink.h"
#include "transactionobserver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace VELTRALib {

// Everything the attempt thread and the component share. The thread keeps
// its own reference, so an abandoned attempt finishes without the component.
struct Reconnector::Shared {
    explicit Shared(const NumberedError &cause)
        : abortFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), latest(cause)
    {
    }
    ~Shared()
    {
        if (abortFd >= 0)
            ::close(abortFd);
    }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;

    // Written once when the component lets go: it ends the attempt's waits
    // (lookup, connect, answer) at once. Closed with the last reference, when
    // the thread is done with it.
    const int abortFd;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool abandoned = false;
    Target target;
    Backoff backoff;
    TransactionObserver *observer = nullptr;
    NumberedError latest;
    std::optional<Connection> connection;

    // Forwards the attempt's records while the component still listens; the
    // lock makes sure none is told after the component let go.
    class Relay final : public TransactionObserver
    {
    public:
        explicit Relay(Shared &shared) : m_shared(shared) {}
        void transaction(const Transaction &record) noexcept override
        {
            std::lock_guard lock(m_shared.mutex);
            if (!m_shared.abandoned && m_shared.observer)
                m_shared.observer->transaction(record);
        }

    private:
        Shared &m_shared;
    };

    // Waits out one step of the back-off; false when abandoned meanwhile.
    bool pause(std::chrono::milliseconds step)
    {
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, step, [this] { return abandoned; });
    }

    void run()
    {
        std::minstd_rand random(std::random_device{}());
        Backoff steps;
        {
            std::lock_guard lock(mutex);
            steps = backoff;
        }
        std::uniform_real_distribution<double> scatter(1.0 - steps.jitter, 1.0 + steps.jitter);
        auto step = steps.first;
        Relay relay(*this);
        for (;;) {
            const auto wait = std::chrono::milliseconds(qMax<qint64>(1, qint64(double(step.count()) * scatter(random))));
            if (!pause(wait))
                return;
            Target now;
            {
                std::lock_guard lock(mutex);
                now = target;
            }
            auto link = std::make_unique<ModbusLink>();
            link->setObserver(&relay);
            link->setAbortFd(abortFd);
            try {
                link->open(now.host, now.port, now.timeoutMs, true);
                const QString identity = link->readIdentity().value_or(QString());
                link->setObserver(nullptr);
                link->setAbortFd(-1);
                std::lock_guard lock(mutex);
                if (!abandoned) {
                    connection = Connection{std::move(link), identity};
                    if (observer)
                        observer->reconnected();
                }
                return;
            } catch (const NumberedError &error) {
                std::lock_guard lock(mutex);
                latest = error;
            } catch (const std::exception &error) {
                std::lock_guard lock(mutex);
                latest = deviceError(DeviceError::CommunicationFailure, QString::fromLocal8Bit(error.what()));
            }
            step = std::min(steps.cap, step * 2);
        }
    }
};

Reconnector::Reconnector(const Target &target, const Backoff &backoff, const NumberedError &cause,
                         TransactionObserver *observer)
    : m(std::make_shared<Shared>(cause))
{
    m->target = target;
    m->backoff = backoff;
    m->observer = observer;
    std::thread([shared = m] {
        try {
            shared->run();
        } catch (...) {
            // Out of memory on the way: the attempts end, the link stays down.
        }
    }).detach();
}

Reconnector::~Reconnector()
{
    std::lock_guard lock(m->mutex);
    m->abandoned = true;
    m->observer = nullptr;
    m->wake.notify_all();
    if (m->abortFd >= 0) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m->abortFd, &one, sizeof one);
    }
}

void Reconnector::setTimeout(int timeoutMs)
{
    std::lock_guard lock(m->mutex);
    m->target.timeoutMs = timeoutMs;
}

void Reconnector::setObserver(TransactionObserver *observer)
{
    std::lock_guard lock(m->mutex);
    m->observer = observer;
}

NumberedError Reconnector::latestError() const
{
    std::lock_guard lock(m->mutex);
    return m->latest;
}

std::optional<Reconnector::Connection> Reconnector::take()
{
    std::lock_guard lock(m->mutex);
    return std::exchange(m->connection, std::nullopt);
}

} // namespace VELTRALib
