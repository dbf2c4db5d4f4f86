#include "frmmain.h"

#include "buildinfo.h"
#include "busypointer.h"
#include "frmabout.h"
#include "frmsetenv.h"
#include "formtimer.h"
#include "globals.h"
#include "inputgate.h"
#include "modal.h"
#include "numbertext.h"
#include "programend.h"
#include "runtimeerrors.h"
#include "textwrap.h"
#include "twips.h"
#include "unittext.h"
#include "variantconversion.h"
#include "winsock.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <limits>

using namespace basVELTRA_sample01;
using VELTRALib::DispatchId;
using VELTRALib::VELTRA;

namespace {

// The ON test: the answer read as a 32-bit integer is exactly 1.
QString onOffText(const QVariant &answer)
{
    return unittext::onOff(runtime::toLong(answer));
}

// A request block for one group: the pressed channel switched, every other
// one left as it is.
template<typename Block>
Block requestBlock(qint16 index, qint32 request)
{
    Block block;
    block.fill(-1);
    if (index >= 0 && size_t(index) < block.size())
        block[size_t(index)] = request;
    return block;
}

} // namespace

// The steps of a handler that goes on after a failure: every failure is
// caught, and the first one of the run is the one the status line keeps.
class frmMain::FirstErrorSteps
{
public:
    explicit FirstErrorSteps(frmMain &window) : m_window(window) {}

    bool run(const std::function<void()> &action)
    {
        try {
            action();
            return true;
        } catch (const NumberedError &error) {
            if (!m_failed)
                m_window.showError(error);
            m_failed = true;
            return false;
        }
    }
    bool failed() const { return m_failed; }

private:
    frmMain &m_window;
    bool m_failed = false;
};

frmMain::frmMain(std::unique_ptr<VELTRALib::VELTRA> veltra, frmSetEnv &settings, QWidget *parent)
    : QMainWindow(parent), VELTRA1(std::move(veltra)), m_settings(settings)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(buildinfo::applicationTitle());
    // Fixed single border: the system menu and the close button, nothing else.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);

    createMenus();
    createControls();

    // The client area is 588 x 450 pixels below the menu bar, at its design
    // position on the screen (left 2370, top 2475 twips); the menu bar sits
    // above it. The window does not resize.
    const int menuHeight = menuBar()->sizeHint().height();
    const QSize size(centralWidget()->width(), menuHeight + centralWidget()->height() + sbrMain->height());
    setGeometry(runtime::px(2370), runtime::px(2475) - menuHeight, size.width(), size.height());
    setFixedSize(size);
}

frmMain::~frmMain() = default;

template<typename Call>
auto frmMain::unit(VELTRALib::DispatchId member, Call call)
{
    if (!VELTRA1->mayWait(member))
        return m_unit.run([this, &call] { return call(*VELTRA1); }, false);
    return m_unit.run([veltra = VELTRA1, call = std::move(call)] { return call(*veltra); });
}

void frmMain::Load()
{
    if (m_loaded)
        return;
    m_loaded = true;
    guarded([this] { Form_Load(); });
}

void frmMain::Show()
{
    Load();
    runtime::showModal(this);
}

void frmMain::guarded(const std::function<void()> &handler)
{
    ++m_handlerDepth;
    try {
        handler();
    } catch (const runtime::CallAbandoned &) {
        // The program is ending: nothing more is shown.
    } catch (const NumberedError &error) {
        showError(error);
    } catch (const std::exception &error) {
        showError(runtime::internalError(QString::fromLocal8Bit(error.what())));
    } catch (...) {
        showError(runtime::internalError(QString()));
    }
    // A close request that came during the handler takes effect now.
    if (--m_handlerDepth == 0 && m_closeRequested) {
        m_closeRequested = false;
        QTimer::singleShot(0, this, [this] { close(); });
    }
}

void frmMain::closeEvent(QCloseEvent *event)
{
    if (!callPending()) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    if (m_closeRequested)
        return;
    m_closeRequested = true;
    // A unit that does not answer does not keep the program from ending.
    QTimer::singleShot(kCloseGraceMs, this, [this] {
        if (callPending())
            m_unit.abandon();
    });
}

void frmMain::setStatusLine(const QString &text)
{
    sbrMainPanel1->setText(text);
}

void frmMain::showError(const NumberedError &error)
{
    setStatusLine(unittext::errorLine(error.number(), unittext::inLine(error.description())));
}

// --- Load and event receiver ---------------------------------------------

