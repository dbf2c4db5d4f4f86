#include "guardedtest.h"
#include "loopbackudp.h"
#include "unitsimulator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <atomic>
#include <QUdpSocket>

// Drives the built monitor in a real X window (Xvfb, xcb platform) as an
// operator would, with the keyboard through xdotool, against the in-process
// unit simulator on 127.0.0.1. What the window shows is kept as screenshots
// in the build folder; what it does is checked on the simulator's side.
class tst_RealWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void operatorSession();

private:
    QString xdotool(const QStringList &args, int *exitCode = nullptr);
    QStringList windows(const QString &namePattern);
    QString waitForWindow(const QString &namePattern, const QString &except = QString(), int timeoutMs = 15000);
    bool windowGone(const QString &namePattern, const QString &except = QString(), int timeoutMs = 15000);
    void focus(const QString &window);
    void keys(const QStringList &keys);
    void type(const QString &text);
    void screenshot(const QString &name, const QString &window = QStringLiteral("root"));

    QProcess m_xvfb;
    QString m_display;
    QProcessEnvironment m_env;
};

void tst_RealWindow::initTestCase()
{
    // The real window needs an X server and tools to drive and picture it.
    for (const char *tool : {"Xvfb", "xdotool", "import"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/install-deps installs it)").arg(QLatin1String(tool))));
    // -displayfd makes the server pick a free display and print its number.
    m_xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                         QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24"),
                                         QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QVERIFY2(m_xvfb.waitForStarted(30000), "Xvfb does not start");
    QElapsedTimer clock;
    clock.start();
    while (!m_xvfb.canReadLine() && clock.elapsed() < 10000)
        m_xvfb.waitForReadyRead(200);
    m_display = QLatin1Char(':') + QString::fromLatin1(m_xvfb.readLine()).trimmed();
    QVERIFY2(m_display.size() > 1, "Xvfb gave no display number");

    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("DISPLAY"), m_display);
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    m_env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
}

void tst_RealWindow::cleanupTestCase()
{
    m_xvfb.terminate();
    m_xvfb.waitForFinished(5000);
}

QString tst_RealWindow::xdotool(const QStringList &args, int *exitCode)
{
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.start(QStringLiteral("xdotool"), args);
    p.waitForFinished(10000);
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QStringList tst_RealWindow::windows(const QString &namePattern)
{
    const QString ids = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                 QStringLiteral("--name"), namePattern});
    return ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The message box of the About box carries the application title, which is
// also the main window's caption: "except" leaves a known window out.
QString tst_RealWindow::waitForWindow(const QString &namePattern, const QString &except, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        QStringList ids = windows(namePattern);
        ids.removeAll(except);
        if (!ids.isEmpty())
            return ids.last();
        QTest::qWait(100);
    }
    return QString();
}

bool tst_RealWindow::windowGone(const QString &namePattern, const QString &except, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        QStringList ids = windows(namePattern);
        ids.removeAll(except);
        if (ids.isEmpty())
            return true;
        QTest::qWait(100);
    }
    return false;
}

void tst_RealWindow::focus(const QString &window)
{
    // There is no window manager: give the window the input focus directly.
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    QTest::qWait(150);
}

void tst_RealWindow::keys(const QStringList &keys)
{
    for (const QString &key : keys) {
        xdotool({QStringLiteral("key"), key});
        QTest::qWait(60);
    }
}

void tst_RealWindow::type(const QString &text)
{
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text});
    QTest::qWait(60);
}

void tst_RealWindow::screenshot(const QString &name, const QString &window)
{
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.start(QStringLiteral("import"), {QStringLiteral("-window"), window,
                                       QStringLiteral(SCREENSHOT_DIR "/") + name});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
}

static bool portHeld(quint16 port)
{
    QUdpSocket probe;
    return !probe.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress);
}

