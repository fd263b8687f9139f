// Who may speak on a server: an impostor of a module station in each admission mode and identity
// policy (answered as described in open mode; refused or replacing in known and bound mode),
// identities the device database does not know, stations from addresses they are not allowed,
// and the limits per source. A refusal gets no answer, closes the link, is reported once with the
// source, the identity and the reason, and changes nothing for the station it claimed to be.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <vector>

#include <qvelsocketctrl/admission_settings.h>
#include <qvelsocketctrl/db/QVELCDBControl.h>
#include "tests/server/server_rig.h"

namespace {

using qvtest::GuidOf;
using qvtest::MakeRecord;
using servertest::ServerRig;
using settings::AdmissionMode;
using settings::IdentityInUse;
using namespace std::chrono_literals;

const GUID kTapeDeck = GuidOf("a1111111-b222-c333-d444-e55555555555");
const GUID kCamera = GuidOf("0c0c0c0c-0000-4000-8000-000000000001");
const GUID kStranger = GuidOf("0d0d0d0d-0000-4000-8000-000000000002");

// The refusals the hub reported (from its worker or window thread).
class Refusals {
 public:
  explicit Refusals(CQVELSocketCtrlWnd& hub) {
    hub.SetRefusalListener([this](const HubRefusal& refusal) {
      std::lock_guard lock(mutex_);
      seen_.push_back(refusal);
    });
  }
  std::vector<HubRefusal> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool WaitFor(std::size_t count) {
    return qvtest::PumpUntil([&] { return Seen().size() >= count; }, 10s);
  }

 private:
  std::mutex mutex_;
  std::vector<HubRefusal> seen_;
};

void StoreAdmission(AdmissionMode mode, IdentityInUse inUse) {
  ASSERT_EQ(settings::WriteAdmissionSettings(
                {static_cast<std::int32_t>(mode), static_cast<std::int32_t>(inUse)}),
            ERROR_SUCCESS);
}

// The camera as a device of the database, allowed from source alone.
void AddCameraFrom(ServerRig& rig, const std::string& source) {
  qvtest::AddDevice(rig.Node(), kCamera, "Camera 1");
  CQVELCDBControl db;
  ASSERT_EQ(db.OpenQVELManageDB(rig.Node()), 1);
  ASSERT_TRUE(db.AllowDeviceSources("Camera 1", {source}).ok());
}

// A link the hub closed: the peer reads its end, and no byte before it (no answer).
bool ClosedWithoutAnswer(qvtest::RawPeer& peer) {
  bool readable = false;
  qvtest::PumpUntil(
      [&] {
        pollfd p{peer.fd(), POLLIN, 0};
        readable = poll(&p, 1, 0) == 1;
        return readable;
      },
      10s);
  if (!readable) return false;
  char byte = 0;
  return recv(peer.fd(), &byte, 1, 0) <= 0;
}

struct ImpostorCase {
  const char* name;
  AdmissionMode mode;
  IdentityInUse inUse;
  bool bindToTheRealStation;  // the module's sources: the real station's address alone
  bool impostorAnswered;
  bool realStationStays;
  std::optional<HubRefusalReason> refusal;
  int testNumber;
};

class Impostors : public testing::TestWithParam<ImpostorCase> {};

// The real tape deck registers first from its own address; another host then registers with the
// tape deck's fixed identity.
TEST_P(Impostors, AreAnsweredRefusedOrReplaceTheRealStationAsTheSettingsSay) {
  const ImpostorCase c = GetParam();
  ServerRig rig(c.testNumber);
  StoreAdmission(c.mode, c.inUse);
  if (c.bindToTheRealStation) {
    ASSERT_EQ(settings::WriteModuleSources(settings::kTapeDeckStation, rig.StationIp(1)),
              ERROR_SUCCESS);
  }
  Refusals refusals(rig.Hub());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto real = rig.Connect(1);
  ASSERT_TRUE(real);
  ASSERT_TRUE(rig.Register(*real, kTapeDeck));
  SOCKET impostorSock = INVALID_SOCKET;
  auto impostor = rig.Connect(2, &impostorSock);
  ASSERT_TRUE(impostor);
  ASSERT_TRUE(impostor->SendRecord(MakeRecord(1, kTapeDeck)));

  if (c.impostorAnswered) {
    const auto answer = rig.Receive(*impostor);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->nCmd, 2);
  } else {
    EXPECT_TRUE(ClosedWithoutAnswer(*impostor));
  }
  if (c.refusal) {
    ASSERT_TRUE(refusals.WaitFor(1));
    const HubRefusal refusal = refusals.Seen().front();
    EXPECT_EQ(refusal.reason, *c.refusal);
    EXPECT_TRUE(refusal.claimed);
    EXPECT_EQ(refusal.identity, kTapeDeck);
    EXPECT_EQ(net::AddressText(refusal.source).rfind(rig.StationIp(2) + ":", 0), 0u)
        << net::AddressText(refusal.source);
  }
  if (!c.realStationStays) {
    EXPECT_TRUE(ClosedWithoutAnswer(*real));
  }
  qvtest::PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(refusals.Seen().size(), c.refusal ? 1u : 0u);
  EXPECT_EQ(rig.Peer().Links().Count(),
            (c.realStationStays ? 1 : 0) + (c.impostorAnswered ? 1 : 0));

