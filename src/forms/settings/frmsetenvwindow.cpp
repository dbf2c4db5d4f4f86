#include "frmsetenvwindow.h"

#include "feedback.h"
#include "frmsetenv.h"
#include "numberederror.h"
#include "numbertext.h"
#include "twips.h"

#include <QEvent>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <limits>

using runtime::px;

namespace {

// From the first character to the end, so that typing replaces the text.
void selectWholeText(QLineEdit *box)
{
    box->selectAll();
}

} // namespace

frmSetEnvWindow::frmSetEnvWindow(frmSetEnv &form)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_form(form)
{
    setObjectName(QStringLiteral("frmSetEnv"));
    setWindowTitle(QStringLiteral("設定"));
    // The client area at its design position; fixed size, so no resizing.
    setGeometry(px(1845), px(3450), px(4260), px(2925));
    setFixedSize(px(4260), px(2925));

    // Created in tab order, so the focus chain is the designed one.
    Label1 = addLabel("Label1", QStringLiteral("リモートホスト："), 180, 180, 1140);
    Label2 = addLabel("Label2", QStringLiteral("リモートポート："), 180, 600, 1155);
    Label3 = addLabel("Label3", QStringLiteral("データ取得間隔："), 180, 1020, 1305);
    Label5 = addLabel("Label5", QStringLiteral("タイムアウト："), 180, 1440, 1005);
    txtRmtHost = addTextBox("txtRmtHost", QStringLiteral("リモートホスト"), 1500, 120, 2535);
    txtRmtPort = addTextBox("txtRmtPort", QStringLiteral("リモートポート"), 1500, 540, 2535);
    txtInterval = addTextBox("txtInterval", QStringLiteral("データ取得間隔（ｓ）"), 1500, 960, 1395,
                             Qt::AlignRight);
    txtTimeOut = addTextBox("txtTimeOut", QStringLiteral("タイムアウト（ms）"), 1500, 1380, 1395,
                            Qt::AlignRight);
    cmdOk = addButton("cmdOk", QStringLiteral("O K"), 2220, 2460);
    cmdCansel = addButton("cmdCansel", QStringLiteral("ｷｬﾝｾﾙ"), 3240, 2460);
    Label4 = addLabel("Label4", QStringLiteral("ｓ"), 3000, 1080, 105, Qt::AlignRight);
    Label6 = addLabel("Label6", QStringLiteral("ms"), 2880, 1560, 225, Qt::AlignRight);
    txtEvtRcvPort = addTextBox("txtEvtRcvPort", QStringLiteral("イベントポート"), 1500, 1800, 2535);
    Label7 = addLabel("Label7", QStringLiteral("イベントポート："), 180, 1860, 1140);

    Label1->setBuddy(txtRmtHost);
    Label2->setBuddy(txtRmtPort);
    Label3->setBuddy(txtInterval);
    Label5->setBuddy(txtTimeOut);
    Label7->setBuddy(txtEvtRcvPort);

    // The event-port box was added last to the form and follows Cancel.
    setTabOrder(txtRmtHost, txtRmtPort);
    setTabOrder(txtRmtPort, txtInterval);
    setTabOrder(txtInterval, txtTimeOut);
    setTabOrder(txtTimeOut, cmdOk);
    setTabOrder(cmdOk, cmdCansel);
    setTabOrder(cmdCansel, txtEvtRcvPort);

    cmdOk->setDefault(true);
    connect(cmdOk, &QPushButton::clicked, this, &frmSetEnvWindow::cmdOk_Click);
    connect(cmdCansel, &QPushButton::clicked, this, &frmSetEnvWindow::cmdCansel_Click);

    Form_Load();

    // The first control in tab order that can take the focus has it on opening.
    txtRmtHost->setFocus(Qt::OtherFocusReason);
}

QLabel *frmSetEnvWindow::addLabel(const char *name, const QString &caption, int left, int top,
                                  int width, Qt::Alignment alignment)
{
    auto *label = new QLabel(caption, this);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(alignment | Qt::AlignTop);
    // The labels size themselves to their captions; a right-aligned one keeps
    // its right edge where it was drawn.
    const QSize size = label->sizeHint();
    const int x = alignment & Qt::AlignRight ? px(left + width) - size.width() : px(left);
    label->setGeometry(x, px(top), size.width(), size.height());
    return label;
}

QLineEdit *frmSetEnvWindow::addTextBox(const char *name, const QString &accessibleName, int left,
                                       int top, int width, Qt::Alignment alignment)
{
    auto *box = new QLineEdit(this);
    box->setObjectName(QLatin1String(name));
    box->setAccessibleName(accessibleName);
    box->setAlignment(alignment | Qt::AlignVCenter);
    // No length limit: whatever a caller wrote or the operator pastes stays whole.
    box->setMaxLength(std::numeric_limits<int>::max());
    box->setGeometry(px(left), px(top), px(width), px(315));
    box->installEventFilter(this);
    return box;
}

