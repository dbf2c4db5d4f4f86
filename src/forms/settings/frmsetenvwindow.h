#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class frmSetEnv;

// The window of the settings dialog. It exists from a modal show until its
// instance unloads it; Load copies the instance's fields into the boxes and
// an accepted OK copies the converted boxes back.
class frmSetEnvWindow : public QDialog
{
    Q_OBJECT
public:
    explicit frmSetEnvWindow(frmSetEnv &form);

    // Esc and a close request from the window system both end here.
    void reject() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void cmdOk_Click();
    void cmdCansel_Click();

private:
    void Form_Load();
    void txtRmtHost_GotFocus();
    void txtRmtPort_GotFocus();
    void txtInterval_GotFocus();
    void txtTimeOut_GotFocus();
    void txtEvtRcvPort_GotFocus();
    bool CheckInput();
    void refuse(QLineEdit *box);

    QLabel *addLabel(const char *name, const QString &caption, int left, int top, int width,
                     Qt::Alignment alignment = Qt::AlignLeft);
    QLineEdit *addTextBox(const char *name, const QString &accessibleName, int left, int top,
                          int width, Qt::Alignment alignment = Qt::AlignLeft);
    QPushButton *addButton(const char *name, const QString &caption, int left, int top);

    frmSetEnv &m_form;

    // In tab order; the labels never take the focus.
    QLabel *Label1;
    QLabel *Label2;
    QLabel *Label3;
    QLabel *Label5;
    QLineEdit *txtRmtHost;
    QLineEdit *txtRmtPort;
    QLineEdit *txtInterval;
    QLineEdit *txtTimeOut;
    QPushButton *cmdOk;
    QPushButton *cmdCansel;
    QLabel *Label4;
    QLabel *Label6;
    QLineEdit *txtEvtRcvPort;
    QLabel *Label7;
};
