#pragma once

#include "launcher.h"
#include "registry.h"

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class LineControl;

// The About box: application title, version, legal notice and home page, and
// a button that starts the system's information viewer found in the registry.
// It reads no setting and touches neither the unit nor the polling timer.
class frmAbout : public QDialog
{
    Q_OBJECT
public:
    // Builds the window and runs its Load. Registry, launcher and file search
    // are the platform's in the program and fakes in tests.
    frmAbout(about::Registry &registry, about::Launcher &launcher,
             about::FileSearch fileSearch, QWidget *parent = nullptr);

    // Opens a new box modally with no owner, with the platform's registry,
    // launcher and file search, and returns once it has been closed.
    static void ShowModal();

    // Reads value SubKeyRef of key KeyName below KeyRoot into KeyVal: text as
    // text, a 32-bit number as its decimal text; a value of another type
    // leaves KeyVal as it was. False, with KeyVal empty, when the key cannot
    // be opened or the value not read (a value over 1024 bytes included). The
    // key is closed in every case.
    bool GetKeyValue(const about::HKey &KeyRoot, const QString &KeyName,
                     const QString &SubKeyRef, QString &KeyVal);

    // Starts the system-information viewer, or says that it is not available.
    // No error leaves it.
    void StartSysInfo();

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdSysInfo_Click();

    about::Registry &m_registry;
    about::Launcher &m_launcher;
    about::FileSearch m_fileSearch;

    QLabel *picIcon;
    QLabel *lblTitle;
    QLabel *lblVersion;
    QLabel *lblDescription;
    LineControl *Line1[2];
    QLabel *lblDisclaimer;
    QPushButton *cmdOK;
    QPushButton *cmdSysInfo;
};
