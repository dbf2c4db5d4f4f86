#pragma once

#include <QByteArray>
#include <QString>

// Secrets (the API's bearer token, the HTTP TLS key, the broker password,
// the broker client key) come from files and are never logged; comparing one
// takes the same time wherever it differs.
namespace bridge {

struct Secret {
    QByteArray value;
    QString error; // the one rule that failed; names the file, never its content
};

enum class SecretForm {
    Line, // the first line without its line end and surrounding blanks (a token, a password)
    Whole, // the file as it is (a PEM key)
};

// The largest secret file taken: a line, or a PEM key of a few KiB.
constexpr qint64 kMaxSecretFileSize = 8192;

// Reads a secret from a file that only the running user can reach: a regular
// file (not a symbolic link, FIFO, device or directory: checked before it is
// opened, and again on what was opened, which never blocks and never follows
// a link), owned by the running user or root, with no permission bits for
// group or others, not empty and at most kMaxSecretFileSize bytes.
Secret readSecretFile(const QString &path, SecretForm form = SecretForm::Line);

// Where a secret comes from: the file its option names, or else, under a
// service manager that hands credentials over ($CREDENTIALS_DIRECTORY), the
// credential of that name when it is there; empty when neither.
QString secretPath(const QString &optionFile, const QString &credential);

// The credentials' names.
inline const QString kTokenCredential = QStringLiteral("token");
inline const QString kHttpKeyCredential = QStringLiteral("http-key");
inline const QString kMqttPasswordCredential = QStringLiteral("mqtt-password");
inline const QString kMqttTlsKeyCredential = QStringLiteral("mqtt-tls-key");

// Compares the SHA-256 digests of both byte for byte without an early end, so
// that neither the position of the first difference nor the length shows in
// the time taken.
bool sameSecret(const QByteArray &given, const QByteArray &expected);

} // namespace bridge
