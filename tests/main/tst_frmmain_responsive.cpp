// The window keeps answering: input that arrived while a handler held the
// thread is not replayed (a close request is honoured), a datagram flood
// leaves room for a click, and a long datagram without blanks shows whole.

#include "guardedtest.h"
#include "windowfixture.h"

#include "inputgate.h"

#include "loopbacksocket.h"
#include "queuedinput.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QTextOption>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace windowtest;

namespace {

// Datagrams to a port as fast as one thread can send them, until stopped.
class Flood
{
public:
    explicit Flood(quint16 port)
        : m_thread([this, port] {
              const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
              const sockaddr_in to = testsupport::loopbackAddress(port);
              const char text[] = "DI01 ON CNT=1";
              while (!m_stop)
                  ::sendto(fd, text, sizeof text - 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
              ::close(fd);
          })
    {
    }
    ~Flood() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class tst_FrmMainResponsive : public QObject
{
    Q_OBJECT

private slots:
    void inputQueuedDuringAHandlerIsDropped_data();
    void inputQueuedDuringAHandlerIsDropped();
    void closeRequestQueuedDuringAHandlerIsHonoured();
    void clickIsAnsweredDuringADatagramFlood();
    void longDatagramWithoutBlanksShowsWhole_data();
    void longDatagramWithoutBlanksShowsWhole();
};

void tst_FrmMainResponsive::inputQueuedDuringAHandlerIsDropped_data()
{
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QString>("during");
    QTest::addColumn<bool>("slow");
    QTest::newRow("status button") << QStringLiteral("cmdGet") << QStringLiteral("GetStatus") << true;
    QTest::newRow("output button") << QStringLiteral("cmdDoOn(2)") << QStringLiteral("SetDo") << true;
    QTest::newRow("polling tick") << QStringLiteral("tick") << QStringLiteral("GetStatus") << true;
    // A unit that answers at once holds the thread for no time an operator
    // could click in: what came is handled after, as it would be anyway.
    QTest::newRow("status button, quick unit") << QStringLiteral("cmdGet") << QStringLiteral("GetStatus") << false;
}

void tst_FrmMainResponsive::inputQueuedDuringAHandlerIsDropped()
{
    QFETCH(QString, handler);
    QFETCH(QString, during);
    QFETCH(bool, slow);
    // A quick handler must count as short even on a loaded machine, where
    // the scheduler alone may hold it past the usual length.
    runtime::InputGate::setHeldLong(slow ? runtime::InputGate::kHeldLong : std::chrono::seconds(10));
    const auto restore = qScopeGuard([] { runtime::InputGate::setHeldLong(runtime::InputGate::kHeldLong); });
    Window w(freeUdpPort(), 1);
    w.load();
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    // While the unit keeps the handler waiting, the operator clicks another
    // output button and presses a key on the status button.
    bool queued = false;
    w.veltra->observe = [&](const QString &call) {
        if (call != during || queued)
            return;
        queued = true;
        testsupport::queueClick(w.button(QStringLiteral("cmdDoOff(5)")));
        QCoreApplication::postEvent(w.button(QStringLiteral("cmdGet")),
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" ")));
        QCoreApplication::postEvent(w.button(QStringLiteral("cmdGet")),
                                    new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" ")));
        // The unit takes its time, as a slow one does.
        if (slow)
            std::this_thread::sleep_for(2 * runtime::InputGate::kHeldLong);
    };
    if (handler == QLatin1String("tick")) {
        w.action(QStringLiteral("mnuSetupTimer"))->trigger();
        QTRY_VERIFY(w.veltra->calls.contains(QStringLiteral("GetStatus")));
        w.action(QStringLiteral("mnuSetupTimer"))->trigger();
    } else {
        w.button(handler)->click();
    }
    QVERIFY(queued);
    const QStringList calls = w.veltra->calls;
    // Whatever the event loop still holds is delivered now: nothing of the
    // dropped input is among it.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    if (!slow) {
        QCOMPARE(w.veltra->calls.filter(QStringLiteral("SetDo(-1,-1,-1,-1,-1,0,-1,-1)")).size(), 1);
        QCOMPARE(w.veltra->calls.count(QStringLiteral("GetStatus")), 2);
        return;
    }
    QCOMPARE(w.veltra->calls, calls);
    QCOMPARE(calls.filter(QStringLiteral("SetDo(-1,-1,-1,-1,-1,0")).size(), 0);
    QCOMPARE(calls.count(QStringLiteral("GetStatus")), during == QLatin1String("GetStatus") ? 1 : 0);

    // Input after the handler is handled as always.
    QTest::mouseClick(w.button(QStringLiteral("cmdDoOff(5)")), Qt::LeftButton);
    QCOMPARE(w.veltra->calls.filter(QStringLiteral("SetDo(-1,-1,-1,-1,-1,0,-1,-1)")).size(), 1);
}