  // A tape-deck command goes to the link that holds the identity first: the real station while it
  // stays (as described, even with an impostor linked), the newcomer once it replaced it.
  tagQVELCTaskCmdInfo command = MakeRecord(7, kTapeDeck);
  ASSERT_EQ(rig.Hub().SendSocketVTRCommand(command), 1);
  qvtest::RawPeer& receiver = c.realStationStays ? *real : *impostor;
  const auto received = rig.Receive(receiver);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->nCmd, 7);
  const HubStatistics statistics = rig.Hub().GetStatistics();
  EXPECT_EQ(statistics.admissionMode, static_cast<int>(c.mode));
  EXPECT_EQ(statistics.closedByReplacement, c.realStationStays ? 0u : 1u);
  if (c.refusal) {
    EXPECT_EQ(statistics.refusals[static_cast<std::size_t>(*c.refusal)], 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Server, Impostors,
    testing::Values(ImpostorCase{"OpenAllowAsDescribed", AdmissionMode::kOpen,
                                 IdentityInUse::kAllow, false, true, true, std::nullopt, 160},
                    ImpostorCase{"KnownAllow", AdmissionMode::kKnown, IdentityInUse::kAllow, false,
                                 true, true, std::nullopt, 161},
                    ImpostorCase{"KnownRefuse", AdmissionMode::kKnown, IdentityInUse::kRefuse,
                                 false, false, true, HubRefusalReason::kIdentityInUse, 162},
                    ImpostorCase{"KnownReplace", AdmissionMode::kKnown, IdentityInUse::kReplace,
                                 false, true, false, std::nullopt, 163},
                    ImpostorCase{"BoundAllow", AdmissionMode::kBound, IdentityInUse::kAllow, true,
                                 false, true, HubRefusalReason::kSourceNotAllowed, 164},
                    ImpostorCase{"BoundReplace", AdmissionMode::kBound, IdentityInUse::kReplace,
                                 true, false, true, HubRefusalReason::kSourceNotAllowed, 165},
                    ImpostorCase{"OpenRefuse", AdmissionMode::kOpen, IdentityInUse::kRefuse, false,
                                 false, true, HubRefusalReason::kIdentityInUse, 166}),
    [](const auto& info) { return std::string(info.param.name); });

struct IdentityCase {
  const char* name;
  AdmissionMode mode;
  GUID identity;
  bool sourceAllowed;  // the camera's sources hold station 1's address
  std::optional<HubRefusalReason> refusal;
  int testNumber;
};

class Identities : public testing::TestWithParam<IdentityCase> {};

TEST_P(Identities, AreAnsweredOnlyWhenTheModeLetsThemIn) {
  const IdentityCase c = GetParam();
  ServerRig rig(c.testNumber);
  StoreAdmission(c.mode, IdentityInUse::kAllow);
  // The camera's sources hold station 1's address, or another one.
  ASSERT_NO_FATAL_FAILURE(
      AddCameraFrom(rig, c.sourceAllowed ? rig.StationIp(1) : rig.StationIp(9)));
  Refusals refusals(rig.Hub());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto station = rig.Connect(1);
  ASSERT_TRUE(station);
  ASSERT_TRUE(station->SendRecord(MakeRecord(1, c.identity)));
  if (!c.refusal) {
    const auto answer = rig.Receive(*station);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->nCmd, 2);
    return;
  }
  EXPECT_TRUE(ClosedWithoutAnswer(*station));
  ASSERT_TRUE(refusals.WaitFor(1));
  EXPECT_EQ(refusals.Seen().front().reason, *c.refusal);
  EXPECT_EQ(rig.Peer().Links().Count(), 0);
  // The identity it claimed is not marked either way: the camera never linked.
  CQVELCDBControl db;
  ASSERT_EQ(db.OpenQVELManageDB(rig.Node()), 1);
  std::vector<SQVELCDeviceInfo> devices;
  ASSERT_TRUE(db.ListDevices(&devices).ok());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].nIfEnable, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Server, Identities,
    testing::Values(
        IdentityCase{"OpenStranger", AdmissionMode::kOpen, kStranger, false, std::nullopt, 170},
        IdentityCase{"KnownStranger", AdmissionMode::kKnown, kStranger, false,
                     HubRefusalReason::kUnknownIdentity, 171},
        IdentityCase{"KnownDevice", AdmissionMode::kKnown, kCamera, false, std::nullopt, 172},
        IdentityCase{"BoundDeviceFromItsSource", AdmissionMode::kBound, kCamera, true, std::nullopt,
                     173},
        IdentityCase{"BoundDeviceFromElsewhere", AdmissionMode::kBound, kCamera, false,
                     HubRefusalReason::kSourceNotAllowed, 174},
        IdentityCase{"BoundModuleWithoutSources", AdmissionMode::kBound, kTapeDeck, false,
                     HubRefusalReason::kSourceNotAllowed, 175}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused impostor of a database device leaves the real station's link, mark and line alone.
TEST(Admission, ARefusalChangesNothingForTheStationItClaimedToBe) {
  ServerRig rig(176);
  StoreAdmission(AdmissionMode::kBound, IdentityInUse::kAllow);
  ASSERT_NO_FATAL_FAILURE(AddCameraFrom(rig, rig.StationIp(1)));
  Refusals refusals(rig.Hub());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto real = rig.Connect(1);
  ASSERT_TRUE(real);
  ASSERT_TRUE(rig.Register(*real, kCamera));
  const std::size_t lines = rig.infoLines.size();
  auto impostor = rig.Connect(2);
  ASSERT_TRUE(impostor);
  ASSERT_TRUE(impostor->SendRecord(MakeRecord(1, kCamera)));
  EXPECT_TRUE(ClosedWithoutAnswer(*impostor));
  ASSERT_TRUE(refusals.WaitFor(1));
  qvtest::PumpUntil([] { return false; }, 500ms);
  EXPECT_EQ(rig.infoLines.size(), lines);  // no line of its own: the refused event tells of it
  CQVELCDBControl db;
  ASSERT_EQ(db.OpenQVELManageDB(rig.Node()), 1);
  std::vector<SQVELCDeviceInfo> devices;
  ASSERT_TRUE(db.ListDevices(&devices).ok());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].nIfEnable, 1);
  EXPECT_EQ(rig.Peer().Links().Count(), 1);
  ASSERT_TRUE(real->SendRecord(MakeRecord(9, kCamera)));
  EXPECT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, 1));
}

