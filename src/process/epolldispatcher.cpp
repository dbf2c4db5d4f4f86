#include "epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace process {

namespace {

constexpr qint64 kNsPerMs = 1000000;

qint64 monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int slotOf(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return 0;
    case QSocketNotifier::Write:
        return 1;
    case QSocketNotifier::Exception:
        return 2;
    }
    return 0;
}

// What each notifier slot is activated by. Hang-up and error go to reading
// and writing alike: whichever is watched must learn that the peer is gone,
// or the kernel would report it at every wake-up with nobody taking it.
constexpr std::array<uint32_t, 3> kWanted = {EPOLLIN, EPOLLOUT, EPOLLPRI};
constexpr std::array<uint32_t, 3> kActivatedBy = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                                                  EPOLLPRI};

timespec toTimespec(qint64 ns) { return timespec{time_t(ns / 1000000000), long(ns % 1000000000)}; }

// epoll_pwait2 keeps a timer's nanoseconds; a kernel before 5.11 has only
// milliseconds, rounded up so that a timer is never fired early.
int epollWait(int epoll, epoll_event *events, int size, qint64 timeoutNs)
{
    static std::atomic<bool> pwait2{true};
    if (pwait2.load(std::memory_order_relaxed)) {
        const timespec timeout = toTimespec(timeoutNs < 0 ? 0 : timeoutNs);
        const int n = ::epoll_pwait2(epoll, events, size, timeoutNs < 0 ? nullptr : &timeout, nullptr);
        if (n >= 0 || errno != ENOSYS)
            return n;
        pwait2.store(false, std::memory_order_relaxed);
    }
    const int ms = timeoutNs < 0 ? -1 : int(std::min<qint64>((timeoutNs + kNsPerMs - 1) / kNsPerMs, INT32_MAX));
    return ::epoll_wait(epoll, events, size, ms);
}

} // namespace

EpollDispatcher::EpollDispatcher(QObject *parent) : QAbstractEventDispatcher(parent)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll >= 0 && m_wake >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_wake;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0) {
            ::close(m_wake);
            m_wake = -1;
        }
    }
}

EpollDispatcher::~EpollDispatcher()
{
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

void EpollDispatcher::wakeUp()
{
    // One write until the loop has taken it, however many threads post.
    if (!m_wakeUpPending.exchange(true, std::memory_order_acq_rel))
        ::eventfd_write(m_wake, 1);
}

void EpollDispatcher::interrupt()
{
    m_interrupted.store(true, std::memory_order_release);
    wakeUp();
}

void EpollDispatcher::takeWakeUp()
{
    // Read before the flag is cleared: a wake-up that comes in between
    // finds the flag still set and writes nothing, and its event was posted
    // before it, so the next pass's posted events hold it.
    eventfd_t value = 0;
    ::eventfd_read(m_wake, &value);
    m_wakeUpPending.store(false, std::memory_order_release);
}

void EpollDispatcher::updateWatch(int fd, Watch &watch, bool renew)
{
    uint32_t wanted = 0;
    for (size_t slot = 0; slot < watch.notifiers.size(); ++slot)
        if (watch.notifiers[slot])
            wanted |= kWanted[slot];
    if (wanted == watch.events && !renew)
        return;
    epoll_event event{};
    event.events = wanted;
    event.data.fd = fd;
    if (wanted == 0) {
        // Fails harmlessly when the descriptor was closed first.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    } else if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
        // New to the kernel, or closed while watched (the kernel then forgot
        // it) and the number given out again.
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    watch.events = wanted;
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    if (fd < 0)
        return;
    Watch &watch = m_watches[fd];
    watch.notifiers[size_t(slotOf(notifier->type()))] = notifier;
    // Told to the kernel even when the watch looks unchanged: a descriptor
    // closed under its notifier leaves the kernel's watch without ours, and
    // its number may be back here for a new socket.
    updateWatch(fd, watch, true);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto found = m_watches.find(fd);
    if (found == m_watches.end())
        return;
    QSocketNotifier *&slot = found->second.notifiers[size_t(slotOf(notifier->type()))];
    if (slot != notifier)
        return;
    slot = nullptr;
    updateWatch(fd, found->second, false);
    if (found->second.events == 0)
        m_watches.erase(found);
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object)
{
    unregisterTimer(timerId);
    Timer timer;
    timer.intervalMs = std::max<qint64>(0, interval);
    timer.type = timerType;
    timer.object = object;
    timer.deadlineNs = monotonicNs() + timer.intervalMs * kNsPerMs;
    timer.serial = ++m_timerSerial;
    m_timerQueue.emplace(timer.deadlineNs, timerId);
    m_timers.emplace(timerId, timer);
}

bool EpollDispatcher::unregisterTimer(int timerId)
{
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return false;
    m_timerQueue.erase({found->second.deadlineNs, timerId});
    m_timers.erase(found);
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject *object)
{
    std::vector<int> ids;
    for (const auto &[id, timer] : m_timers)
        if (timer.object == object)
            ids.push_back(id);
    for (const int id : ids)
        unregisterTimer(id);
    return !ids.empty();
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (const auto &[id, timer] : m_timers)
        if (timer.object == object)
            list.append(TimerInfo(id, int(timer.intervalMs), timer.type));
    return list;
}

int EpollDispatcher::remainingTime(int timerId)
{
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return -1;
    const qint64 left = found->second.deadlineNs - monotonicNs();
    return left <= 0 ? 0 : int(std::min<qint64>(left / kNsPerMs, INT32_MAX));
}

qint64 EpollDispatcher::nextTimeoutNs(qint64 now) const
{
    // A timer that is firing (its handler runs a loop of its own) does not
    // count: it is not fired again until its event has returned.
    for (const auto &[deadline, id] : m_timerQueue) {
        if (m_timers.at(id).firing)
            continue;
        return std::max<qint64>(0, deadline - now);
    }
    return -1;
}

int EpollDispatcher::wait(bool includeNotifiers, qint64 timeoutNs, Ready &ready)
{
    if (includeNotifiers) {
        const int n = epollWait(m_epoll, ready.data(), int(ready.size()), timeoutNs);
        return n < 0 ? 0 : n;
    }
    // Sockets left out of this pass: only a wake-up or a timer ends the wait.
    pollfd wake{m_wake, POLLIN, 0};
    const timespec timeout = toTimespec(timeoutNs < 0 ? 0 : timeoutNs);
    if (::ppoll(&wake, 1, timeoutNs < 0 ? nullptr : &timeout, nullptr) > 0) {
        ready[0].events = EPOLLIN;
        ready[0].data.fd = m_wake;
        return 1;
    }
    return 0;
}

int EpollDispatcher::activateNotifiers(const Ready &ready, int count)
{
    int activated = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = ready[size_t(i)].data.fd;
        const uint32_t events = ready[size_t(i)].events;
        if (fd == m_wake)
            continue;
        for (size_t slot = 0; slot < kActivatedBy.size(); ++slot) {
            if (!(events & kActivatedBy[slot]))
                continue;
            // Looked up again for each: an earlier activation of this pass
            // may have disabled or deleted this notifier.
            const auto found = m_watches.find(fd);
            if (found == m_watches.end())
                break;
            QSocketNotifier *notifier = found->second.notifiers[slot];
            if (!notifier)
                continue;
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &event);
            ++activated;
        }
    }
    return activated;
}