void frmMain::Form_Load()
{
    // Panel 1 needs no width set here: it is laid out stretched over the
    // whole status bar, which is as wide as the window.
    for (QLabel *label : lblDiVal)
        label->clear();
    for (QLabel *label : lblDiCnt)
        setCounterText(label, QString());
    for (QLabel *label : lblDoVal)
        label->clear();
    for (QLabel *label : lblDo2Val)
        label->clear();

    // A step that fails is reported and the window goes on with the next one:
    // the window must open and work without a unit or an event port.
    FirstErrorSteps steps(*this);
    const auto step = [&](const std::function<void()> &action) { return steps.run(action); };
    step([this] { unit(DispatchId::HostIP, [host = gHostIP](VELTRA &v) { v.HostIP(host); }); });
    step([this] { unit(DispatchId::RemotePort, [port = gRemotePort](VELTRA &v) { v.RemotePort(port); }); });
    step([this] { unit(DispatchId::TimeOut, [ms = gTimeOut](VELTRA &v) { v.TimeOut(ms); }); });
    step([this] { openEventReceiver(gEvtRcvPort); });

    cmdGet->setFocus();
}

void frmMain::openEventReceiver(qint32 port)
{
    Winsock1->Protocol(runtime::Winsock::kProtocolUdp);
    Winsock1->Bind(port);
    Winsock1->RemoteHost(QStringLiteral("INADDR_ANY"));
}

void frmMain::Winsock1_DataArrival(qint32 bytesTotal)
{
    Q_UNUSED(bytesTotal);
    QString data;
    Winsock1->GetData(data);
    // Only the latest datagram is shown.
    runtime::setPlainText(Text1, unittext::inBox(data));
}

void frmMain::mnuFileEnd_Click()
{
    // A call still waiting for the unit is left to itself.
    m_unit.abandon();
    runtime::endProgram(0);
}

// --- Status refresh -------------------------------------------------------

QString frmMain::readConnectionLine()
{
    const QString info1 = runtime::toText(unit(DispatchId::InfoText1, [](VELTRA &v) { return v.InfoText1(); }));
    const QString info2 = runtime::toText(unit(DispatchId::InfoText2, [](VELTRA &v) { return v.InfoText2(); }));
    const QString info3 = runtime::toText(unit(DispatchId::InfoText3, [](VELTRA &v) { return v.InfoText3(); }));
    return unittext::connectionLine(unittext::inLine(info1), unittext::inLine(info2), unittext::inLine(info3));
}

void frmMain::cmdGet_Click()
{
    // Disabling the focused button hands the keyboard focus on to the first
    // output button; give it back, so that a second Space refreshes again
    // instead of switching relay 1.
    if (callPending())
        return;
    const runtime::InputGate::Hold hold;
    const bool hadFocus = cmdGet->hasFocus();
    cmdGet->setEnabled(false);
    {
        const runtime::BusyPointer busy;
        RefreshStatus();
    }
    cmdGet->setEnabled(true);
    if (hadFocus)
        cmdGet->setFocus(Qt::OtherFocusReason);
}

void frmMain::RefreshStatus()
{
    const runtime::BusyPointer busy;
    guarded([this] {
        unit(DispatchId::GetStatus, [](VELTRA &v) { v.GetStatus(); });
        setStatusLine(readConnectionLine());

        // Each indicator is written as soon as its own answer is read, so a
        // failure leaves the channels not yet reached as they were.
        for (int i = 0; i < VELTRALib::kInputChannels; ++i)
            lblDiVal[i]->setText(
                onOffText(unit(DispatchId::GetDi, [n = i + 1](VELTRA &v) { return v.GetDi(n); })));
        for (int i = 0; i < VELTRALib::kInputChannels; ++i)
            setCounterText(lblDiCnt[i], runtime::decimalText(
                runtime::toLong(unit(DispatchId::GetDiCnt, [n = i + 1](VELTRA &v) { return v.GetDiCnt(n); }))));
        for (int i = 0; i < VELTRALib::kRelayChannels; ++i)
            lblDoVal[i]->setText(
                onOffText(unit(DispatchId::GetDo, [n = i + 1](VELTRA &v) { return v.GetDo(n); })));
        for (int i = 0; i < VELTRALib::kTrChannels; ++i)
            lblDo2Val[i]->setText(
                onOffText(unit(DispatchId::GetDo2, [n = i + 1](VELTRA &v) { return v.GetDo2(n); })));
    });
}

// --- Output commands ------------------------------------------------------

void frmMain::cmdDoOn_Click(qint16 Index)
{
    outputCommand(OutputGroup::Relays, Index, 1);
}

void frmMain::cmdDoOff_Click(qint16 Index)
{
    outputCommand(OutputGroup::Relays, Index, 0);
}

void frmMain::cmdDo2On_Click(qint16 Index)
{
    outputCommand(OutputGroup::TrOutputs, Index, 1);
}

void frmMain::cmdDo2Off_Click(qint16 Index)
{
    outputCommand(OutputGroup::TrOutputs, Index, 0);
}

