// Terminal tickets on a hand-stepped clock: one use each, bound to the
// machine, gone after their lifetime, and a bound on how many are held.
#include "server/devops/application/terminal_tickets.hpp"

#include "base/biz/biz_error.hpp"
#include "tests/support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using application::TerminalTickets;
using namespace std::chrono_literals;

namespace {

const model::LoginAccount ops{7, "ops"};

/// A ticket is 64 hex digits, new every time, and gives its account once.
TEST(TerminalTickets, TakenOnceWithItsAccount) {
  TerminalTickets tickets(30s, 100);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto t = tickets.Issue(ops, 3);
    EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{64}"))) << t;
    EXPECT_TRUE(seen.insert(t).second) << "repeated " << t;
  }
  const auto t = tickets.Issue({9, "dev"}, 3);
  const auto first = tickets.Take(t, 3);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Id, 9u);
  EXPECT_EQ(first->Username, "dev");
  EXPECT_FALSE(tickets.Take(t, 3).has_value());
}

/// Refused: unknown texts, and a ticket offered for another machine, which
/// is used up by that attempt.
TEST(TerminalTickets, OtherMachineAndUnknownAreRefused) {
  TerminalTickets tickets(30s, 100);
  const auto t = tickets.Issue(ops, 3);
  struct Row {
    const char* name;
    std::string ticket;
    std::uint64_t machine;
  } rows[] = {{"empty", "", 3}, {"unknown", std::string(64, 'a'), 3}, {"other machine", t, 4}, {"after that", t, 3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(tickets.Take(r.ticket, r.machine).has_value());
  }
}

/// Live until its lifetime has passed, refused after.
TEST(TerminalTickets, RefusedAfterTheLifetime) {
  testsupport::FakeClock clock;
  TerminalTickets tickets(30s, 100, clock.Fn());
  const auto early = tickets.Issue(ops, 3);
  const auto late = tickets.Issue(ops, 3);
  clock.Advance(30s - 1ms);
  EXPECT_TRUE(tickets.Take(early, 3).has_value());
  clock.Advance(1ms);
  EXPECT_FALSE(tickets.Take(late, 3).has_value());
}

/// At the bound more are refused until some are taken or have expired.
TEST(TerminalTickets, BoundOnHeldTickets) {
  testsupport::FakeClock clock;
  TerminalTickets tickets(30s, 2, clock.Fn());
  const auto a = tickets.Issue(ops, 3);
  tickets.Issue(ops, 3);
  EXPECT_THROW(tickets.Issue(ops, 3), biz::BizError);
  ASSERT_TRUE(tickets.Take(a, 3).has_value());
  EXPECT_NO_THROW(tickets.Issue(ops, 3));
  EXPECT_THROW(tickets.Issue(ops, 3), biz::BizError);
  clock.Advance(30s);
  EXPECT_NO_THROW(tickets.Issue(ops, 3));
  EXPECT_NO_THROW(tickets.Issue(ops, 3));
}

}  // namespace
