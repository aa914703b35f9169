// Terminal tickets in the (in-memory) permission-code store: one use each,
// bound to the machine, gone after their lifetime.
#include "server/devops/application/terminal_tickets.hpp"


#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

using application::TerminalTickets;
using namespace std::chrono_literals;

namespace {

const model::LoginAccount ops{7, "ops"};

/// A ticket is 64 hex digits, new every time, and gives its account once.
TEST(TerminalTickets, TakenOnceWithItsAccount) {
  TerminalTickets tickets(30s);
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
  TerminalTickets tickets(30s);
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

/// Refused once its lifetime has passed.
TEST(TerminalTickets, RefusedAfterTheLifetime) {
  TerminalTickets shortLived(50ms);
  const auto t = shortLived.Issue(ops, 3);
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(shortLived.Take(t, 3).has_value());
}

}  // namespace