void frmMain::outputCommand(OutputGroup group, qint16 index, qint32 request)
{
    if (callPending())
        return;
    const runtime::InputGate::Hold hold;
    const runtime::BusyPointer busy;
    guarded([&] {
        const bool relays = group == OutputGroup::Relays;
        if (relays)
            unit(DispatchId::SetDo, [block = requestBlock<VELTRALib::RelayRequests>(index, request)](VELTRA &v) {
                v.SetDo(block);
            });
        else
            unit(DispatchId::SetDo2, [block = requestBlock<VELTRALib::TrRequests>(index, request)](VELTRA &v) {
                v.SetDo2(block);
            });

        // The labels show what the unit reports, not what was asked for.
        const QList<QLabel *> &labels = relays ? lblDoVal : lblDo2Val;
        for (qsizetype i = 0; i < labels.size(); ++i) {
            const qint32 channel = qint32(i + 1);
            const DispatchId get = relays ? DispatchId::GetDo : DispatchId::GetDo2;
            labels[i]->setText(onOffText(unit(get, [relays, channel](VELTRA &v) {
                return relays ? v.GetDo(channel) : v.GetDo2(channel);
            })));
        }
    });
}

// --- Polling --------------------------------------------------------------

void frmMain::switchPollingOff()
{
    mnuSetupTimer->setChecked(false);
    tmrDateGet->setEnabled(false);
}

void frmMain::switchPollingOn()
{
    mnuSetupTimer->setChecked(true);
    try {
        // The interval is formed in 16-bit arithmetic, which holds only for
        // -32 to 32 seconds; a negative one the timer refuses (380).
        const qint32 product = qint32(gInterval) * 1000;
        if (product < std::numeric_limits<qint16>::min() || product > std::numeric_limits<qint16>::max())
            throw runtime::overflowError();
        tmrDateGet->setInterval(product);
        tmrDateGet->setEnabled(true);
    } catch (...) {
        // The mark must stay the true record of whether polling runs.
        switchPollingOff();
        throw;
    }
}

void frmMain::mnuSetupTimer_Click()
{
    if (callPending())
        return;
    mnuSetupTimer->setChecked(!mnuSetupTimer->isChecked());
    if (mnuSetupTimer->isChecked())
        switchPollingOn();
    else
        tmrDateGet->setEnabled(false);
}

void frmMain::tmrDateGet_Timer()
{
    // A tick that comes due while a call is pending is skipped: the next
    // one reads the unit again.
    if (callPending())
        return;
    const runtime::InputGate::Hold hold;
    RefreshStatus();
}

// --- Environment reconfiguration ------------------------------------------

void frmMain::mnuSetupEnv_Click()
{
    if (callPending())
        return;
    const bool wasPolling = mnuSetupTimer->isChecked();
    switchPollingOff();

    // A failing step is reported and the remaining ones still run, so the
    // confirmed values are taken over as far as they go; the first failure
    // keeps the connection line off the status line.
    FirstErrorSteps steps(*this);
    const auto step = [&](const std::function<void()> &action) { return steps.run(action); };
    const auto restorePolling = [&] {
        if (wasPolling)
            step([this] { switchPollingOn(); });
    };

    m_settings.mHostIP = gHostIP;
    m_settings.mRemotePort = gRemotePort;
    m_settings.mInterval = gInterval;
    const auto readTimeOut = [this] {
        m_settings.mTimeOut = runtime::toLong(unit(DispatchId::TimeOut, [](VELTRA &v) { return v.TimeOut(); }));
    };
    if (!step(readTimeOut)) {
        restorePolling();
        return;
    }
    m_settings.mEvtRcvPort = gEvtRcvPort;

    m_settings.Show();

    if (m_settings.mFlgStatus) {
        // From here the handler talks to the unit: what is clicked meanwhile
        // is not replayed afterwards.
        const runtime::InputGate::Hold hold;
        gHostIP = m_settings.mHostIP;
        gRemotePort = m_settings.mRemotePort;
        gInterval = m_settings.mInterval;
        step([this] { unit(DispatchId::TimeOut, [ms = m_settings.mTimeOut](VELTRA &v) { v.TimeOut(ms); }); });
        gEvtRcvPort = m_settings.mEvtRcvPort;

        step([this] {
            Winsock1->Close();
            openEventReceiver(gEvtRcvPort);
        });

        step([this] { unit(DispatchId::HostIP, [host = gHostIP](VELTRA &v) { v.HostIP(host); }); });
        step([this] { unit(DispatchId::RemotePort, [port = gRemotePort](VELTRA &v) { v.RemotePort(port); }); });
        bool connected;
        {
            const runtime::BusyPointer busy;
            connected = step([this] { unit(DispatchId::Connect, [](VELTRA &v) { v.Connect(); }); });
        }
        if (connected) {
            QString line;
            if (step([&] { line = readConnectionLine(); }) && !steps.failed())
                setStatusLine(line);
        }
    }

    m_settings.Unload();
    restorePolling();
}

void frmMain::mnuHelpAbout_Click()
{
    if (callPending())
        return;
    frmAbout::ShowModal();
}
