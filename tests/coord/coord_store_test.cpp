// The storage rules with hand-made times, on SQLite and PostgreSQL: addresses, codes, idle rooms.
#include <gtest/gtest.h>

#include "coord/coord_fixture.h"
#include "coord/store/store.h"

namespace tovek::coord::testing {
namespace {

using namespace store;

class CoordStore : public ::testing::TestWithParam<std::string> {
 protected:
  // Each call opens a new connection to the same database: SQLite through one path under dir,
  // PostgreSQL through the url that the first call stores. The reopening at the end of the test
  // depends on this.
  Result<std::unique_ptr<Conn>> conn() {
    if (GetParam() == "sqlite") return OpenSQLite((dir.path / "coord.db").string(), std::chrono::seconds(5), true);
    if (url.empty()) {
      auto db = FreshPostgresDatabase();
      if (!db) return db.error();
      url = *db;
    }
    return OpenPostgres(url, std::chrono::seconds(30));
  }

  // 10.9.0.0/29: .1 to .6 usable, .2 kept for a lighthouse.
  AddressPlan plan() const { return AddressPlan{"10.9.0.0/29", 0x0A090001, 0x0A090006, {0x0A090002}}; }

  TempDir dir;
  std::string url;
};

// Stands in for the certificate authority and ignores the address and room it is given.
// signer(1000, 60) issues a certificate valid from 1000 to 1060; with fail set it returns an
// error, which Enroll has to pass on.
SignFunc signer(int64_t now, int64_t lifetime, bool fail = false) {
  return [=](uint32_t, const std::optional<RoomRow>&) -> Result<Issued> {
    if (fail) return Error::New("signing failed");
    return Issued{now, now + lifetime, "PEM"};
  };
}

TEST_P(CoordStore, AddressesCodesAndIdleRooms) {
  auto c = conn();
  // Only PostgreSQL may be absent; a SQLite error falls through to the assertion and fails the
  // test.
  if (!c && GetParam() == "postgres") GTEST_SKIP() << c.error().Message();
  ASSERT_TRUE(c) << c.error().Message();
  constexpr int64_t kIdle = 100;
  auto s = Store::Open(std::move(*c), plan(), kIdle);
  ASSERT_TRUE(s) << s.error().Message();
  Store& st = **s;
  UserRef alice{"iss", "alice"}, bob{"iss", "bob"};

  ASSERT_EQ(st.CreateRoom({"AAAA-AAAA", "r"}, alice, 1000).value(), true);
  EXPECT_EQ(st.CreateRoom({"AAAA-AAAA", "other"}, bob, 1000).value(), false) << "a taken code is not reused";

  // A failed signature changes nothing: the next device still gets the first address.
  auto failed = st.Enroll({"d0", alice, "Alice", "n", "PEM", "AAAA-AAAA", 1000}, signer(1000, 60, true));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(st.DeviceAddress("d0").value());

  // The /29 leaves .1 to .6, and without the reserved .2 that makes five addresses, handed out
  // lowest first.
  const uint32_t want[] = {0x0A090001, 0x0A090003, 0x0A090004, 0x0A090005, 0x0A090006};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(::testing::Message() << "device " << i);
    auto e = st.Enroll({"d" + std::to_string(i), alice, "Alice", "n", "PEM", "AAAA-AAAA", 1000}, signer(1000, 60));
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->address, want[i]);
    ASSERT_TRUE(e->room);
    EXPECT_EQ(e->room->name, "r");
  }
  // d0 to d4 now hold all five addresses, so a sixth device finds none.
  EXPECT_TRUE(st.Enroll({"d9", alice, "Alice", "n", "PEM", "", 1000}, signer(1000, 60)).error().Is(ErrPoolExhausted()));
  // The pool is still full here, yet the error must be about ownership, because d1 already belongs
  // to alice.
  EXPECT_TRUE(st.Enroll({"d1", bob, "Bob", "n", "PEM", "", 1000}, signer(1000, 60)).error().Is(ErrNotOwner()));

  // Members are the devices with unexpired certificates; the room stays open for kIdle after the
  // last of them expires, then it is closed for good.
  auto p = st.Peers("d0", alice, 1059);
  ASSERT_TRUE(p) << p.error().Message();
  // At 1059 the certificates have one second left, and the count of five includes d0, the device
  // that asks.
  EXPECT_EQ(p->peers.size(), 5u);
  // 1159 is the last second of the idle period: the room is still there, but without members.
  p = st.Peers("d0", alice, 1060 + kIdle - 1);
  ASSERT_TRUE(p && p->room);
  EXPECT_TRUE(p->peers.empty());
  // One second later, at 1160, the idle period is over and d0 is in no room.
  p = st.Peers("d0", alice, 1060 + kIdle);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->room);
  EXPECT_TRUE(st.Enroll({"d0", alice, "Alice", "n", "PEM", "AAAA-AAAA", 1060 + kIdle}, signer(1160, 60))
                  .error()
                  .Is(ErrRoomNotFound()));
  EXPECT_TRUE(st.Peers("zz", alice, 1000).error().Is(ErrUnknownDevice()));
  EXPECT_TRUE(st.Peers("d0", bob, 1000).error().Is(ErrNotOwner()));
  EXPECT_TRUE(st.CloseRoom("AAAA-AAAA", std::nullopt, 2000).Is(ErrRoomNotFound()));

  // The database remembers its network.
  auto again = conn();
  ASSERT_TRUE(again);
  AddressPlan moved = plan();
  // Only the network text changes while the address range stays, so the refusal must come from
  // comparing it with the stored network, which the message has to name.
  moved.network = "10.10.0.0/29";
  auto refused = Store::Open(std::move(*again), moved, kIdle);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("10.9.0.0/29"), std::string::npos) << refused.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Storage, CoordStore, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tovek::coord::testing