void tst_FrmMainResponsive::closeRequestQueuedDuringAHandlerIsHonoured()
{
    Window w;
    w.load();
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    w.veltra->observe = [&](const QString &call) {
        if (call == QLatin1String("GetStatus"))
            QCoreApplication::postEvent(w.window->windowHandle(), new QCloseEvent);
    };
    w.button(QStringLiteral("cmdGet"))->click();
    // The refresh ran to its end; the title bar's close then took effect.
    QCOMPARE(w.veltra->calls.count(QStringLiteral("GetStatus")), 1);
    QVERIFY(w.veltra->calls.contains(QStringLiteral("GetDo2(2)")));
    QTRY_VERIFY(!w.window->isVisible());
}

void tst_FrmMainResponsive::clickIsAnsweredDuringADatagramFlood()
{
    const quint16 port = freeUdpPort();
    Window w(port);
    w.load();
    auto *text1 = w.find<QPlainTextEdit>(QStringLiteral("Text1"));
    Flood flood(port);
    QTRY_COMPARE(text1->toPlainText(), QStringLiteral("DI01 ON CNT=1"));

    // A click queued behind the flood is handled while the flood goes on.
    bool clicked = false;
    QTimer::singleShot(0, w.window.get(), [&] {
        w.button(QStringLiteral("cmdGet"))->click();
        clicked = true;
    });
    QTRY_VERIFY(clicked);
    QVERIFY(w.veltra->calls.contains(QStringLiteral("GetStatus")));
    flood.stop();

    // The flood's end: what shows is the last datagram (sent until the
    // receive buffer the flood filled has room for it again).
    QVERIFY(QTest::qWaitFor([&] {
        sendDatagram(port, "the last one");
        return text1->toPlainText() == QLatin1String("the last one");
    }, 5000));
}

void tst_FrmMainResponsive::longDatagramWithoutBlanksShowsWhole_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("wrapMode");
    QByteArray letters(65507, Qt::Uninitialized);
    for (qsizetype i = 0; i < letters.size(); ++i)
        letters[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
    QByteArray words = letters;
    for (qsizetype i = 7; i < words.size(); i += 8)
        words[i] = ' ';
    QTest::newRow("letters and digits only") << letters << int(QTextOption::WrapAnywhere);
    QTest::newRow("words") << words << int(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QTest::newRow("short") << QByteArray("DI03 ON CNT=12") << int(QTextOption::WrapAtWordBoundaryOrAnywhere);
}

void tst_FrmMainResponsive::longDatagramWithoutBlanksShowsWhole()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, wrapMode);
    const quint16 port = freeUdpPort();
    Window w(port);
    w.load();
    auto *text1 = w.find<QPlainTextEdit>(QStringLiteral("Text1"));
    sendDatagram(port, datagram);
    QTRY_COMPARE(text1->toPlainText().size(), datagram.size());
    QCOMPARE(text1->toPlainText(), QString::fromLatin1(datagram));
    QCOMPARE(int(text1->wordWrapMode()), wrapMode);
    // Shaping is skipped for long texts only; a short one looks as always.
    QCOMPARE(text1->font().styleStrategy(), datagram.size() > 1000 ? QFont::PreferNoShaping : QFont::PreferDefault);
}

VELTRA_TEST_MAIN(tst_FrmMainResponsive)
#include "tst_frmmain_responsive.moc"