QPushButton *frmSetEnvWindow::addButton(const char *name, const QString &caption, int left, int top)
{
    auto *button = new QPushButton(caption, this);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(px(left), px(top), px(915), px(315));
    return button;
}

bool frmSetEnvWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusIn) {
        if (watched == txtRmtHost)
            txtRmtHost_GotFocus();
        else if (watched == txtRmtPort)
            txtRmtPort_GotFocus();
        else if (watched == txtInterval)
            txtInterval_GotFocus();
        else if (watched == txtTimeOut)
            txtTimeOut_GotFocus();
        else if (watched == txtEvtRcvPort)
            txtEvtRcvPort_GotFocus();

        // The press that brought the focus moves the cursor and drops the
        // selection after this; select again once the press has been handled.
        auto *box = qobject_cast<QLineEdit *>(watched);
        if (box && static_cast<QFocusEvent *>(event)->reason() == Qt::MouseFocusReason) {
            QTimer::singleShot(0, box, [box] {
                if (box->hasFocus())
                    selectWholeText(box);
            });
        }
    }
    return QDialog::eventFilter(watched, event);
}

void frmSetEnvWindow::Form_Load()
{
    txtRmtHost->setText(m_form.mHostIP);
    txtRmtPort->setText(runtime::decimalText(m_form.mRemotePort));
    txtInterval->setText(runtime::decimalText(m_form.mInterval));
    txtTimeOut->setText(runtime::decimalText(m_form.mTimeOut));
    txtEvtRcvPort->setText(runtime::decimalText(m_form.mEvtRcvPort));
}

// The operator is told of a box that cannot be taken: one beep, the focus on
// that box with its whole text selected.
void frmSetEnvWindow::refuse(QLineEdit *box)
{
    runtime::beep();
    box->setFocus(Qt::OtherFocusReason);
    // A box that already had the focus gets no focus arrival.
    selectWholeText(box);
}

bool frmSetEnvWindow::CheckInput()
{
    // Tested in this order; the first failing box is the only one reported.
    // Only whether each reads as a number: a number too large for its field
    // passes here and fails in OK's conversion.
    for (QLineEdit *box : {txtRmtPort, txtInterval, txtTimeOut, txtEvtRcvPort}) {
        if (!runtime::isNumeric(box->text())) {
            refuse(box);
            return false;
        }
    }
    return true;
}

void frmSetEnvWindow::cmdOk_Click()
{
    if (!CheckInput())
        return;
    // Every value is converted before any field changes, so the fields are
    // either all the caller's or all the operator's. A conversion that fails
    // (a number beyond its field) is told as a failing test is, and the
    // dialog stays open.
    QLineEdit *converting = nullptr;
    try {
        const QString hostIP = txtRmtHost->text();
        converting = txtRmtPort;
        const qint32 remotePort = runtime::toInt32(txtRmtPort->text());
        converting = txtInterval;
        const qint16 interval = runtime::toInt16(txtInterval->text());
        converting = txtTimeOut;
        const qint32 timeOut = runtime::toInt32(txtTimeOut->text());
        converting = txtEvtRcvPort;
        const qint32 evtRcvPort = runtime::toInt32(txtEvtRcvPort->text());

        m_form.mHostIP = hostIP;
        m_form.mRemotePort = remotePort;
        m_form.mInterval = interval;
        m_form.mTimeOut = timeOut;
        m_form.mEvtRcvPort = evtRcvPort;
    } catch (const NumberedError &) {
        refuse(converting);
        return;
    }
    m_form.mFlgStatus = true;
    hide();
}

void frmSetEnvWindow::cmdCansel_Click()
{
    m_form.mFlgStatus = false;
    hide();
}

void frmSetEnvWindow::reject()
{
    cmdCansel_Click();
}

void frmSetEnvWindow::txtRmtHost_GotFocus()
{
    selectWholeText(txtRmtHost);
}

void frmSetEnvWindow::txtRmtPort_GotFocus()
{
    selectWholeText(txtRmtPort);
}

void frmSetEnvWindow::txtInterval_GotFocus()
{
    selectWholeText(txtInterval);
}

void frmSetEnvWindow::txtTimeOut_GotFocus()
{
    selectWholeText(txtTimeOut);
}

void frmSetEnvWindow::txtEvtRcvPort_GotFocus()
{
    selectWholeText(txtEvtRcvPort);
}
