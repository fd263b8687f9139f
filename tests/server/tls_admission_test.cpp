// Who may speak over TLS, on a server that listens for TLS alone: the certificate must name the
// station that registers (known and bound mode); a certificate that is expired or of another CA,
// plain bytes on the TLS port and a handshake that never finishes are refused with their reason;
// TLS on the plain port gets no TLS answer; and a thousand handshakes at once all complete.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <qvelsocketctrl/admission_settings.h>
#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/db/QVELCDBControl.h>
#include "platform/socket.h"
#include "tests/server/server_rig.h"

namespace {

using qvtest::GuidOf;
using qvtest::MakeRecord;
using servertest::RefusalLog;
using servertest::ServerRig;
using namespace std::chrono_literals;

constexpr const char* kCameraText = "0c0c0c0c-0000-4000-8000-000000000001";
constexpr const char* kDeckText = "0c0c0c0c-0000-4000-8000-000000000002";

// The hub closed the link: its end is read (a TLS alert or a close_notify may come first).
bool ClosedByTheHub(qvtest::RawPeer& peer) {
  return qvtest::PumpUntil([&] { return peer.WaitClosed(50ms); }, 10s);
}

struct CertificateCase {
  const char* name;
  certs::Holder holder;  // what the station's certificate names
  settings::AdmissionMode mode;
  bool answered;
  int testNumber;
};

class CertificateIdentities : public testing::TestWithParam<CertificateCase> {};

// The camera (a device of the database) registers, with the certificate the case gives it.
TEST_P(CertificateIdentities, MustNameTheRegisteringStationInKnownAndBoundMode) {
  const CertificateCase c = GetParam();
  ServerRig rig(c.testNumber, qvtest::Wire::kTls);
  ASSERT_EQ(settings::WriteAdmissionSettings({static_cast<std::int32_t>(c.mode), 0}),
            ERROR_SUCCESS);
  qvtest::AddDevice(rig.Node(), GuidOf(kCameraText), "Camera 1");
  qvtest::AddDevice(rig.Node(), GuidOf(kDeckText), "Deck 1");
  {
    CQVELCDBControl db;
    ASSERT_EQ(db.OpenQVELManageDB(rig.Node()), 1);
    ASSERT_TRUE(db.AllowDeviceSources("Camera 1", {rig.StationIp(1)}).ok());
  }
  RefusalLog refusals(rig.Hub());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  SSL_CTX* context =
      rig.Tls()->StationContextWith(rig.Tls()->Issue(c.holder, certs::ValidForDays(30)));
  auto station = rig.Connect(1, nullptr, context);
  ASSERT_TRUE(station);
  ASSERT_TRUE(station->SendRecord(MakeRecord(1, GuidOf(kCameraText))));
  if (c.answered) {
    const auto answer = rig.Receive(*station);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->nCmd, 2);
  } else {
    EXPECT_TRUE(ClosedByTheHub(*station));
    ASSERT_TRUE(refusals.WaitFor(1));
    EXPECT_EQ(refusals.Seen().front().reason, HubRefusalReason::kCertificateMismatch);
    EXPECT_NE(refusals.Seen().front().detail.find("certificate names"), std::string::npos);
  }
  station.reset();
  SSL_CTX_free(context);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, CertificateIdentities,
    testing::Values(
        CertificateCase{
            "ItsGuid", {"Camera 1", kCameraText, {}}, settings::AdmissionMode::kKnown, true, 200},
        CertificateCase{
            "ItsName", {"Camera 1", {}, {}}, settings::AdmissionMode::kBound, true, 201},
        CertificateCase{"AnotherStationsGuid",
                        {"Camera 1", kDeckText, {}},
                        settings::AdmissionMode::kKnown,
                        false,
                        202},
        CertificateCase{
            "AnotherStationsName", {"Deck 1", {}, {}}, settings::AdmissionMode::kBound, false, 203},
        CertificateCase{"AnyCertificateInOpenMode",
                        {"Deck 1", {}, {}},
                        settings::AdmissionMode::kOpen,
                        true,
                        204}),
    [](const auto& info) { return std::string(info.param.name); });

struct HandshakeCase {
  const char* name;
  enum { kExpired, kOtherCa, kPlainBytes, kSilent } what;
  HubRefusalReason reason;
  int testNumber;
};

class RefusedHandshakes : public testing::TestWithParam<HandshakeCase> {};

