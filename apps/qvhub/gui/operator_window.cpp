// The qvhub gui operator window and its owner window.
#include "apps/qvhub/gui/operator_window.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <QFont>
#include <algorithm>

#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/platform/guid.h>
#include "apps/qvhub/common/stored_settings.h"
#include "uilib/qt/dialog_units.h"

namespace {

// The task command the "Send test command" button sends: not one of the protocol's own codes, so
// the receiver's owner window gets it as a task command.
constexpr std::int32_t kTestCommand = 100;

// A server is either listening or not, so for role 1 each value other than LINKSTATUS_ALL,
// LINKSTATUS_MAIN included, reads "not listening". The words must stay within Latin-1, because
// SetLinkStatus converts them with fromLatin1.
const char* StatusText(int role, int linkStatus) {
  if (role == 1) return linkStatus == LINKSTATUS_ALL ? "listening" : "not listening";
  switch (linkStatus) {
    case LINKSTATUS_BACK:
      return "backup server only";
    case LINKSTATUS_MAIN:
      return "main server only";
    case LINKSTATUS_ALL:
      return "main and backup servers";
    default:
      return "no server linked";
  }
}

// The size is passed along, so a zero byte inside the text does not cut it short.
QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A station as the operator reads it: its name beside its GUID, either when unknown.
std::string StationNamed(const std::string& name, const GUID& guid) {
  if (guid == GUID{}) return name.empty() ? "(not registered)" : name;
  return name.empty() ? GuidToString(guid) : fmt::format("{} ({})", name, GuidToString(guid));
}

// Pairs the two lists by index and accepts different lengths: names A and B with the single GUID 1
// give "A (1), B".
std::string PairedStations(const CStringArray& names, const CStringArray& guids) {
  std::string joined;
  for (std::size_t i = 0; i < std::max(names.size(), guids.size()); ++i) {
    const std::string name = i < names.size() ? names[i] : "";
    const std::string guid = i < guids.size() ? guids[i] : "";
    std::string one = name.empty() ? guid : guid.empty() ? name : name + " (" + guid + ")";
    joined += (joined.empty() ? "" : ", ") + one;
  }
  return joined.empty() ? "(none)" : joined;
}

// The switch has no default, so a compiler can warn when a new kind lacks its words; the return
// after it covers a value outside the enumerators.
const char* LinkEventWords(LinkInfoKind kind) {
  switch (kind) {
    case LinkInfoKind::kRegistered:
      return "registered";
    case LinkInfoKind::kNotRegistered:
      return "registration not completed";
    case LinkInfoKind::kDisconnected:
      return "disconnected";
    case LinkInfoKind::kProbeFailed:
      return "dead (the probe could not reach it)";
    case LinkInfoKind::kSendFailed:
      return "dropped (a send to it failed)";
  }
  return "disconnected";
}

// The port is the same constant for listening, main and backup addresses; an empty address gives
// "(none)" instead of a lone ":port".
std::string WithPort(const std::string& address) {
  return address.empty() ? "(none)" : fmt::format("{}:{}", address, kStationPort);
}

}  // namespace

// Builds the window before there is a hub, which is why the button handlers and the methods behind
// them test hub_ first. The station chooser is made for the server role only, so code that uses it
// must check the role or the pointer. Widgets and layouts end up owned by this window through Qt's
// parent links.
OperatorWindow::OperatorWindow(int role, int set, HostOutput& output)
    : role_(role), set_(set), output_(output) {
  setObjectName(QStringLiteral("operator-window"));
  setFont(qt_views::HubFont());
  // No address has been read yet, so the title starts as "Server (none)" or, for set 2, "Client of
  // set 2 (not stored)"; SetAddresses replaces it later.
  setWindowTitle(QStringLiteral("qvhub: ") + StationText());
  auto* layout = new QVBoxLayout(this);

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("link-status"));
  layout->addWidget(status_);

  layout->addWidget(new QLabel(QStringLiteral("Notifications"), this));
  notifications_ = new QListWidget(this);
  notifications_->setObjectName(QStringLiteral("notifications"));
  notifications_->setMinimumSize(700, 240);
  layout->addWidget(notifications_);

  auto* buttons = new QHBoxLayout();
  const auto add_button = [&](const char* name, const QString& text, auto slot) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, slot);
    buttons->addWidget(button);
    return button;
  };
  if (role == 1) {
    add_button("show-server-info", QStringLiteral("Server information"), [this] {
      if (hub_ != nullptr) hub_->ShowServerInfoDlg();
    });
    add_button("settings", QStringLiteral("Local address…"), [this] { OpenSettings(); });
    add_button("probe", QStringLiteral("Probe stations"), [this] { Probe(); });
  } else {
    add_button("settings", QStringLiteral("Client parameters…"), [this] { OpenSettings(); });
  }
  add_button("restart", QStringLiteral("Restart links"), [this] { RestartLinks(); });
  layout->addLayout(buttons);

  auto* test = new QHBoxLayout();
  if (role == 1) {
    station_choice_ = new QComboBox(this);
    station_choice_->setObjectName(QStringLiteral("stations"));
    station_choice_->setMinimumContentsLength(30);
    station_choice_->setPlaceholderText(QStringLiteral("no station linked"));
    test->addWidget(new QLabel(QStringLiteral("Station"), this));
    test->addWidget(station_choice_, 1);
  }
  auto* send = new QPushButton(role == 1 ? QStringLiteral("Send test command")
                                         : QStringLiteral("Send test command to the server"),
                               this);
  send->setObjectName(QStringLiteral("send-test"));
  send->setAutoDefault(false);
  connect(send, &QPushButton::clicked, this, [this] { SendTestCommand(); });
  test->addWidget(send);
  layout->addLayout(test);
  SetStations({});
  // SetStations returns early for a client, so this call is what first fills the status label
  // there. Both calls need the widgets made above.
  SetLinkStatus(LINKSTATUS_NONE);
}