void tst_RealWindow::operatorSession()
{
    const quint16 eventPort = testsupport::freeUdpPort();
    // Requests the unit has answered, from the simulator's own threads.
    std::atomic<quint64> answered{0};
    UnitSimulator::Options options;
    options.log = [&answered](const QString &) { ++answered; };
    UnitSimulator unit(options);
    QVERIFY(unit.start());
    unit.setInput(1, true);
    unit.setInput(16, true);
    unit.setCounter(5, 2147483647);

    QProcess monitor;
    monitor.setProcessEnvironment(m_env);
    monitor.setProcessChannelMode(QProcess::ForwardedChannels);
    monitor.start(QStringLiteral(MONITOR_PATH), {});
    QVERIFY(monitor.waitForStarted(30000));

    // Settings dialog: the host box has the focus with its text selected, so
    // typing replaces it. Tab order: host, port, interval, time-out, OK,
    // Cancel, event port.
    const QString dialog = waitForWindow(QStringLiteral("^設定$"));
    QVERIFY2(!dialog.isEmpty(), "the settings dialog did not appear");
    focus(dialog);
    type(QStringLiteral("127.0.0.1"));
    keys({QStringLiteral("Tab")});
    type(QString::number(unit.port()));
    keys({QStringLiteral("Tab")});
    type(QStringLiteral("1"));
    keys({QStringLiteral("Tab")});
    type(QStringLiteral("2000"));
    keys({QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab")});
    type(QString::number(eventPort));
    keys({QStringLiteral("Return")});

    const QString mainWindow = waitForWindow(QStringLiteral("^VELTRAサンプル$"));
    QVERIFY2(!mainWindow.isEmpty(), "the main window did not appear");
    QVERIFY(windowGone(QStringLiteral("^設定$")));
    QTRY_VERIFY_WITH_TIMEOUT(portHeld(eventPort), 30000);
    focus(mainWindow);

    QUdpSocket sender;
    sender.writeDatagram(QByteArray("DI01 ON CNT=1"), QHostAddress::LocalHost, eventPort);
    QTest::qWait(300);
    screenshot(QStringLiteral("main-window-loaded.png"));

    // The status button has the focus when the window opens.
    const quint64 before = unit.requestCount();
    keys({QStringLiteral("space")});
    QTRY_VERIFY_WITH_TIMEOUT(unit.requestCount() >= before + 3, 30000);

    // Tab order from the status button: ON 1, OFF 1, ON 2, OFF 2, ON 3.
    keys({QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"),
          QStringLiteral("Tab"), QStringLiteral("space")});
    QTRY_VERIFY_WITH_TIMEOUT(unit.relay(3), 30000);
    QTest::qWait(300);
    screenshot(QStringLiteral("main-window.png"), mainWindow);

    // Keys pressed while a slow unit holds the window are dropped, not
    // replayed afterwards: Tab and Space here would press OFF 3.
    unit.setAnswerDelay(400);
    const quint64 slow = unit.requestCount();
    keys({QStringLiteral("space")});
    QTRY_VERIFY_WITH_TIMEOUT(unit.requestCount() > slow, 30000);
    keys({QStringLiteral("Tab"), QStringLiteral("space")});
    QTRY_VERIFY_WITH_TIMEOUT(answered >= slow + 2, 30000);
    unit.setAnswerDelay(0);
    // Space again until the window takes it: it presses whatever has the
    // focus, still ON 3.
    QVERIFY(QTest::qWaitFor([&] {
        keys({QStringLiteral("space")});
        return QTest::qWaitFor([&] { return unit.requestCount() >= slow + 4; }, 500);
    }, 5000));
    QTRY_VERIFY_WITH_TIMEOUT(answered >= slow + 4, 30000);
    QVERIFY(unit.relay(3));

    // Settings > Timer with the interval 1: the unit is read without a click.
    keys({QStringLiteral("alt+s"), QStringLiteral("t")});
    const quint64 polled = unit.requestCount();
    QTRY_VERIFY_WITH_TIMEOUT(unit.requestCount() >= polled + 6, 30000);

    // Settings > Environment: move the event receiver to a new port.
    const quint16 newEventPort = testsupport::freeUdpPort();
    keys({QStringLiteral("alt+s"), QStringLiteral("e")});
    const QString again = waitForWindow(QStringLiteral("^設定$"));
    QVERIFY2(!again.isEmpty(), "the settings dialog did not open from the menu");
    focus(again);
    for (int i = 0; i < 6; ++i)
        keys({QStringLiteral("Tab")});
    type(QString::number(newEventPort));
    keys({QStringLiteral("Return")});
    QVERIFY(windowGone(QStringLiteral("^設定$")));
    QTRY_VERIFY_WITH_TIMEOUT(portHeld(newEventPort) && !portHeld(eventPort), 30000);
    focus(mainWindow);
    sender.writeDatagram(QByteArray("event on the new port"), QHostAddress::LocalHost, newEventPort);
    // Polling came back on after the dialog.
    const quint64 restored = unit.requestCount();
    QTRY_VERIFY_WITH_TIMEOUT(unit.requestCount() >= restored + 3, 30000);
    screenshot(QStringLiteral("main-window-reconfigured.png"));

    // Help > Version information, the system-information button, then close
    // the message with Enter and the box with Esc.
    keys({QStringLiteral("alt+h"), QStringLiteral("a")});
    const QString about = waitForWindow(QStringLiteral("のﾊﾞｰｼﾞｮﾝ情報$"));
    QVERIFY2(!about.isEmpty(), "the About box did not appear");
    focus(about);
    screenshot(QStringLiteral("about-box.png"));
    keys({QStringLiteral("alt+s")});
    const QString title = xdotool({QStringLiteral("getwindowname"), about})
                              .remove(QRegularExpression(QStringLiteral("のﾊﾞｰｼﾞｮﾝ情報$")));
    const QString titlePattern = QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$');
    const QString message = waitForWindow(titlePattern, mainWindow);
    QVERIFY2(!message.isEmpty(), "the system-information message did not appear");
    focus(message);
    keys({QStringLiteral("Return")});
    QVERIFY(windowGone(titlePattern, mainWindow));
    focus(about);
    keys({QStringLiteral("Escape")});
    QVERIFY(windowGone(QStringLiteral("のﾊﾞｰｼﾞｮﾝ情報$")));

    // File > Exit ends the program with status 0.
    focus(mainWindow);
    keys({QStringLiteral("alt+f"), QStringLiteral("x")});
    // The process may end while the keys are still being sent: wait on its
    // state, not on waitForFinished(), which fails once it has ended.
    QTRY_VERIFY2_WITH_TIMEOUT(monitor.state() == QProcess::NotRunning, "File > Exit did not end the program", 10000);
    QCOMPARE(monitor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(monitor.exitCode(), 0);
}

VELTRA_GUILESS_TEST_MAIN(tst_RealWindow)
#include "tst_realwindow.moc"