int EpollDispatcher::activateTimers()
{
    const qint64 now = monotonicNs();
    std::vector<int> due;
    for (const auto &[deadline, id] : m_timerQueue) {
        if (deadline > now)
            break;
        due.push_back(id);
    }
    int fired = 0;
    for (const int id : due) {
        // Looked up again: an earlier timer's handler may have stopped this
        // one, or stopped it and started another under the same id.
        auto found = m_timers.find(id);
        if (found == m_timers.end() || found->second.firing || found->second.deadlineNs > now)
            continue;
        Timer &timer = found->second;
        m_timerQueue.erase({timer.deadlineNs, id});
        timer.deadlineNs += timer.intervalMs * kNsPerMs;
        if (timer.deadlineNs <= now)
            timer.deadlineNs = now + timer.intervalMs * kNsPerMs;
        m_timerQueue.emplace(timer.deadlineNs, id);
        timer.firing = true;
        const quint64 serial = timer.serial;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer.object, &event);
        ++fired;
        found = m_timers.find(id);
        if (found != m_timers.end() && found->second.serial == serial)
            found->second.firing = false;
    }
    return fired;
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false, std::memory_order_relaxed);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool mayWait = (flags & QEventLoop::WaitForMoreEvents)
        && !m_interrupted.load(std::memory_order_acquire);
    if (mayWait)
        emit aboutToBlock();
    if (m_interrupted.load(std::memory_order_acquire))
        return false;

    qint64 timeoutNs = 0;
    if (mayWait)
        timeoutNs = includeTimers ? nextTimeoutNs(monotonicNs()) : -1;
    // On this pass's stack: a handler may run a loop of its own, which waits
    // again before this pass has activated everything.
    Ready ready;
    const int count = wait(includeNotifiers, timeoutNs, ready);

    int handled = 0;
    for (int i = 0; i < count; ++i) {
        if (ready[size_t(i)].data.fd == m_wake) {
            takeWakeUp();
            ++handled;
        }
    }
    if (includeNotifiers)
        handled += activateNotifiers(ready, count);
    if (includeTimers)
        handled += activateTimers();
    return handled > 0;
}

} // namespace process
