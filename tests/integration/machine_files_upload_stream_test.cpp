// An upload's file part goes to the machine while the body is still arriving
// when the form's path came before it: its bytes are on the machine, under
// the temporary name, while the client still holds back the rest, and nothing
// is spooled on the console's disk. A client gone mid-body or a body that
// turns out malformed after the part leaves nothing on the machine; a path
// that comes after the file part is served from the spool, as before.
#include "tests/support/files_console.hpp"
#include "tests/support/hostile.hpp"
#include "tests/support/http_stream.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>

using namespace std::chrono_literals;
using testsupport::UploadTempBytes;
using testsupport::UploadTemps;

namespace {

constexpr std::uint64_t kSize = 64u << 20;

class UploadStream : public ::testing::Test {
 protected:
  UploadStream()
      : spool_("upload-stream-spool"),
        c_("upload_stream", testsupport::SshdFromEnv(), options(spool_.Path())),
        dir_(c_.Sshd(), std::string("upload_stream_") + ::testing::UnitTest::GetInstance()->current_test_info()->name()),
        local_("upload-stream-local"),
        file_(local_.Path() + "/big.bin") {
    fid_ = c_.AddEntry(dir_.Path());
    testsupport::ShellOutput("head -c " + std::to_string(kSize) + " /dev/urandom > " + file_);
    expected_ = testsupport::FileSha256(file_);
  }

  // A sanitizer build's report, or a crash, in the server's output fails the test.
  void TearDown() override {
    std::string marker;
    EXPECT_FALSE(testsupport::LooksLikeCrash(c_.Server().Process().Stderr(), &marker)) << marker;
  }

  static testsupport::ConsoleOptions options(const std::string& spool) {
    testsupport::ConsoleOptions opts;
    opts.Launcher = {"/usr/bin/env", "TMPDIR=" + spool};
    return opts;
  }

  long spooled() const {
    return std::distance(std::filesystem::directory_iterator(spool_.Path()), std::filesystem::directory_iterator{});
  }

  /// POST of the upload route with the file's bytes between preamble and epilogue.
  testsupport::HttpResponse post(const std::string& preamble, const std::string& epilogue,
                                 const std::function<void(std::uint64_t)>& progress) {
    return testsupport::StreamPostFile(
        c_.Server().Port(), c_.FilesUrl(fid_, "upload"),
        {{"Authorization", c_.Token()},
         {"Content-Type", std::string("multipart/form-data; boundary=") + testsupport::kBoundary}},
        preamble, file_, epilogue, progress);
  }

  /// Whether the file landed whole as name, with nothing left beside it.
  bool landed(const std::string& name) {
    std::error_code ec;
    const auto target = dir_.Path() + "/" + name;
    return std::filesystem::file_size(target, ec) == kSize && !ec && UploadTemps(dir_.Path()).empty() &&
           testsupport::FileSha256(target) == expected_;
  }

  testsupport::TempDir spool_;
  testsupport::FilesConsole c_;
  testsupport::RemoteDir dir_;
  testsupport::TempDir local_;
  std::string file_;
  std::string expected_;
  std::uint64_t fid_ = 0;
};

TEST_F(UploadStream, BytesReachTheMachineWhileTheBodyArrives) {
  bool reached = false;
  const auto res = c_.UploadFile(fid_, dir_.Path(), "big.bin", file_, testsupport::HoldAfter(32u << 20, [&] {
    // The client sends nothing more until this returns.
    reached = testsupport::WaitFor([&] { return UploadTempBytes(dir_.Path()) >= (8u << 20); });
    EXPECT_EQ(spooled(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/big.bin"));
  }));
  EXPECT_TRUE(reached) << UploadTempBytes(dir_.Path()) << " bytes on the machine while the body was held back";
  EXPECT_EQ(res.Body, R"({"code":200,"msg":"success","data":null})");
  EXPECT_TRUE(testsupport::WaitFor([&] { return landed("big.bin"); })) << dir_.Path();
  EXPECT_EQ(spooled(), 0);
  EXPECT_EQ(c_.Server().Process().Stderr().find("文件上传失败"), std::string::npos);
}

TEST_F(UploadStream, ClientGoneMidBodyLeavesNothing) {
  {
    testsupport::RawConn conn(c_.Server().Port());
    const auto preamble = testsupport::MultipartHead({{"path", dir_.Path()}}, "file", "gone.bin");
    const auto length = preamble.size() + kSize + testsupport::MultipartTail().size();
    ASSERT_TRUE(conn.Send("POST " + c_.FilesUrl(fid_, "upload") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                          c_.Token() + "\r\nContent-Type: multipart/form-data; boundary=" + testsupport::kBoundary +
                          "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + preamble));
    ASSERT_TRUE(conn.Send(std::string(16u << 20, 'x')));
    ASSERT_TRUE(testsupport::WaitFor([&] { return UploadTempBytes(dir_.Path()) >= (1u << 20); }))
        << "the transfer did not start while the body arrived";
  }  // the client goes with most of the body unsent
  EXPECT_TRUE(testsupport::WaitFor([&] { return UploadTemps(dir_.Path()).empty(); }))
      << UploadTemps(dir_.Path()).front();
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/gone.bin"));
  EXPECT_EQ(spooled(), 0);
  // The machine's connection is still the console's to use.
  EXPECT_EQ(c_.Upload(fid_, dir_.Path(), "after.txt", "after").Code(), 200);
  EXPECT_TRUE(testsupport::WaitFor([&] { return dir_.ReadFile("after.txt") == "after"; }));
}

TEST_F(UploadStream, MalformedBodyAfterTheFilePartWritesNothing) {
  // The body ends without the form's closing delimiter.
  bool reached = false;
  const auto res = post(testsupport::MultipartHead({{"path", dir_.Path()}}, "file", "bad.bin"), "",
                        testsupport::HoldAfter(32u << 20, [&] {
                          reached = testsupport::WaitFor([&] { return UploadTempBytes(dir_.Path()) >= (1u << 20); });
                        }));
  EXPECT_TRUE(reached) << "the transfer did not start while the body arrived";
  const auto answer = boost::json::parse(res.Body).as_object();
  EXPECT_NE(answer.at("code").as_int64(), 200) << res.Body;
  EXPECT_EQ(std::string(answer.at("msg").as_string()), "读取文件失败: multipart: NextPart: EOF") << res.Body;
  EXPECT_TRUE(testsupport::WaitFor([&] { return UploadTemps(dir_.Path()).empty(); }))
      << UploadTemps(dir_.Path()).front();
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/bad.bin"));
}

TEST_F(UploadStream, PathAfterTheFilePartIsServedFromTheSpool) {
  const std::string dash = std::string("\r\n--") + testsupport::kBoundary;
  const auto epilogue = dash + "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + dir_.Path() + dash + "--\r\n";
  bool spooledFirst = false;
  const auto res = post(testsupport::MultipartHead({}, "file", "late.bin"), epilogue,
                        testsupport::HoldAfter(32u << 20, [&] {
                          spooledFirst = testsupport::WaitFor([&] { return spooled() > 0; });
                          EXPECT_TRUE(UploadTemps(dir_.Path()).empty()) << "written before its target was known";
                        }));
  EXPECT_TRUE(spooledFirst);
  EXPECT_EQ(res.Body, R"({"code":200,"msg":"success","data":null})");
  EXPECT_TRUE(testsupport::WaitFor([&] { return landed("late.bin"); })) << dir_.Path();
  EXPECT_TRUE(testsupport::WaitFor([&] { return spooled() == 0; }));
}

}  // namespace