// Meant for one hub per window, as each call with a hub starts another timer. The callbacks placed
// in the hub's dialog capture this window and are not taken out by a null call, so the window must
// outlive the hub.
void OperatorWindow::Attach(CQVELSocketCtrlWnd* hub) {
  hub_ = hub;
  if (hub == nullptr) return;
  // A link that comes or goes by itself (a close, the server's orders) shows within a moment.
  auto* statusTimer = new QTimer(this);
  // The timer keeps running after Attach(nullptr), so the pointer is tested at each tick.
  connect(statusTimer, &QTimer::timeout, this, [this] {
    if (hub_ != nullptr) SetLinkStatus(hub_->GetLinkStatus());
  });
  statusTimer->start(500);
  CServerInfoDlg& dialog = hub->ServerInfoDlg();
  dialog.onLinkInfoAdded = [this](const std::string& line) { output_.LinkInfo(line); };
  dialog.onLinkEvent = [this](const std::string& line, const LinkInfoSubject& subject) {
    output_.LinkInfo(line, &subject);
    NoteLinkEvent(subject);
  };
  // The lines are only for output; the chooser needs the link records themselves, for their GUIDs
  // and sockets, and takes a copy of them.
  dialog.onDeviceListRefreshed = [this, &dialog](const std::vector<std::string>& lines) {
    output_.Devices(lines);
    SetStations(dialog.LinkCopy());
  };
}

void OperatorWindow::AddNotification(const QString& text) {
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
  // Worked out before the new row is added, since that changes count(). With 10 rows, a current
  // row of 9 or none at all (-1) follows the new text, while row 4 leaves the list where the
  // operator is reading.
  const bool at_end = notifications_->currentRow() < 0 ||
                      notifications_->currentRow() == notifications_->count() - 1;
  notifications_->addItem(stamp + QStringLiteral("  ") + text);
  if (at_end) notifications_->scrollToBottom();
}

void OperatorWindow::SetLinkStatus(int linkStatus) {
  // Kept so that SetStations and SetAddresses can rebuild the line when only the count or the
  // addresses have changed.
  linkStatus_ = linkStatus;
  // The arg calls apply to the literal alone, before the +, so a "%1" inside a stored client name
  // is left as it is.
  QString text = StationText() + QStringLiteral(" \u00b7 Link status: %1 (%2)")
                                     .arg(linkStatus)
                                     .arg(QString::fromLatin1(StatusText(role_, linkStatus)));
  if (role_ == 1) {
    text += QStringLiteral(" \u00b7 %1 station%2 linked")
                .arg(stations_.size())
                .arg(stations_.size() == 1 ? "" : "s");
  } else {
    text += FromUtf8(fmt::format(" \u00b7 main {}, backup {}", WithPort(addresses_.server),
                                 WithPort(addresses_.backupServer)));
  }
  status_->setText(text);
}

void OperatorWindow::SetAddresses(const StationAddresses& addresses) {
  // Stored first, because both the title and the status line are built from addresses_.
  addresses_ = addresses;
  setWindowTitle(QStringLiteral("qvhub: ") + StationText());
  SetLinkStatus(linkStatus_);
}

