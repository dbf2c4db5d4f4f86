/*
 * Writes an openssl configuration and runs openssl three times to make a short-lived CA and a
 * server certificate signed by it. Each run uses files left by the ones before, so the first
 * failure ends the work and its error text is returned. The caller provides the directory, which
 * must exist, and tests the result for being empty.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

// A test CA and a server certificate it signed, for 127.0.0.1 and
// localhost, made with openssl in the directory given: ca.pem, server.pem,
// server.key (mode 600). Empty on success, else why not.
namespace testsupport {

// Calling it again on the same directory makes new keys and certificates under the same names.
// Besides the files named above, the configuration, the CA's key and the signing request stay
// behind there.
inline QString makeTestCertificates(const QString &dir)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        return QStringLiteral("openssl is not installed");
    const QDir d(dir);
    QFile config(d.filePath(QStringLiteral("openssl.cnf")));
    if (!config.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write ") + config.fileName();
    // One file serves all three runs. [req] turns off prompting, so openssl does not wait for
    // input, and its name gives way to -subj. The [ca] and [server] sections are picked with
    // -extensions. The server's authority key identifier is taken from the CA's subject key
    // identifier, so the two lines belong together.
    config.write("[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = veltra test\n"
                 "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
                 "subjectKeyIdentifier = hash\n"
                 "[server]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                 "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:localhost\n"
                 "authorityKeyIdentifier = keyid\n");
    // Closing flushes the text to disk before openssl reads it.
    config.close();
    // Appended to the two runs that create a key. -nodes leaves the keys unencrypted, so no
    // passphrase is asked for.
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // In order: the self-signed CA with its key, the server's key with a signing request, and the
    // signing of that request by the CA. The server extensions are given in the last run, through
    // -extfile, because the request does not carry them. Both certificates last two days, so they
    // are meant to be made afresh for a test run.
    const QList<QStringList> steps{
        QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-config"), config.fileName(),
                    QStringLiteral("-extensions"), QStringLiteral("ca"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=veltra test CA"), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-keyout"), d.filePath(QStringLiteral("ca.key")), QStringLiteral("-out"),
                    d.filePath(QStringLiteral("ca.pem"))} + ec,
        QStringList{QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-config"), config.fileName(),
                    QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-keyout"),
                    d.filePath(QStringLiteral("server.key")), QStringLiteral("-out"),
                    d.filePath(QStringLiteral("server.csr"))} + ec,
        QStringList{QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    d.filePath(QStringLiteral("server.csr")), QStringLiteral("-CA"), d.filePath(QStringLiteral("ca.pem")),
                    QStringLiteral("-CAkey"), d.filePath(QStringLiteral("ca.key")), QStringLiteral("-CAcreateserial"),
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), config.fileName(),
                    QStringLiteral("-extensions"), QStringLiteral("server"), QStringLiteral("-out"),
                    d.filePath(QStringLiteral("server.pem"))},
    };
    for (const QStringList &arguments : steps) {
        QProcess process;
        process.start(openssl, arguments);
        // Covers a program that does not start, one that runs longer than 30 seconds, a crash and
        // an error code. The text names the subcommand, as in "openssl x509 failed: ...", followed
        // by what openssl wrote to its error output.
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return QStringLiteral("openssl %1 failed: %2")
                .arg(arguments.first(), QString::fromLocal8Bit(process.readAllStandardError()));
    }
    // Set explicitly so that the result does not depend on the umask or on how openssl creates the
    // file.
    QFile::setPermissions(d.filePath(QStringLiteral("server.key")), QFile::ReadOwner | QFile::WriteOwner);
    return QString();
}

} // namespace testsupport