TEST_P(RefusedHandshakes, CloseTheLinkAndAreReportedWithTheirReason) {
  const HandshakeCase c = GetParam();
  ServerRig rig(c.testNumber, qvtest::Wire::kTls);
  rig.Tls()->StoreServer(false, /*handshakeTimeoutMs=*/400);
  RefusalLog refusals(rig.Hub());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  qvtest::RawPeer station;
  ASSERT_TRUE(station.Connect(rig.StationIp(1), rig.ServerIp(), qvtest::kTlsPort));
  SSL_CTX* context = nullptr;
  if (c.what == HandshakeCase::kExpired) {
    context = rig.Tls()->StationContextWith(
        rig.Tls()->Issue({"Station", {}, {}}, certs::Validity{-172800, -86400}));
  } else if (c.what == HandshakeCase::kOtherCa) {
    std::string error;
    const auto otherCa = certs::MakeCa("another network", certs::ValidForDays(30), &error);
    ASSERT_TRUE(otherCa) << error;
    const auto stranger =
        certs::Issue(*otherCa, {"Station", {}, {}}, certs::ValidForDays(30), &error);
    ASSERT_TRUE(stranger) << error;
    context = rig.Tls()->StationContextWith(*stranger);
  }
  std::thread peer;
  if (context != nullptr) {
    // In TLS 1.3 the station's side may finish before the server checks its certificate.
    peer = std::thread([&] { station.StartTls(context, false, 5s); });
  } else if (c.what == HandshakeCase::kPlainBytes) {
    ASSERT_TRUE(station.SendRecord(MakeRecord(1, GuidOf(kCameraText))));
  }
  ASSERT_TRUE(refusals.WaitFor(1));
  if (peer.joinable()) peer.join();
  const HubRefusal refusal = refusals.Seen().front();
  EXPECT_EQ(refusal.reason, c.reason) << refusal.detail;
  EXPECT_FALSE(refusal.claimed);
  EXPECT_TRUE(ClosedByTheHub(station));
  EXPECT_EQ(rig.Peer().Links().Count(), 0);
  // Another station is served as ever.
  auto other = rig.Connect(2);
  ASSERT_TRUE(other);
  ASSERT_TRUE(rig.Register(*other, GuidOf(kDeckText)));
  if (context != nullptr) SSL_CTX_free(context);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, RefusedHandshakes,
    testing::Values(HandshakeCase{"AnExpiredCertificate", HandshakeCase::kExpired,
                                  HubRefusalReason::kHandshakeFailed, 205},
                    HandshakeCase{"ACertificateOfAnotherCa", HandshakeCase::kOtherCa,
                                  HubRefusalReason::kHandshakeFailed, 206},
                    HandshakeCase{"PlainBytesOnTheTlsPort", HandshakeCase::kPlainBytes,
                                  HubRefusalReason::kHandshakeFailed, 207},
                    HandshakeCase{"AHandshakeThatNeverFinishes", HandshakeCase::kSilent,
                                  HubRefusalReason::kHandshakeTimeout, 208}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TlsPorts, TlsOnThePlainPortGetsNoTlsAnswerAndThePlainPortKeepsWorking) {
  ServerRig rig(209, qvtest::Wire::kTls);
  rig.Tls()->StoreServer(/*plainToo=*/true);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  qvtest::RawPeer tlsOnPlain;
  ASSERT_TRUE(tlsOnPlain.Connect(rig.StationIp(1), rig.ServerIp(), 5000));
  std::atomic<int> outcome{-1};
  std::thread handshake(
      [&] { outcome = tlsOnPlain.StartTls(rig.Tls()->StationContext(), false, 1500ms); });
  qvtest::PumpUntil([&] { return outcome.load() >= 0; }, 5s);
  handshake.join();
  EXPECT_EQ(outcome.load(), 0);
  qvtest::RawPeer plain;
  ASSERT_TRUE(plain.Connect(rig.StationIp(2), rig.ServerIp(), 5000));
  ASSERT_TRUE(plain.SendRecord(MakeRecord(1, GuidOf(kDeckText))));
  const auto answer = rig.Receive(plain);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->nCmd, 2);
}

TEST(TlsPorts, BytesThatAreNoRecordOnAnEstablishedLinkCloseIt) {
  ServerRig rig(211, qvtest::Wire::kTls);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto station = rig.Connect(1);
  ASSERT_TRUE(station);
  ASSERT_TRUE(rig.Register(*station, GuidOf(kDeckText)));
  // Plain bytes behind TLS's back: the hub's next record does not decrypt.
  const auto image = EncodeMessage(MakeRecord(5, GuidOf(kDeckText)));
  ASSERT_EQ(::send(station->fd(), image.data(), image.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(image.size()));
  EXPECT_TRUE(ClosedByTheHub(*station));
  EXPECT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().Links().Count() == 0; }, 5s));
  EXPECT_TRUE(rig.OwnerRecords().empty());
}

