#pragma once

#include "fakeveltra.h"
#include "frmmain.h"
#include "frmsetenv.h"
#include "globals.h"
#include "loopbackudp.h"
#include "mousepointer.h"

#include <QAction>
#include <QByteArray>
#include <QHostAddress>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <memory>

// A main window over a scripted component, with the settings a start-up would
// leave behind; the event port is a free one on this machine.
namespace windowtest {

using testsupport::freeUdpPort;
using testsupport::sendDatagram;

inline QString elementName(const QString &array, int index)
{
    return QStringLiteral("%1(%2)").arg(array).arg(index);
}

// The scripted component, which also lets a test look at the window at the
// moment a call arrives (what has been written before it, the pointer).
class ObservedVeltra : public FakeVeltra
{
public:
    std::function<void(const QString &call)> observe;

    void GetStatus() override
    {
        notify(QStringLiteral("GetStatus"));
        FakeVeltra::GetStatus();
    }
    QVariant GetDi(qint32 channel) override
    {
        notify(QStringLiteral("GetDi(%1)").arg(channel));
        return FakeVeltra::GetDi(channel);
    }
    void SetDo(const VELTRALib::RelayRequests &requests) override
    {
        notify(QStringLiteral("SetDo"));
        FakeVeltra::SetDo(requests);
    }
    void SetDo2(const VELTRALib::TrRequests &requests) override
    {
        notify(QStringLiteral("SetDo2"));
        FakeVeltra::SetDo2(requests);
    }

private:
    // The window's calls arrive on the unit's thread; the test looks at the
    // window from the window's own thread, while the call waits.
    void notify(const QString &call)
    {
        if (!observe)
            return;
        if (QThread::currentThread() == qApp->thread())
            observe(call);
        else
            QMetaObject::invokeMethod(qApp, [this, call] { observe(call); }, Qt::BlockingQueuedConnection);
    }
};

struct Window {
    frmSetEnv settings;
    ObservedVeltra *veltra = nullptr;
    std::unique_ptr<frmMain> window;

    // Builds the window; load() runs its load sequence.
    Window(qint32 eventPort = freeUdpPort(), qint16 interval = 3)
    {
        using namespace basVELTRA_sample01;
        gHostIP = QStringLiteral("192.168.0.200"); // shown as text only: the fake connects nowhere
        gRemotePort = 20000;
        gInterval = interval;
        gTimeOut = 5000;
        gEvtRcvPort = eventPort;
        auto fake = std::make_unique<ObservedVeltra>();
        veltra = fake.get();
        window = std::make_unique<frmMain>(std::move(fake), settings);
    }

    frmMain *load()
    {
        window->Load();
        veltra->calls.clear();
        return window.get();
    }

    template<typename T = QLabel>
    T *find(const QString &name) const
    {
        return window->findChild<T *>(name);
    }
    QLabel *label(const QString &array, int index) const { return find<QLabel>(elementName(array, index)); }
    QPushButton *button(const QString &name) const { return find<QPushButton>(name); }
    QPushButton *button(const QString &array, int index) const { return button(elementName(array, index)); }
    QAction *action(const QString &name) const { return find<QAction>(name); }
    QString statusLine() const { return find<QLabel>(QStringLiteral("sbrMain.Panels(1)"))->text(); }
};

// Runs action once ready() holds, looking at each turn of the event loop: the
// window handles events while its calls to the unit are pending, so a test
// that waits for a dialog or a shown window waits for that state, not for the
// first turn of the event loop.
inline void whenReady(QObject *context, std::function<bool()> ready, std::function<void()> action)
{
    auto *poll = new QTimer(context);
    poll->setInterval(1);
    QObject::connect(poll, &QTimer::timeout, context, [poll, ready = std::move(ready), action = std::move(action)] {
        if (!ready())
            return;
        poll->stop();
        poll->deleteLater();
        action();
    });
    poll->start();
}

// The 42 indicators in the order a refresh writes them.
inline QStringList indicatorNames()
{
    QStringList names;
    for (int i = 0; i < 16; ++i)
        names << elementName(QStringLiteral("lblDiVal"), i);
    for (int i = 0; i < 16; ++i)
        names << elementName(QStringLiteral("lblDiCnt"), i);
    for (int i = 0; i < 8; ++i)
        names << elementName(QStringLiteral("lblDoVal"), i);
    for (int i = 0; i < 2; ++i)
        names << elementName(QStringLiteral("lblDo2Val"), i);
    return names;
}

inline QStringList indicatorTexts(const Window &w)
{
    QStringList texts;
    for (const QString &name : indicatorNames())
        texts << w.find<QLabel>(name)->text();
    return texts;
}

inline void setIndicatorTexts(const Window &w, const QString &text)
{
    for (const QString &name : indicatorNames())
        w.find<QLabel>(name)->setText(text);
}

} // namespace windowtest
