// The API reference (docs/openapi.json) against a real console: served
// without a token byte for byte as in the repository, naming exactly the
// routes the console registers (as its debug-mode route listing shows them)
// with what each demands, every code among the seeded ones.
#include "tests/support/console_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace testsupport;

namespace {

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ConsoleOptions realConsole() {
  ConsoleOptions o;
  o.TestRoutes = false;
  o.Model = "debug";
  return o;
}

using Routes = std::map<std::string, std::string>;  // "METHOD /path/:param" -> what it demands

// The /api routes of the debug-mode listing: "[KORVANE-debug] GET    /api/x  (token)".
Routes registered(const std::string& listing) {
  Routes routes;
  const std::regex line(R"(\[KORVANE-debug\] ([A-Z]+) +(/api/\S*)(?:  \((.*)\))?)");
  std::istringstream in(listing);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) routes[m[1].str() + " " + m[2].str()] = m[3].str();
  }
  return routes;
}

// What the document says each operation demands (its paths are below the
// server URL /api): its x-permission code, no
// token with an empty security list, else the token.
Routes documented(const boost::json::object& doc) {
  Routes routes;
  const std::regex param(R"(\{([^}]+)\})");
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    const auto pattern = std::regex_replace(std::string(path), param, ":$1");
    for (const auto& [method, op] : item.as_object()) {
      if (method == "parameters") continue;
      std::string upper(method);
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const auto& o = op.as_object();
      std::string demands = "token";
      if (const auto* code = o.if_contains("x-permission")) {
        demands = "code " + std::string(code->as_string());
      } else if (const auto* security = o.if_contains("security"); security && security->as_array().empty()) {
        demands = "open";
      }
      routes[upper + " /api" + pattern] = demands;
    }
  }
  return routes;
}

std::set<std::string> seededCodes() {
  std::set<std::string> codes;
  const auto seed = readSource("db/seed.sql");
  const std::regex permission(R"(\(\d+, \d+, 2, \d+, '([^']+)')");
  for (auto it = std::sregex_iterator(seed.begin(), seed.end(), permission); it != std::sregex_iterator(); ++it)
    codes.insert((*it)[1].str());
  return codes;
}

}  // namespace

/// The document is served to anyone, as it is in the repository.
TEST(ApiReference, ServedWithoutAToken) {
  ConsoleServer c("api_reference_served", realConsole());
  const auto res = c.Call("GET", "/api/openapi.json");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Header.at("content-type"), "application/json");
  const auto file = readSource("docs/openapi.json");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(res.Body, file);
  const auto doc = boost::json::parse(res.Body).as_object();
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
}

/// Every registered route is in the document and every documented one is
/// registered, each with the code (or the token, or nothing) it demands;
/// every code is a seeded one.
TEST(ApiReference, NamesEveryRouteAndWhatItDemands) {
  ConsoleServer c("api_reference_routes", realConsole());
  const auto inConsole = registered(c.Process().Stdout());
  ASSERT_GT(inConsole.size(), 40u) << c.Process().Stdout();
  const auto doc = boost::json::parse(readSource("docs/openapi.json")).as_object();
  const auto inDocument = documented(doc);
  for (const auto& [route, demands] : inConsole) {
    const auto it = inDocument.find(route);
    if (it == inDocument.end()) {
      ADD_FAILURE() << "registered but not in the document: " << route;
    } else {
      EXPECT_EQ(it->second, demands) << route;
    }
  }
  for (const auto& [route, demands] : inDocument)
    EXPECT_TRUE(inConsole.contains(route)) << "in the document but not registered: " << route;

  const auto seeded = seededCodes();
  ASSERT_FALSE(seeded.empty());
  for (const auto& [route, demands] : inDocument)
    if (demands.starts_with("code ")) EXPECT_TRUE(seeded.contains(demands.substr(5))) << route << ": " << demands;
}
