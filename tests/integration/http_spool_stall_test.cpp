// A disk that stalls under an upload's spool file holds up that upload
// alone: with a single I/O thread, other connections are still answered while
// the disk is frozen, and the upload completes whole once it thaws.
#include "tests/support/console_server.hpp"
#include "tests/support/freezable_disk.hpp"
#include "tests/support/raw_conn.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using testsupport::RawConn;

namespace {

TEST(HttpSpoolStall, AFrozenSpoolDiskHoldsUpOnlyItsUpload) {
  testsupport::FreezableDisk disk;
  testsupport::ConsoleOptions o;
  // One usable core: one I/O thread serves every connection.
  o.Launcher = {"/usr/bin/taskset", "-c", "0", "/usr/bin/env", "TMPDIR=" + disk.Path()};
  testsupport::ConsoleServer server("http_spool_stall", o);
  const std::string list = R"({"code":200,"msg":"success","data":[1,2,3]})";
  ASSERT_EQ(server.Call("GET", "/api/test/list").Body, list);

  const std::string boundary = "kvStall";
  const std::string pre = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.bin\"\r\n\r\n";
  const std::string post = "\r\n--" + boundary + "--\r\n";
  const std::string data(4u << 20, 's');
  const auto half = data.size() / 2;
  disk.Freeze();
  RawConn up(server.Port());
  ASSERT_TRUE(up.Connected());
  ASSERT_TRUE(up.Send("POST /api/test/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                      boundary + "\r\nContent-Length: " + std::to_string(pre.size() + data.size() + post.size()) +
                      "\r\n\r\n" + pre + data.substr(0, half)));
  std::this_thread::sleep_for(1s);  // the server has taken the first bytes and waits on the disk

  // Another client, while the disk stays frozen.
  RawConn other(server.Port());
  ASSERT_TRUE(other.Connected());
  ASSERT_TRUE(other.Send("GET /api/test/list HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto answer = other.ReadResponse(30s);
  EXPECT_EQ(RawConn::StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find(list), std::string::npos) << answer;

  disk.Thaw();
  ASSERT_TRUE(up.Send(data.substr(half) + post));
  const auto uploaded = up.ReadResponse(60s);
  ASSERT_EQ(RawConn::StatusOf(uploaded), 200) << uploaded.substr(0, 300);
  const auto form = boost::json::parse(uploaded.substr(uploaded.find("\r\n\r\n") + 4)).as_object();
  EXPECT_EQ(form.at("error").as_string(), "");
  EXPECT_EQ(form.at("files").as_array().at(0).as_object().at("size").to_number<std::uint64_t>(), data.size());
}

}  // namespace