void OperatorWindow::ReadAddresses() {
  // Starts from an empty record, so no field keeps a value from an earlier read.
  StationAddresses addresses;
  if (role_ == 1) {
    StoredListeningAddress(&addresses.listen);
  } else {
    const StoredClientSet stored = ReadStoredClientSet(set_);
    addresses.server = stored.values.serverIp;
    addresses.backupServer = stored.values.backServerIp;
    addresses.client = stored.values.clientIp;
    addresses.name = stored.values.clientName;
  }
  SetAddresses(addresses);
}

QString OperatorWindow::StationText() const {
  if (role_ == 1) return FromUtf8("Server " + WithPort(addresses_.listen));
  // Only a set with neither name nor address counts as not stored; with one of them present, the
  // other is simply shown empty.
  if (addresses_.name.empty() && addresses_.client.empty()) {
    return QStringLiteral("Client of set %1 (not stored)").arg(set_);
  }
  return FromUtf8(
      fmt::format("Client {} at {} (set {})", addresses_.name, addresses_.client, set_));
}

// Takes the GUID from the first link entry that is not a station's, which for a client is its own
// side of a server link. Without a hub or such an entry the result is GUID{}, and callers must
// expect that.
GUID OperatorWindow::OwnIdentity() const {
  if (hub_ == nullptr) return GUID{};
  for (const HubLinkEntry& entry : hub_->GetLinkMonitor()) {
    if (entry.kind != HubLinkKind::kStation) return entry.link.guidDevice;
  }
  return GUID{};
}

std::string OperatorWindow::NameOf(const GUID& station) const {
  // Without this test an unknown GUID would match the first link that has not registered and still
  // carries GUID{}.
  if (station == GUID{}) return {};
  for (const tagSocketLinkInfo& link : stations_) {
    if (link.guidDevice == station) return link.strDeviceName;
  }
  // Commands from the server carry the client's own GUID, which need not be among stations_, so
  // the stored name serves instead.
  if (role_ == 0 && station == OwnIdentity()) return addresses_.name;
  return {};
}

// Called for each message of the owner window, so those it does not know return without a line.
// The parameters are read as pointers to the sender's records and are turned into text here;
// nothing of them is kept.
void OperatorWindow::NoteHubMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  std::string text;
  switch (msg) {
    case WM_QVEL_INIT_ANSWER:
      text = "registered: the server answered the station's init";
      break;
    case WM_QVEL_CLIENT_COMMAND:
    case WM_QVEL_SERVER_COMMAND: {
      const auto* record = reinterpret_cast<const tagQVELCTaskCmdInfo*>(wParam);
      if (record == nullptr) {
        text = "a command without its record";
        break;
      }
      text = fmt::format("{} {}: command {}, task {}",
                         msg == WM_QVEL_CLIENT_COMMAND ? "from the server for" : "from station",
                         StationNamed(NameOf(record->guidDevice), record->guidDevice), record->nCmd,
                         GuidToString(record->guidTask));
      break;
    }
    case WM_QVEL_DEAD_STATIONS: {
      // A zero parameter stands for an empty list, so two zeros read "the probe removed (none)".
      // The names come in lParam and the GUIDs in wParam.
      const CStringArray empty;
      const auto* names = lParam != 0 ? reinterpret_cast<const CStringArray*>(lParam) : &empty;
      const auto* guids = wParam != 0 ? reinterpret_cast<const CStringArray*>(wParam) : &empty;
      text = "the probe removed " + PairedStations(*names, *guids);
      break;
    }
    default:
      return;
  }
  AddNotification(FromUtf8(text));
}

void OperatorWindow::NoteLinkEvent(const LinkInfoSubject& subject) {
  const tagSocketLinkInfo& link = subject.link;
  // sin_port is in network byte order: the bytes 0x1F 0x90 must come out as 8080 on either kind of
  // machine.
  AddNotification(
      FromUtf8(fmt::format("{}: {} from {}:{}, socket {}", LinkEventWords(subject.kind),
                           StationNamed(link.strDeviceName, link.guidDevice), FormatIPAddress(link),
                           ntohs(link.addr.sin_port), static_cast<int>(link.sock))));
}

void OperatorWindow::SetStations(const std::vector<tagSocketLinkInfo>& links) {
  stations_ = links;
  if (station_choice_ == nullptr) return;
  const QString chosen = station_choice_->currentText();
  station_choice_->clear();
  for (const tagSocketLinkInfo& link : stations_) {
    // A registered station that the device database does not name goes by its GUID.
    const std::string name = !link.strDeviceName.empty() ? link.strDeviceName
                             : link.guidDevice == GUID{} ? "(not registered)"
                                                         : GuidToString(link.guidDevice);
    station_choice_->addItem(FromUtf8(
        fmt::format("{} {}(Socket:{})", name, FormatIPAddress(link), static_cast<int>(link.sock))));
  }
  // The station chosen before stays chosen while it is linked; else the first one.
  const int again = station_choice_->findText(chosen);
  station_choice_->setCurrentIndex(again >= 0 ? again : (stations_.empty() ? -1 : 0));
  SetLinkStatus(linkStatus_);
}

