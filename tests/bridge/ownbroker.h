#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

// A mosquitto of the test's own on a free loopback port, for what the shared
// fixture cannot do: be restarted (its retained messages kept on disk across
// the restart) and hold users and an ACL of the test's choosing.
namespace testsupport {

class OwnBroker
{
public:
    static bool available()
    {
        return QFile::exists(QStringLiteral(VELTRA_MOSQUITTO_PATH))
            && QFile::exists(QStringLiteral(VELTRA_MOSQUITTO_PASSWD_PATH));
    }

    // users: name and password of each; acl: the ACL file's text, empty for none.
    OwnBroker(const QList<QPair<QByteArray, QByteArray>> &users, const QByteArray &acl)
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
        probe.close();
        const QString dir = m_dir.path();
        for (const auto &[user, password] : users) {
            QProcess add;
            QStringList arguments{QStringLiteral("-b"), dir + QStringLiteral("/passwd"), QString::fromUtf8(user),
                                  QString::fromUtf8(password)};
            if (!QFile::exists(dir + QStringLiteral("/passwd")))
                arguments.prepend(QStringLiteral("-c"));
            add.start(QStringLiteral(VELTRA_MOSQUITTO_PASSWD_PATH), arguments);
            add.waitForFinished(10000);
        }
        QByteArray config = "per_listener_settings false\n"
                            "persistence true\n"
                            "persistence_location " + QFile::encodeName(dir) + "/\n"
                            "user " + QByteArray(::getpwuid(::getuid())->pw_name) + "\n"
                            "log_dest file " + QFile::encodeName(dir) + "/mosquitto.log\n"
                            "log_type all\n"
                            "listener " + QByteArray::number(m_port) + " 127.0.0.1\n";
        if (users.isEmpty()) {
            config += "allow_anonymous true\n";
        } else {
            config += "allow_anonymous false\npassword_file " + QFile::encodeName(dir) + "/passwd\n";
        }
        if (!acl.isEmpty()) {
            QFile aclFile(dir + QStringLiteral("/acl"));
            aclFile.open(QIODevice::WriteOnly);
            aclFile.write(acl);
            config += "acl_file " + QFile::encodeName(aclFile.fileName()) + "\n";
        }
        QFile configFile(dir + QStringLiteral("/mosquitto.conf"));
        configFile.open(QIODevice::WriteOnly);
        configFile.write(config);
    }
    ~OwnBroker() { stop(); }

    quint16 port() const { return m_port; }
    QString log() const
    {
        QFile file(m_dir.filePath(QStringLiteral("mosquitto.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Starts it and waits until it listens.
    bool start()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(VELTRA_MOSQUITTO_PATH),
                        {QStringLiteral("-c"), m_dir.filePath(QStringLiteral("mosquitto.conf"))});
        if (!m_process.waitForStarted(5000))
            return false;
        return QTest::qWaitFor([&] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            return socket.waitForConnected(100);
        }, 5000);
    }
    // Ends it as a service manager would (SIGTERM): its store is written.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        m_process.waitForFinished(5000);
    }

private:
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    QProcess m_process;
};

} // namespace testsupport
