#pragma once

#include <QDialog>
#include <QString>
#include <QtGlobal>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

class frmSetEnvWindow;

// The settings dialog. One instance serves the whole run; its window exists
// only from a modal show until the caller unloads it, while the public fields
// belong to the instance and keep their values in between.
//
// Calling protocol: write the five value fields, Show(), read mFlgStatus and,
// when it is true, the fields, then Unload() in either case.
class frmSetEnv
{
public:
    frmSetEnv();
    ~frmSetEnv();
    frmSetEnv(const frmSetEnv &) = delete;
    frmSetEnv &operator=(const frmSetEnv &) = delete;

    QString mHostIP;
    qint32 mRemotePort = 0;
    qint16 mInterval = 0;
    qint32 mTimeOut = 0;
    bool mFlgStatus = false; // true after OK, false after Cancel; callers never write it
    qint32 mEvtRcvPort = 0;

    // Creates the window if needed (running its Load), shows it modally with no
    // owner and returns once it has hidden itself through OK or Cancel.
    void Show();
    // Destroys the window and its controls; the fields remain.
    void Unload();

    // The window while it exists, else nullptr (tests find the controls here).
    QDialog *window() const;

    // The instance the program uses.
    static frmSetEnv &instance();

private:
    friend class frmSetEnvWindow;
    std::unique_ptr<frmSetEnvWindow> m_window;
};