// An impostor that leaves before the worker comes to its registration was never admitted: the
// identity it claimed keeps its mark (the real station's link holds it).
TEST(Admission, AnImpostorGoneBeforeItsRegistrationIsHandledLeavesTheMarkAlone) {
  ServerRig rig(177);
  StoreAdmission(AdmissionMode::kBound, IdentityInUse::kAllow);
  ASSERT_NO_FATAL_FAILURE(AddCameraFrom(rig, rig.StationIp(1)));
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto real = rig.Connect(1);
  auto impostor = rig.Connect(2);
  ASSERT_TRUE(real && impostor);
  ASSERT_TRUE(rig.Register(*real, kCamera));
  // The worker pauses after the real station's registration: the impostor's waits meanwhile,
  // and its link is gone by the time it is handled.
  ASSERT_TRUE(impostor->SendRecord(MakeRecord(1, kCamera)));
  impostor->Reset();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().Links().Count() == 1; }, 5s));
  ASSERT_TRUE(
      qvtest::PumpUntil([&] { return rig.Hub().GetStatistics().registrationsRefused == 1; }, 10s));
  qvtest::PumpUntil([] { return false; }, 300ms);
  CQVELCDBControl db;
  ASSERT_EQ(db.OpenQVELManageDB(rig.Node()), 1);
  std::vector<SQVELCDeviceInfo> devices;
  ASSERT_TRUE(db.ListDevices(&devices).ok());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].nIfEnable, 1);
}

struct LimitCase {
  const char* name;
  settings::LimitSettings limits;
  int links;  // connections opened from one address at once
  int kept;   // of them, those that stay
  HubRefusalReason reason;
  int testNumber;
};

class Limits : public testing::TestWithParam<LimitCase> {};

TEST_P(Limits, CloseTheNewcomersPastTheLimitAndReportThem) {
  const LimitCase c = GetParam();
  ServerRig rig(c.testNumber);
  ASSERT_EQ(settings::WriteLimitSettings(c.limits), ERROR_SUCCESS);
  Refusals refusals(rig.Hub());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  std::vector<qvtest::RawPeer> peers(static_cast<std::size_t>(c.links));
  for (qvtest::RawPeer& peer : peers)
    ASSERT_TRUE(peer.Connect(rig.StationIp(1), rig.ServerIp()));
  const std::size_t refused = static_cast<std::size_t>(c.links - c.kept);
  ASSERT_TRUE(refusals.WaitFor(refused));
  qvtest::PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(refusals.Seen().size(), refused);
  for (const HubRefusal& refusal : refusals.Seen()) {
    EXPECT_EQ(refusal.reason, c.reason);
    EXPECT_FALSE(refusal.claimed);
  }
  EXPECT_EQ(rig.Peer().Links().Count(), c.kept);
  // The newest are the ones closed; another source is not held to this one's tally.
  for (std::size_t i = static_cast<std::size_t>(c.kept); i < peers.size(); ++i)
    EXPECT_TRUE(ClosedWithoutAnswer(peers[i]));
  auto other = rig.Connect(2);
  ASSERT_TRUE(other);
  EXPECT_TRUE(rig.Register(*other, kStranger));
}

