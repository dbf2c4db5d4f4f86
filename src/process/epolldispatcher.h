#pragma once

#include <QAbstractEventDispatcher>

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>

namespace process {

// An event dispatcher on epoll for a thread that holds many sockets open at
// once. Qt's own dispatcher hands the kernel the whole list of its sockets at
// every wake-up, so each wake-up costs a little for every open connection
// even when one of them has something; here the kernel keeps the list and a
// wake-up costs only what is ready.
//
// Behaves as Qt's dispatcher does where callers can tell: posted events first
// in every pass, a due timer fired once a pass (never within its own event),
// the next timeout of a repeating timer counted from the last one it was due
// (catching up after a long stall, not firing a burst), a socket notifier
// disabled or deleted by an earlier activation of the same pass not
// activated, hang-up and error reported to the read and write notifiers.
// Every timer type is kept as a precise one (none fires early).
class EpollDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit EpollDispatcher(QObject *parent = nullptr);
    ~EpollDispatcher() override;

    // False when the kernel refused its descriptors (the thread then keeps
    // Qt's own dispatcher).
    bool isValid() const { return m_epoll >= 0 && m_wake >= 0; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    struct Watch {
        std::array<QSocketNotifier *, 3> notifiers{}; // read, write, exception
        uint32_t events = 0;                          // as the kernel has them
    };
    struct Timer {
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject *object = nullptr;
        qint64 deadlineNs = 0;
        quint64 serial = 0; // tells a timer from a later one under the same id
        bool firing = false;
    };
    using Ready = std::array<epoll_event, 256>;

    void updateWatch(int fd, Watch &watch, bool renew);
    // Nanoseconds until the first timer is due, -1 when there is none.
    qint64 nextTimeoutNs(qint64 now) const;
    int wait(bool includeNotifiers, qint64 timeoutNs, Ready &ready);
    void takeWakeUp();
    int activateNotifiers(const Ready &ready, int count);
    int activateTimers();

    int m_epoll = -1;
    int m_wake = -1; // an eventfd, written once however many wake-ups come
    std::atomic<bool> m_wakeUpPending{false};
    std::atomic<bool> m_interrupted{false};
    std::unordered_map<int, Watch> m_watches;
    std::unordered_map<int, Timer> m_timers;
    std::set<std::pair<qint64, int>> m_timerQueue; // (deadline, timer id), soonest first
    quint64 m_timerSerial = 0;
};

} // namespace process
