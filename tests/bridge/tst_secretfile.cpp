// The rules a secret file (token, keys, password) must keep, on real files of
// every kind, and where a secret comes from under a service manager.

#include "guardedtest.h"
#include "secretfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Kind { File, Fifo, Symlink, Directory, Device };

} // namespace

Q_DECLARE_METATYPE(Kind)

class tst_SecretFile : public QObject
{
    Q_OBJECT

private slots:
    void rules_data();
    void rules();
    void wholeFileForAKey();
    void credentialsDirectory();
};

void tst_SecretFile::rules_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<QString>("rule"); // in the error; empty: taken
    const QByteArray token = "s3cret-token\n";
    QTest::newRow("600") << Kind::File << 0600 << token << false << QString();
    QTest::newRow("400") << Kind::File << 0400 << token << false << QString();
    QTest::newRow("line without its end") << Kind::File << 0600 << QByteArray("  s3cret-token ") << false << QString();
    QTest::newRow("602 others may write") << Kind::File << 0602 << token << false << "group or others access (mode 602)";
    QTest::newRow("620 group may write") << Kind::File << 0620 << token << false << "group or others access (mode 620)";
    QTest::newRow("640 group may read") << Kind::File << 0640 << token << false << "group or others access (mode 640)";
    QTest::newRow("604 others may read") << Kind::File << 0604 << token << false << "group or others access (mode 604)";
    QTest::newRow("610 group may execute") << Kind::File << 0610 << token << false << "group or others access (mode 610)";
    QTest::newRow("another owner") << Kind::File << 0600 << token << true << "owned by user 65534";
    QTest::newRow("a FIFO: no blocking") << Kind::Fifo << 0600 << QByteArray() << false << "not a regular file";
    QTest::newRow("a symbolic link to a good file") << Kind::Symlink << 0600 << token << false << "symbolic link";
    QTest::newRow("a directory") << Kind::Directory << 0700 << QByteArray() << false << "not a regular file";
    QTest::newRow("a device") << Kind::Device << 0 << QByteArray() << false << "not a regular file";
    QTest::newRow("too large") << Kind::File << 0600 << QByteArray(bridge::kMaxSecretFileSize + 1, 'x') << false
                               << "longer than 8192 bytes";
    QTest::newRow("largest taken") << Kind::File << 0600 << QByteArray(bridge::kMaxSecretFileSize, 'x') << false
                                   << QString();
    QTest::newRow("empty") << Kind::File << 0600 << QByteArray() << false << "no secret on its first line";
    QTest::newRow("blank first line") << Kind::File << 0600 << QByteArray(" \nsecond") << false
                                      << "no secret on its first line";
}

void tst_SecretFile::rules()
{
    QFETCH(Kind, kind);
    QFETCH(int, mode);
    QFETCH(QByteArray, content);
    QFETCH(bool, otherOwner);
    QFETCH(QString, rule);
    if (otherOwner && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("secret"));
    const QByteArray name = QFile::encodeName(path);
    switch (kind) {
    case Kind::File:
    case Kind::Symlink: {
        const QString target = kind == Kind::File ? path : dir.filePath(QStringLiteral("target"));
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(mode)), 0);
        // Root in a user namespace may have no other user to give it to.
        if (otherOwner && ::chown(name.constData(), 65534, 65534) != 0)
            QSKIP("no other user to give the file to here");
        if (kind == Kind::Symlink)
            QCOMPARE(::symlink(QFile::encodeName(target).constData(), name.constData()), 0);
        break;
    }
    case Kind::Fifo:
        // Opened for reading without a writer, it would block for good.
        QCOMPARE(::mkfifo(name.constData(), mode_t(mode)), 0);
        break;
    case Kind::Directory:
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("secret")));
        break;
    case Kind::Device:
        path = QStringLiteral("/dev/null");
        break;
    }
    const bridge::Secret secret = bridge::readSecretFile(path);
    if (rule.isEmpty()) {
        QVERIFY2(secret.error.isEmpty(), qPrintable(secret.error));
        QVERIFY(!secret.value.isEmpty());
        QVERIFY(!secret.value.contains('\n'));
        QCOMPARE(secret.value, content.trimmed());
        return;
    }
    QVERIFY(secret.value.isEmpty());
    QVERIFY2(secret.error.contains(rule), qPrintable(secret.error));
    QVERIFY2(secret.error.contains(path), qPrintable(secret.error));
    QVERIFY(!secret.error.contains(QLatin1Char('\n')));
    if (!content.isEmpty() && kind != Kind::Symlink)
        QVERIFY(!secret.error.contains(QString::fromUtf8(content.trimmed().left(12))));
}

void tst_SecretFile::wholeFileForAKey()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("key.pem"));
    const QByteArray key = "-----BEGIN PRIVATE KEY-----\nMIGH\nAgEA\n-----END PRIVATE KEY-----\n";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(key);
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const bridge::Secret secret = bridge::readSecretFile(path, bridge::SecretForm::Whole);
    QVERIFY2(secret.error.isEmpty(), qPrintable(secret.error));
    QCOMPARE(secret.value, key);
}

void tst_SecretFile::credentialsDirectory()
{
    QTemporaryDir dir;
    QFile token(dir.filePath(QStringLiteral("token")));
    QVERIFY(token.open(QIODevice::WriteOnly));
    token.close();
    const QByteArray saved = qgetenv("CREDENTIALS_DIRECTORY");
    qunsetenv("CREDENTIALS_DIRECTORY");
    QCOMPARE(bridge::secretPath(QString(), bridge::kTokenCredential), QString());
    QCOMPARE(bridge::secretPath(QStringLiteral("/etc/given"), bridge::kTokenCredential), QStringLiteral("/etc/given"));
    qputenv("CREDENTIALS_DIRECTORY", QFile::encodeName(dir.path()));
    // The option wins; without it the credential of that name, when there.
    QCOMPARE(bridge::secretPath(QStringLiteral("/etc/given"), bridge::kTokenCredential), QStringLiteral("/etc/given"));
    QCOMPARE(bridge::secretPath(QString(), bridge::kTokenCredential), token.fileName());
    QCOMPARE(bridge::secretPath(QString(), bridge::kMqttPasswordCredential), QString());
    if (saved.isNull())
        qunsetenv("CREDENTIALS_DIRECTORY");
    else
        qputenv("CREDENTIALS_DIRECTORY", saved);
}

VELTRA_GUILESS_TEST_MAIN(tst_SecretFile)
#include "tst_secretfile.moc"