// TLS's goodbye is the end of the stream, as a plain peer's FIN is: the link ends though the
// socket stays open, and bytes behind the goodbye are never read (nor looked at again and again).
TEST(TlsPorts, AStationsCloseNotifyEndsItsLinkThoughItsSocketStaysOpen) {
  ServerRig rig(213, qvtest::Wire::kTls);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto station = rig.Connect(1);
  ASSERT_TRUE(station);
  ASSERT_TRUE(rig.Register(*station, GuidOf(kDeckText)));
  station->SendCloseNotify();
  const char trailing[] = "after the goodbye";
  ASSERT_EQ(::send(station->fd(), trailing, sizeof trailing, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof trailing));
  EXPECT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().Links().Count() == 0; }, 5s));
  EXPECT_TRUE(ClosedByTheHub(*station));
}

// A port the settings turn off is closed when the role starts again, as a port kept on is
// listened on anew: no listening socket of an earlier start stays open and accepting.
TEST(TlsPorts, APortTurnedOffStopsListeningWhenTheRoleStartsAgain) {
  ServerRig rig(214, qvtest::Wire::kTls);
  rig.Tls()->StoreServer(/*plainToo=*/true);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  qvtest::RawPeer plain;
  ASSERT_TRUE(plain.Connect(rig.StationIp(1), rig.ServerIp(), 5000));
  plain.Close();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().Links().Count() == 0; }, 5s));
  const std::size_t bothPorts = net::OpenSocketCount();

  rig.Tls()->StoreServer(/*plainToo=*/false);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  EXPECT_FALSE(plain.Connect(rig.StationIp(2), rig.ServerIp(), 5000));
  EXPECT_EQ(net::OpenSocketCount(), bothPorts - 1);
  EXPECT_TRUE(rig.Connect(3).has_value());

  settings::TlsSettings off = settings::ReadTlsSettings(nullptr);
  off.listen = false;
  ASSERT_EQ(settings::WriteTlsSettings(off), ERROR_SUCCESS);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  qvtest::RawPeer tls;
  EXPECT_FALSE(tls.Connect(rig.StationIp(4), rig.ServerIp(), qvtest::kTlsPort));
  EXPECT_TRUE(plain.Connect(rig.StationIp(5), rig.ServerIp(), 5000));
}

TEST(TlsPorts, ALinkInItsHandshakeIsPassedByABroadcastAndAProbeNotDropped) {
  ServerRig rig(212, qvtest::Wire::kTls);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto linked = rig.Connect(1);
  ASSERT_TRUE(linked);
  // A station whose handshake has not begun yet: in the table, but no link its peer could use.
  qvtest::RawPeer handshaking;
  ASSERT_TRUE(handshaking.Connect(rig.StationIp(2), rig.ServerIp(), rig.Port()));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().Links().Count() == 2; }, 5s));
  const tagQVELCTaskCmdInfo notice = MakeRecord(28);
  EXPECT_EQ(rig.Hub().SendMessageToAll(notice), 1);
  EXPECT_EQ(linked->ReceiveRecord(2s), notice);
  rig.Hub().SendTestLiveMessage();
  EXPECT_EQ(linked->ReceiveRecord(2s), MakeRecord(3));
  qvtest::PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(rig.Peer().Links().Count(), 2);
  EXPECT_TRUE(rig.Owner().SeenOf(WM_QVEL_DEAD_STATIONS).empty());
  EXPECT_TRUE(rig.infoLines.empty());
}

TEST(TlsPorts, AThousandHandshakesAtOnceAllComplete) {
  constexpr int kStations = 1000;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * kStations + 200 && limit.rlim_max >= 2 * kStations + 200) {
    limit.rlim_cur = 2 * kStations + 200;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ServerRig rig(210, qvtest::Wire::kTls);
  ASSERT_EQ(settings::WritePacingSettings(*settings::PacingProfileNamed("fast")), ERROR_SUCCESS);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  std::vector<qvtest::RawPeer> stations(kStations);
  std::atomic<int> done{0}, succeeded{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 16;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kStations; i += kThreads) {
        qvtest::RawPeer& station = stations[static_cast<std::size_t>(i)];
        if (station.Connect(rig.StationIp(1 + i % 8), rig.ServerIp(), qvtest::kTlsPort) &&
            station.StartTls(rig.Tls()->StationContext(), false, 20s)) {
          ++succeeded;
        }
        ++done;
      }
    });
  }
  qvtest::PumpUntil([&] { return done.load() == kStations; }, 60s);
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(succeeded.load(), kStations);
  EXPECT_EQ(rig.Peer().Links().Count(), kStations);
  // Every one is a working link: each registers and is answered.
  for (int i = 0; i < kStations; i += 97) {
    qvtest::RawPeer& station = stations[static_cast<std::size_t>(i)];
    ASSERT_TRUE(station.SendRecord(MakeRecord(1, GuidOf(kDeckText))));
    const auto answer = rig.Receive(station);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->nCmd, 2);
  }
}

}  // namespace
