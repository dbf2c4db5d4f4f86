// The monitor as a process: it starts with or without its trace file
// (VELTRA_TRACE) and whatever its command line holds. It is only started to
// its settings dialog and never told to connect.

#include "guardedtest.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestMonitorTrace : public QObject
{
    Q_OBJECT

private slots:
    void startsWithOrWithoutItsTraceFile_data();
    void startsWithOrWithoutItsTraceFile();
    void commandLineIsIgnored();
};

void TestMonitorTrace::startsWithOrWithoutItsTraceFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("opens");
    QTest::newRow("writable") << QStringLiteral("trace.log") << true;
    QTest::newRow("no such folder") << QStringLiteral("no/such/folder/trace.log") << false;
    QTest::newRow("a folder") << QString() << false;
}

void TestMonitorTrace::startsWithOrWithoutItsTraceFile()
{
    QFETCH(QString, file);
    QFETCH(bool, opens);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = file.isEmpty() ? dir.path() : dir.filePath(file);

    QProcess monitor;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELTRA_TRACE"), path);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    monitor.setProcessEnvironment(environment);
    monitor.start(QStringLiteral(VELTRA_MONITOR_PATH), {});
    QVERIFY(monitor.waitForStarted());
    // The settings dialog waits for the operator: the program is up and stays up.
    QTest::qWait(700);
    QCOMPARE(monitor.state(), QProcess::Running);
    monitor.kill();
    monitor.waitForFinished(5000);

    const QStringList told = QString::fromLocal8Bit(monitor.readAllStandardError())
                                 .split(QLatin1Char('\n'))
                                 .filter(QStringLiteral("veltra-monitor:"));
    if (opens) {
        QCOMPARE(told, QStringList());
        QFile trace(path);
        QVERIFY(trace.open(QIODevice::ReadOnly));
        QVERIFY(trace.readAll().startsWith("TRACE START "));
    } else {
        QCOMPARE(told.size(), 1);
        QVERIFY2(told[0].contains(path), qPrintable(told[0]));
    }
}

void TestMonitorTrace::commandLineIsIgnored()
{
    // Were Qt given these, it would give up for want of the platform.
    QProcess monitor;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    monitor.setProcessEnvironment(environment);
    monitor.start(QStringLiteral(VELTRA_MONITOR_PATH),
                  {QStringLiteral("-platform"), QStringLiteral("no-such-platform"), QStringLiteral("-reverse")});
    QVERIFY(monitor.waitForStarted());
    QTest::qWait(700);
    QCOMPARE(monitor.state(), QProcess::Running);
    monitor.kill();
    monitor.waitForFinished(5000);
}

VELTRA_GUILESS_TEST_MAIN(TestMonitorTrace)
#include "tst_monitortrace.moc"
