#pragma once

#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// A call that may wait on the outside world (the unit), made on a thread of
// its own while the user-interface thread goes on: the caller's run() returns
// the call's result, or throws its exception, as a direct call would, but
// meanwhile paints, timers, sockets and the window manager's messages are
// handled; input to the windows is held by the InputGate (menus excepted, so
// that the program can still be ended). For the first millisecond the
// caller does not sleep (it handles its events every 20 µs), so a call that
// ends within microseconds costs no thread wake-up.
//
// One call at a time: the thread runs the calls in the order given, so what
// they call needs no lock. A call captures everything it uses by value: an
// abandoned call runs on to its end after its caller has gone.
namespace runtime {

// Thrown by run() once the call has been abandoned: the caller ends without
// touching anything more.
class CallAbandoned : public std::exception
{
public:
    const char *what() const noexcept override;
};

class CallThread
{
public:
    CallThread();
    // Lets the thread go; a call still running finishes there on its own.
    ~CallThread();
    CallThread(const CallThread &) = delete;
    CallThread &operator=(const CallThread &) = delete;

    // A call that cannot wait (offThread false) is made here and now, under
    // the same rules: never while another is pending, never once abandoned.
    template<typename Call>
    auto run(Call call, bool offThread = true) -> std::invoke_result_t<Call>
    {
        using Result = std::invoke_result_t<Call>;
        if (!offThread) {
            checkFree();
            return call();
        }
        if constexpr (std::is_void_v<Result>) {
            runJob(std::function<void()>(std::move(call)));
        } else {
            auto result = std::make_shared<std::optional<Result>>();
            runJob([result, call = std::move(call)]() mutable { result->emplace(call()); });
            return std::move(**result);
        }
    }

    // A call is running and its caller waits for it.
    bool pending() const { return m_pending; }
    // Ends the pending wait at once with CallAbandoned, and every later run()
    // too: the call runs on to its end, its result unseen.
    void abandon();
    bool abandoned() const { return m_abandoned; }

private:
    struct Shared;
    void checkFree() const;
    void runJob(std::function<void()> job);

    std::shared_ptr<Shared> m;
    bool m_pending = false;
    bool m_abandoned = false;
};

} // namespace runtime
