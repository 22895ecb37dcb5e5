// Conflicts that name what they met, and the wait on them (ReleaseWatch).
#include <poll.h>
#include <signal.h>

#include <optional>

#include "tests/dos/dos_fixture.h"

namespace gttest {
namespace {

constexpr std::uint64_t TokenBase = std::uint64_t{1} << 32;

// The conflict that body meets; none when it fails otherwise or succeeds.
template <typename Body>
std::optional<dos::Conflict> ConflictOf(Body&& body) {
  try {
    body();
  } catch (const dos::ConflictFailure& failure) {
    EXPECT_EQ(failure.code(), 70);
    return failure.conflict();
  } catch (const Failure&) {
  }
  return std::nullopt;
}

bool ReadyWithin(const dos::ReleaseWatch& watch, int waitMs) {
  pollfd p{watch.ReadyFd(), POLLIN, 0};
  return ::poll(&p, 1, waitMs) == 1 && (p.revents & POLLIN) != 0;
}

TEST_F(DosTest, AConflictNamesTheHeldByteAndHowItIsHeld) {
  WriteHostFile(Host("USER.CTL"), std::string(1000, 'u'));
  File holder = Open("D:\\USER.CTL", Mode::Random, Share::DenyNone);
  holder.Lock(352, 176);
  File other = Open("D:\\USER.CTL", Mode::Random, Share::DenyNone);
  char bytes[200];
  struct Case {
    const char* what;
    std::function<void()> body;
    std::uint64_t offset;
  };
  const Case records[] = {
      {"a read inside the lock", [&] { other.ReadAt(400, bytes, 10); }, 400},
      {"a read over its start", [&] { other.ReadAt(300, bytes, 100); }, 352},
      {"a lock over its start", [&] { other.Lock(200, 160); }, 352},
  };
  for (const Case& c : records) {
    const std::optional<dos::Conflict> conflict = ConflictOf(c.body);
    ASSERT_TRUE(conflict.has_value()) << c.what;
    EXPECT_EQ(conflict->hostPath, Host("USER.CTL")) << c.what;
    EXPECT_EQ(conflict->offset, c.offset) << c.what;
    EXPECT_FALSE(conflict->heldShared) << c.what;
  }

  // Share modes and the holder's name changes meet a shared token.
  WriteHostFile(Host("MESSAGE.CTL"), "m");
  File reader = Open("D:\\MESSAGE.CTL", Mode::Input, Share::DenyWrite);
  const std::function<void()> tokens[] = {
      [&] { Open("D:\\MESSAGE.CTL", Mode::Random, Share::DenyNone); },
      [&] { dos::Delete("D:\\MESSAGE.CTL", env_); },
      [&] { Open("D:\\MESSAGE.CTL", Mode::Output, Share::Compatibility); },
  };
  for (const auto& body : tokens) {
    const std::optional<dos::Conflict> conflict = ConflictOf(body);
    ASSERT_TRUE(conflict.has_value());
    EXPECT_EQ(conflict->hostPath, Host("MESSAGE.CTL"));
    EXPECT_GE(conflict->offset, TokenBase);
    EXPECT_TRUE(conflict->heldShared);
  }
}

TEST_F(DosTest, AReleaseWatchIsReadyTheMomentTheHolderLetsGo) {
  WriteHostFile(Host("USER.CTL"), std::string(1000, 'u'));
  WriteHostFile(Host("MESSAGE.CTL"), "m");
  File users = Open("D:\\USER.CTL", Mode::Random, Share::DenyNone);
  users.Lock(0, 176);
  File base = Open("D:\\MESSAGE.CTL", Mode::Random, Share::DenyWrite);
  char byte = 0;
  File reader = Open("D:\\USER.CTL", Mode::Input, Share::DenyNone);
  const std::optional<dos::Conflict> record = ConflictOf([&] { reader.ReadAt(10, &byte, 1); });
  const std::optional<dos::Conflict> share =
      ConflictOf([&] { Open("D:\\MESSAGE.CTL", Mode::Random, Share::DenyNone); });
  ASSERT_TRUE(record && share);

  dos::ReleaseWatch recordWatch(*record);
  dos::ReleaseWatch shareWatch(*share);
  ASSERT_GE(recordWatch.ReadyFd(), 0);
  ASSERT_GE(shareWatch.ReadyFd(), 0);
  EXPECT_FALSE(ReadyWithin(recordWatch, 50));
  EXPECT_FALSE(ReadyWithin(shareWatch, 0));
  users.Unlock(0, 176);
  // Long bounds, so that only a missed release fails them.
  EXPECT_TRUE(ReadyWithin(recordWatch, 10000));
  EXPECT_FALSE(ReadyWithin(shareWatch, 0));
  base.Close();
  EXPECT_TRUE(ReadyWithin(shareWatch, 10000));
  // The watch let go of what it was granted.
  EXPECT_EQ(CodeOf([&] { users.Lock(0, 176); }), 0);
  EXPECT_EQ(CodeOf([&] { Open("D:\\MESSAGE.CTL", Mode::Random, Share::DenyAll); }), 0);
}

TEST_F(DosTest, AReleaseWatchEndsWhileTheHoldLastsAndTakesNothing) {
  WriteHostFile(Host("USER.CTL"), std::string(1000, 'u'));
  OtherProcess host([&] {
    File f = Open("D:\\USER.CTL", Mode::Random, Share::DenyNone);
    f.Lock(176, 176);
    return f;
  });
  ASSERT_EQ(host.result(), 0);
  File reader = Open("D:\\USER.CTL", Mode::Input, Share::DenyNone);
  char byte = 0;
  const std::optional<dos::Conflict> conflict = ConflictOf([&] { reader.ReadAt(200, &byte, 1); });
  ASSERT_TRUE(conflict.has_value());
  for (int i = 0; i < 20; ++i) {
    // Ended at once, or a moment after its request began: either way it
    // returns, and the hold is the host's still.
    dos::ReleaseWatch watch(*conflict);
    ASSERT_GE(watch.ReadyFd(), 0);
    if (i % 2 == 1) {
      EXPECT_FALSE(ReadyWithin(watch, 5));
    }
  }
  EXPECT_EQ(CodeOf([&] { reader.ReadAt(200, &byte, 1); }), 70);
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGURG, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // the cancel signal is put back

  // A conflict on a file that is gone cannot be watched: the caller pauses.
  dos::Conflict gone = *conflict;
  gone.hostPath = Host("GONE.CTL");
  dos::ReleaseWatch none(gone);
  EXPECT_EQ(none.ReadyFd(), -1);
}

}  // namespace
}  // namespace gttest