void OperatorWindow::StartLinks() {
  if (hub_ == nullptr) return;
  ReadAddresses();
  status_->setText(role_ == 1 ? QStringLiteral("Opening the listening socket…")
                              : QStringLiteral("Connecting to the servers…"));
  // InitLocalSocket runs on this thread and holds up the event loop, so a queued update would not
  // be painted until it had returned.
  status_->repaint();
  const int linkStatus = hub_->InitLocalSocket(role_, set_);
  output_.Status(linkStatus);
  SetLinkStatus(linkStatus);
  if (linkStatus == LINKSTATUS_NONE) {
    AddNotification(role_ == 1 ? QStringLiteral("not listening: check the address with "
                                                "\"Local address…\" (qvhub config server)")
                               : QStringLiteral("no server linked: check the set with \"Client "
                                                "parameters…\" (qvhub config client)"));
  }
}

// Releases the old links before StartLinks opens new ones. StartLinks also reads the stored
// addresses again, so the title follows settings changed in the meantime.
void OperatorWindow::RestartLinks() {
  if (hub_ == nullptr) return;
  hub_->ReleaseLocalSocket(0);
  AddNotification(QStringLiteral("links released"));
  StartLinks();
}

void OperatorWindow::OpenSettings() {
  if (hub_ == nullptr) return;
  if (role_ == 1) {
    hub_->SetLocalIPAddress();  // restarts the server itself after OK
    // The dialog call gives no status here, so the line is redrawn with the last known one and the
    // timer from Attach brings it up to date.
    ReadAddresses();
    AddNotification(QStringLiteral("local address dialog closed"));
    return;
  }
  const int linkStatus = hub_->SetClientParamByHand(set_);
  // Read before SetLinkStatus, so that the new status is shown beside the addresses just stored.
  ReadAddresses();
  output_.Status(linkStatus);
  SetLinkStatus(linkStatus);
  AddNotification(QStringLiteral("client parameter dialog closed"));
}

// The count comes from the last device list, not from the probe. Removed stations are named by
// NoteHubMessage when the hub reports them.
void OperatorWindow::Probe() {
  if (hub_ == nullptr) return;
  AddNotification(QStringLiteral("probing %1 station(s)…").arg(stations_.size()));
  // Paints the "probing" line now, because the probe call below keeps the event loop from doing
  // so.
  notifications_->repaint();
  hub_->SendTestLiveMessage();
  AddNotification(QStringLiteral("probe done"));
}

void OperatorWindow::SendTestCommand() {
  if (hub_ == nullptr) return;
  tagQVELCTaskCmdInfo record;
  record.nCmd = kTestCommand;
  // A new GUID for each send lets the operator match this notification with the one a receiving
  // operator window shows for the same task.
  record.guidTask = qv::NewGuid();
  std::string target = "the server";
  // A record that names no station is dropped by the server: a client names itself.
  if (role_ == 0) record.guidDevice = OwnIdentity();
  if (role_ == 1) {
    const int chosen = station_choice_->currentIndex();
    // The index is -1 when nothing is chosen; the upper bound guards the access to stations_
    // below.
    if (chosen < 0 || chosen >= static_cast<int>(stations_.size())) {
      AddNotification(QStringLiteral("test command: no station to send it to"));
      return;
    }
    const tagSocketLinkInfo& link = stations_[static_cast<std::size_t>(chosen)];
    record.guidDevice = link.guidDevice;
    target = "station " + StationNamed(link.strDeviceName, link.guidDevice) + " at " +
             FormatIPAddress(link);
  }
  const int sent = hub_->SendSocketCommand(record);
  AddNotification(FromUtf8(fmt::format("test command {} (task {}) to {}: {}", kTestCommand,
                                       GuidToString(record.guidTask), target,
                                       sent != 0 ? "sent" : "not sent")));
}

// Adds the notification first, then leaves the handling and the result to the base class, so
// noting a message does not change its answer.
LRESULT GuiOwnerWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  window_.NoteHubMessage(msg, wParam, lParam);
  return HostOwnerWindow::WindowProc(msg, wParam, lParam);
}