INSTANTIATE_TEST_SUITE_P(
    Server, Limits,
    testing::Values(
        LimitCase{"LinksPerSource", {2, 0, 0}, 4, 2, HubRefusalReason::kTooManyLinks, 177},
        LimitCase{"NewLinksPerSecond", {0, 3, 0}, 5, 3, HubRefusalReason::kTooManyNewLinks, 178}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Admission, ALinkThatStaysUnregisteredTooLongIsClosedAndARegisteredOneStays) {
  ServerRig rig(179);
  ASSERT_EQ(settings::WriteLimitSettings({0, 0, 1}), ERROR_SUCCESS);
  Refusals refusals(rig.Hub());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto silent = rig.Connect(1);
  auto registered = rig.Connect(2);
  ASSERT_TRUE(silent && registered);
  ASSERT_TRUE(rig.Register(*registered, kStranger));
  EXPECT_TRUE(ClosedWithoutAnswer(*silent));
  ASSERT_TRUE(refusals.WaitFor(1));
  EXPECT_EQ(refusals.Seen().front().reason, HubRefusalReason::kRegistrationTimeout);
  qvtest::PumpUntil([] { return false; }, 1500ms);
  EXPECT_EQ(rig.Peer().Links().Count(), 1);
  EXPECT_EQ(refusals.Seen().size(), 1u);
  ASSERT_TRUE(registered->SendRecord(MakeRecord(9, kStranger)));
  EXPECT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, 1));
}

// Where only known stations may speak, a link's commands reach the owner once its registration
// was admitted: a link that sends a command first is refused, and in open mode it is handed over
// as described. A station that sends its registration and a command at once loses nothing.
struct SpeakFirstCase {
  const char* name;
  AdmissionMode mode;
  bool handedOver;
  int testNumber;
};

class CommandsBeforeRegistration : public testing::TestWithParam<SpeakFirstCase> {};

TEST_P(CommandsBeforeRegistration, ReachTheOwnerOnlyWhereAnyoneMaySpeak) {
  const SpeakFirstCase c = GetParam();
  ServerRig rig(c.testNumber);
  StoreAdmission(c.mode, IdentityInUse::kAllow);
  ASSERT_NO_FATAL_FAILURE(AddCameraFrom(rig, rig.StationIp(2)));
  Refusals refusals(rig.Hub());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto stranger = rig.Connect(1);
  auto camera = rig.Connect(2);
  ASSERT_TRUE(stranger && camera);
  ASSERT_TRUE(stranger->SendRecord(MakeRecord(9, kCamera)));
  // The camera's registration and its first command leave together.
  ASSERT_TRUE(camera->SendRecord(MakeRecord(1, kCamera)));
  ASSERT_TRUE(camera->SendRecord(MakeRecord(7, kCamera)));
  const std::size_t expected = c.handedOver ? 2 : 1;
  EXPECT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, expected));
  qvtest::PumpUntil([] { return false; }, 300ms);
  std::vector<int> commands;
  for (const tagQVELCTaskCmdInfo& record : rig.OwnerRecords())
    commands.push_back(record.nCmd);
  const std::vector<int> sent = c.handedOver ? std::vector<int>{9, 7} : std::vector<int>{7};
  EXPECT_EQ(commands, sent);
  if (c.handedOver) {
    EXPECT_TRUE(refusals.Seen().empty());
    EXPECT_EQ(rig.Peer().Links().Count(), 2);
  } else {
    EXPECT_TRUE(ClosedWithoutAnswer(*stranger));
    ASSERT_TRUE(refusals.WaitFor(1));
    EXPECT_EQ(refusals.Seen().front().reason, HubRefusalReason::kNotRegistered);
    EXPECT_FALSE(refusals.Seen().front().claimed);
    EXPECT_EQ(rig.Peer().Links().Count(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandsBeforeRegistration,
                         testing::Values(SpeakFirstCase{"Open", AdmissionMode::kOpen, true, 190},
                                         SpeakFirstCase{"Known", AdmissionMode::kKnown, false, 191},
                                         SpeakFirstCase{"Bound", AdmissionMode::kBound, false,
                                                        192}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
