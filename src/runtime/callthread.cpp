#include "callthread.h"

#include "inputgate.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace runtime {

namespace {

// Most calls (a value the component already holds) end within microseconds;
// both sides look out for each other this long before they sleep, so that a
// refresh's 46 calls cost no thread wake-ups. Meanwhile the caller handles
// its events every kCallerPass, so nothing waits for it longer than if it
// slept in its event loop.
constexpr auto kCallerSpin = std::chrono::milliseconds(1);
constexpr auto kCallerPass = std::chrono::microseconds(20);
constexpr auto kWorkerSpin = std::chrono::microseconds(200);

template<typename Done>
bool spinFor(std::chrono::steady_clock::duration limit, Done done)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int round = 0;; ++round) {
        if (done())
            return true;
        if ((round & 63) == 63) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::yield();
        }
    }
}

} // namespace

const char *CallAbandoned::what() const noexcept
{
    return "call abandoned";
}

struct CallThread::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::function<void()> job;  // under mutex
    bool stop = false;          // under mutex
    std::atomic<bool> hasJob{false};
    std::atomic<bool> done{false};
    std::exception_ptr failure; // written by the thread before done
    QAbstractEventDispatcher *caller = nullptr;

    void serve()
    {
        for (;;) {
            spinFor(kWorkerSpin, [this] { return hasJob.load(std::memory_order_acquire); });
            std::function<void()> next;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stop || hasJob.load(std::memory_order_relaxed); });
                if (stop && !hasJob.load(std::memory_order_relaxed))
                    return;
                next = std::move(job);
                job = nullptr;
                hasJob.store(false, std::memory_order_relaxed);
            }
            try {
                next();
            } catch (...) {
                failure = std::current_exception();
            }
            // What the call holds (the component, for one) is let go here.
            next = nullptr;
            done.store(true, std::memory_order_release);
            if (caller)
                caller->wakeUp();
        }
    }
};

CallThread::CallThread() : m(std::make_shared<Shared>())
{
    m->caller = QAbstractEventDispatcher::instance(QThread::currentThread());
    std::thread([shared = m] { shared->serve(); }).detach();
}

CallThread::~CallThread()
{
    std::lock_guard lock(m->mutex);
    m->stop = true;
    m->wake.notify_all();
}

void CallThread::abandon()
{
    m_abandoned = true;
}

void CallThread::checkFree() const
{
    if (m_abandoned)
        throw CallAbandoned();
    // The thread runs one call at a time; a handler that ran inside the wait
    // must not start another.
    if (m_pending)
        throw std::logic_error("call made while another is pending");
}

void CallThread::runJob(std::function<void()> job)
{
    checkFree();
    m->failure = nullptr;
    m->done.store(false, std::memory_order_relaxed);
    {
        std::lock_guard lock(m->mutex);
        m->job = std::move(job);
        m->hasJob.store(true, std::memory_order_release);
    }
    m->wake.notify_one();

    m_pending = true;
    {
        // Events are handled from the start of the wait, each pass without
        // sleeping for the first millisecond, so that a call that is done at
        // once costs no thread wake-up.
        const InputGate::Wait held;
        const auto start = std::chrono::steady_clock::now();
        auto handled = start;
        for (int round = 0; !m->done.load(std::memory_order_acquire) && !m_abandoned; ++round) {
            if ((round & 63) != 63)
                continue;
            const auto now = std::chrono::steady_clock::now();
            if (now - start >= kCallerSpin) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            } else if (now - handled >= kCallerPass) {
                QCoreApplication::processEvents();
                handled = std::chrono::steady_clock::now();
            } else {
                std::this_thread::yield();
            }
        }
    }
    m_pending = false;
    if (!m->done.load(std::memory_order_acquire))
        throw CallAbandoned();
    if (m->failure)
        std::rethrow_exception(std::exchange(m->failure, nullptr));
}

} // namespace runtime
