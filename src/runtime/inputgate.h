#pragma once

#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>
#include <vector>

// Clicks and key presses that reach the window while a handler holds the
// user-interface thread (a refresh waiting for the unit, say) would be
// delivered once it returns and start the same operation again. A Hold around
// such a handler drops them instead: when a hold of kHeldLong or more ends,
// the input queued meanwhile is taken and discarded, while everything else
// queued meanwhile (paints, a close request from the window manager) is
// handled as usual. Timers and sockets are left for the event loop, so no
// other handler runs inside the hold's end. A shorter hold (a refresh of a
// unit that answers in a fraction of a millisecond) drops nothing: no
// operator's input lands inside it that would not equally have come just
// after it.
//
// While a Wait is in force (a hold's handler waiting for a call that runs on
// another thread, the event loop going on meanwhile), input to the windows is
// taken out of the queue and kept instead of delivered, so that no second
// handler starts inside the first: at the end of a long hold it is dropped,
// at the end of a short one delivered as if it had come just after. Input to
// the menu bar and its menus still goes through, so that File > Exit ends the
// program during a wait; the window itself decides what its menu entries do
// meanwhile.
namespace runtime {

class InputGate : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kHeldLong{10};
    // The length from which a hold drops its input; kHeldLong unless a test
    // needs a hold to count as short whatever the machine's load.
    static std::chrono::milliseconds heldLong();
    static void setHeldLong(std::chrono::milliseconds length);

    class Hold
    {
    public:
        Hold();
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
    };

    class Wait
    {
    public:
        Wait();
        ~Wait();
        Wait(const Wait &) = delete;
        Wait &operator=(const Wait &) = delete;
    };

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static InputGate &instance();
    static void discardPendingInput();
    void deliverKeptInput();

    struct Kept {
        QPointer<QObject> receiver;
        std::unique_ptr<QEvent> event;
    };

    bool m_discarding = false;
    int m_holds = 0;
    int m_waits = 0;
    std::vector<Kept> m_kept; // input that came during a wait, in order
    QElapsedTimer m_held; // since the outermost hold began
    std::chrono::milliseconds m_heldLong = kHeldLong;
};

} // namespace runtime
