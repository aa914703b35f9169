// The machine file routes over real HTTP against the shared private sshd and
// a directory tree made by each test: entries, the path rule (symbolic links
// included), listing, viewing and downloading, writing, uploading in the
// background and removing, with their messages and operation-log lines.
#include "tests/support/files_console.hpp"
#include "tests/support/http_stream.hpp"
#include "tests/support/machine_console.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>

using testsupport::FilesConsole;
using testsupport::Failure;
using testsupport::RemoteDir;
using testsupport::Success;

namespace {

class MachineFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { c_ = new FilesConsole("machine_files"); }
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }

  void SetUp() override {
    dir_ = std::make_unique<RemoteDir>(c_->Sshd(),
                                       std::string("files_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // entry/ is the configured entry; entrys/ shares its prefix; secret/ lies
    // outside, reachable through the links out and outfile.
    dir_->Sh(
        "mkdir -p entry/app entry/sub entry/full secret entrys && printf hello > entry/a.log && "
        "printf inner > entry/app/b.log && : > entry/full/x && printf secret > secret/s.txt && "
        "printf sibling > entrys/x && ln -s ../secret entry/out && ln -s ../secret/s.txt entry/outfile && "
        "ln -s app entry/in && ln -s ../secret/new.txt entry/dangling");
    entry_ = dir_->Path() + "/entry";
    fid_ = c_->AddEntry(entry_);
  }

  static std::string msgOf(const testsupport::JsonAnswer& a) { return a.Body.is_null() ? "<not json>" : a.Msg(); }
  static testsupport::JsonAnswer json(const testsupport::HttpResponse& res) {
    testsupport::JsonAnswer out;
    out.Status = res.Status;
    boost::system::error_code ec;
    out.Body = boost::json::parse(res.Body, ec);
    if (ec) out.Body = nullptr;
    return out;
  }
  testsupport::JsonAnswer readDir(const std::string& path, std::uint64_t fid = 0) {
    return c_->Call("GET", c_->FilesUrl(fid ? fid : fid_, "read-dir") + "?path=" + testsupport::QueryEscape(path));
  }
  testsupport::JsonAnswer view(const std::string& path, std::uint64_t fid = 0) {
    return json(c_->Read(fid ? fid : fid_, path));
  }
  testsupport::JsonAnswer write(const std::string& path, const std::string& content, std::uint64_t fid = 0) {
    boost::json::object body{{"path", path}, {"content", content}};
    return c_->Call("POST", c_->FilesUrl(fid ? fid : fid_, "write"), boost::json::serialize(body));
  }
  testsupport::JsonAnswer remove(const std::string& path, std::uint64_t fid = 0) {
    return c_->Call("DELETE", c_->FilesUrl(fid ? fid : fid_, "remove") + "?path=" + testsupport::QueryEscape(path));
  }
  std::string stderrText() { return c_->Server().Process().Stderr(); }

  static FilesConsole* c_;
  std::unique_ptr<RemoteDir> dir_;
  std::string entry_;
  std::uint64_t fid_ = 0;
};
FilesConsole* MachineFiles::c_ = nullptr;

/// Entries are saved for existing machines only, listed newest first per
/// machine, updated by id and deleted without touching the machine.
TEST_F(MachineFiles, EntriesSaveListUpdateDelete) {
  const auto base = "/api/machines/" + std::to_string(c_->MachineId()) + "/files";
  EXPECT_EQ(c_->Call("POST", base, R"({"name":"x","machineId":987654,"path":"/tmp"})").Body, Failure("该机器不存在"));
  const auto second = c_->AddEntry("/var/log");
  // Keys are matched without regard to case.
  ASSERT_EQ(c_->Call("POST", base, R"({"ID":)" + std::to_string(second) + R"(,"NAME":"logs","Type":7,"machineid":)" + std::to_string(c_->MachineId()) + "}").Body,
            Success());
  const auto page = c_->Call("GET", base + "?pageSize=2");
  ASSERT_EQ(page.Code(), 200) << page.Body;
  const auto& list = page.Data().at("list").as_array();
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0], (boost::json::object{{"id", second}, {"name", "logs"}, {"path", "/var/log"}, {"type", 7},
                                          {"machineId", c_->MachineId()}}));
  EXPECT_EQ(list[1].at("id"), fid_);
  EXPECT_EQ(list[1].at("path").as_string(), entry_);
  EXPECT_EQ(c_->Call("GET", "/api/machines/987654/files").Data().at("total"), 0);
  EXPECT_EQ(c_->Call("GET", "/api/machines/abc/files").Body, Failure("machineId错误"));

  EXPECT_EQ(c_->Call("DELETE", c_->FilesUrl(second, "")).Body, Success());
  EXPECT_EQ(c_->Sys().Scalar("SELECT COUNT(*) FROM {db}.t_machine_file WHERE id = " + std::to_string(second)), "0");
  EXPECT_EQ(view("", second).Body, Failure("文件不存在"));
  EXPECT_TRUE(c_->Server().WaitForLog("新增机器文件配置"));
  EXPECT_TRUE(c_->Server().WaitForLog("删除机器文件配置"));
  // The routes that change entries need their codes.
  const auto viewer = c_->Sys().Token(77, "viewer");
  EXPECT_EQ(c_->Sys().Call("DELETE", c_->FilesUrl(fid_, ""), viewer).Code(), 501);
  EXPECT_EQ(c_->Sys().Call("POST", base, viewer, R"({"machineId":1})").Code(), 501);
}

/// The path rule, for every operation: inside the entry as written and as
/// the machine resolves it, else "无权访问该目录或文件".
TEST_F(MachineFiles, PathRuleForEveryOperation) {
  const std::string refused = "无权访问该目录或文件";
  struct Row {
    const char* name;
    std::string path;
  };
  const std::string root = dir_->Path();
  const Row outside[] = {
      {"sibling sharing the prefix", root + "/entrys/x"},
      {"dot-dot escape", entry_ + "/../secret/s.txt"},
      {"dot-dot past the root", entry_ + "/../../../../../etc/passwd"},
      {"relative path", "entry/a.log"},
      {"link to a directory outside", entry_ + "/out/s.txt"},
      {"link to a file outside", entry_ + "/outfile"},
      {"link to a missing file outside", entry_ + "/dangling"},
  };
  for (const auto& row : outside) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(msgOf(view(row.path)), refused);
    EXPECT_EQ(msgOf(json(c_->Read(fid_, row.path, "1"))), refused);
    EXPECT_EQ(msgOf(readDir(row.path)), refused);
    EXPECT_EQ(msgOf(write(row.path, "overwritten")), refused);
    EXPECT_EQ(msgOf(remove(row.path)), refused);
  }
  EXPECT_EQ(dir_->ReadFile("secret/s.txt"), "secret");
  EXPECT_EQ(dir_->ReadFile("entrys/x"), "sibling");
  EXPECT_FALSE(std::filesystem::exists(root + "/secret/new.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(entry_ + "/outfile"));
  // A listing from the root of the machine is refused unless the entry is "/".
  EXPECT_EQ(msgOf(readDir("")), refused);

  const Row inside[] = {
      {"the file", entry_ + "/a.log"},
      {"doubled slashes", entry_ + "//a.log"},
      {"dot segment", entry_ + "/./a.log"},
      {"dot-dot staying inside", entry_ + "/app/../a.log"},
  };
  for (const auto& row : inside) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(view(row.path).Body, Success("hello"));
  }
  EXPECT_EQ(view(entry_ + "/in/b.log").Body, Success("inner"));  // a link that stays inside
  const Row dirs[] = {{"the entry", entry_}, {"trailing slash", entry_ + "/"}, {"nested", entry_ + "//app/."}};
  for (const auto& row : dirs) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(readDir(row.path).Code(), 200) << readDir(row.path).Body;
  }
}

/// An entry "/" lets every absolute path through, a relative one not.
TEST_F(MachineFiles, RootEntryAllowsEveryAbsolutePath) {
  const auto all = c_->AddEntry("/");
  EXPECT_EQ(view(dir_->Path() + "/secret/s.txt", all).Body, Success("secret"));
  EXPECT_EQ(readDir("", all).Code(), 200);
  EXPECT_EQ(msgOf(view("secret/s.txt", all)), "无权访问该目录或文件");
}

/// A listing: names, paths below the asked directory, sizes, and "d" only
/// for directories (a link to one is "-").
TEST_F(MachineFiles, ListingShowsTypesAndPaths) {
  const auto res = readDir(entry_);
  ASSERT_EQ(res.Code(), 200) << res.Body;
  std::map<std::string, boost::json::object> byName;
  for (const auto& e : res.Data().as_array()) byName[std::string(e.at("name").as_string())] = e.as_object();
  ASSERT_EQ(byName.size(), 8u) << res.Data();
  auto file = byName["a.log"];
  for (const char* added : {"mode", "mtime", "owner", "group", "link", "linkType"}) file.erase(added);
  EXPECT_EQ(file, (boost::json::object{{"name", "a.log"}, {"path", entry_ + "/a.log"}, {"size", 5}, {"type", "-"}}));
  EXPECT_EQ(byName["app"].at("type"), "d");
  EXPECT_EQ(byName["in"].at("type"), "-");
  EXPECT_EQ(byName["out"].at("type"), "-");
  EXPECT_TRUE(c_->Server().WaitForLog("读取机器目录"));
  EXPECT_NE(stderrText().find("--> \"path: " + entry_ + "/\""), std::string::npos);
  // The entry's own path read with an empty path is the entry's listing... as a file it is a directory.
  EXPECT_EQ(view("").Body, Failure("该文件为目录"));
  EXPECT_EQ(msgOf(readDir(entry_ + "/a.log")).rfind("读取目录失败: ", 0), 0u) << msgOf(readDir(entry_ + "/a.log"));
}

/// Viewing stops below 1 MiB, decided from the attributes; a download of
/// exactly 1 MiB passes, with a length and a safe file name.
TEST_F(MachineFiles, ViewLimitAndDownload) {
  dir_->Sh("yes abcdefghij 2>/dev/null | head -c 1048575 > entry/under && "
           "head -c 1048576 /dev/urandom > entry/limit");
  const auto under = dir_->ReadFile("entry/under");
  ASSERT_EQ(under.size(), 1048575u);
  EXPECT_EQ(view(entry_ + "/under").Body, Success(boost::json::string(under)));
  EXPECT_EQ(view(entry_ + "/limit").Body, Failure("文件超过1m，请使用下载查看"));

  auto res = c_->Read(fid_, entry_ + "/limit", "1");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Header["content-length"], "1048576");
  EXPECT_EQ(res.Header["content-type"], "application/octet-stream");
  EXPECT_EQ(res.Header["content-disposition"], "attachment; filename=\"limit\"");
  EXPECT_TRUE(res.Body == dir_->ReadFile("entry/limit")) << res.Body.size() << " bytes";
  EXPECT_TRUE(c_->Server().WaitForLog("--> \"path: " + entry_ + "/limit\""));
}

/// A client that stops reading a download, or goes away halfway, holds up
/// neither the machine's other file requests nor the server; the download's
/// remote file is let go.
TEST_F(MachineFiles, StalledAndAbandonedDownloads) {
  dir_->Sh("head -c 67108864 /dev/urandom > entry/big.bin");
  const auto target = c_->FilesUrl(fid_, "read") + "?type=1&path=" + testsupport::QueryEscape(entry_ + "/big.bin");
  {
    testsupport::HeldDownload stalled(c_->Server().Port(), target, {{"Authorization", c_->Token()}});
    stalled.ReadAtLeast(1 << 20);
    testsupport::HeldDownload abandoned(c_->Server().Port(), target, {{"Authorization", c_->Token()}});
    abandoned.ReadAtLeast(3 << 20);
    abandoned.Close();
    // The stalled one is still open: the same machine answers meanwhile.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(view(entry_ + "/a.log").Body, Success("hello"));
      EXPECT_EQ(readDir(entry_).Code(), 200);
    }
    EXPECT_EQ(write(entry_ + "/during.txt", "during").Body, Success());
  }
  const auto whole = testsupport::StreamGet(c_->Server().Port(), target, {{"Authorization", c_->Token()}});
  EXPECT_TRUE(whole.Complete);
  EXPECT_EQ(whole.Sha256, testsupport::FileSha256(entry_ + "/big.bin"));
  EXPECT_EQ(dir_->ReadFile("entry/during.txt"), "during");
}

/// A download under way when its machine is saved goes on to its end on the
/// connection it began on; later requests use the renewed one.
TEST_F(MachineFiles, DownloadOutlivesASaveOfItsMachine) {
  dir_->Sh("head -c 67108864 /dev/urandom > entry/big.bin");
  const auto target = c_->FilesUrl(fid_, "read") + "?type=1&path=" + testsupport::QueryEscape(entry_ + "/big.bin");
  testsupport::JsonAnswer saved;
  const auto got = testsupport::StreamGet(c_->Server().Port(), target, {{"Authorization", c_->Token()}},
                                          [&](std::uint64_t bytes) {
                                            if (saved.Status != 0 || bytes < (1u << 20)) return;
                                            saved = c_->Call("POST", "/api/machines",
                                                             testsupport::MachineBody(c_->Sshd(), "files-machine",
                                                                                      c_->Sshd().Password, c_->MachineId()));
                                          });
  ASSERT_FALSE(saved.Body.is_null()) << "not saved during the download (status " << saved.Status << ")";
  EXPECT_EQ(saved.Code(), 200) << msgOf(saved);
  EXPECT_TRUE(got.Complete);
  EXPECT_EQ(got.Bytes, 64u << 20);
  EXPECT_EQ(got.Sha256, testsupport::FileSha256(entry_ + "/big.bin"));
  EXPECT_EQ(view(entry_ + "/a.log").Body, Success("hello"));
}

/// Names that could break the header reach the client encoded.
TEST_F(MachineFiles, DownloadNamesAreSafeInTheHeader) {
  dir_->Sh("printf 1 > 'entry/报告 \"q\".txt' && printf 2 > \"$(printf 'entry/a\\r\\nSet-Cookie: x=1')\"");
  auto res = c_->Read(fid_, entry_ + "/报告 \"q\".txt", "1");
  EXPECT_EQ(res.Body, "1");
  EXPECT_EQ(res.Header["content-disposition"],
            "attachment; filename=\"______ _q_.txt\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%20%22q%22.txt");
  auto crlf = c_->Read(fid_, entry_ + "/a\r\nSet-Cookie: x=1", "1");
  EXPECT_EQ(crlf.Body, "2");
  EXPECT_EQ(crlf.Header.count("set-cookie"), 0u);
  EXPECT_EQ(crlf.Header["content-disposition"],
            "attachment; filename=\"a__Set-Cookie: x=1\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1");
}

/// Failures of reading name their cause; the operation log then has no path.
TEST_F(MachineFiles, ReadFailures) {
  EXPECT_EQ(view(entry_ + "/app").Body, Failure("该文件为目录"));
  const auto missing = msgOf(view(entry_ + "/nothing"));
  EXPECT_EQ(missing.rfind("打开文件失败：", 0), 0u) << missing;
  EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;
  EXPECT_TRUE(c_->Server().WaitForLog("errMsg: " + missing));
  EXPECT_EQ(stderrText().find("path: " + entry_ + "/nothing"), std::string::npos);
  EXPECT_EQ(view(entry_ + "/a.log").Body, Success("hello"));
  EXPECT_TRUE(c_->Server().WaitForLog("--> \"path: " + entry_ + "/a.log\""));
}

/// Writing creates and truncates; the reduced path is the one written.
TEST_F(MachineFiles, WriteCreatesAndTruncates) {
  EXPECT_EQ(write(entry_ + "/new.txt", "first version").Body, Success());
  EXPECT_EQ(dir_->ReadFile("entry/new.txt"), "first version");
  EXPECT_EQ(write(entry_ + "/new.txt", "v2").Body, Success());
  EXPECT_EQ(dir_->ReadFile("entry/new.txt"), "v2");
  EXPECT_TRUE(c_->Server().WaitForLog("--> \"path: " + entry_ + "/new.txt\""));
  // in/.. is app/.. on the machine but entry/ as written: the reduced path
  // entry/x.txt is the one checked and the one written.
  EXPECT_EQ(write(entry_ + "/in/../x.txt", "reduced").Body, Success());
  EXPECT_EQ(dir_->ReadFile("entry/x.txt"), "reduced");
  EXPECT_FALSE(std::filesystem::exists(entry_ + "/app/x.txt"));

  const auto empty = msgOf(write("", "x"));
  EXPECT_EQ(empty.rfind("打开文件失败: ", 0), 0u) << empty;
  const auto dir = msgOf(write(entry_ + "/app", "x"));
  EXPECT_TRUE(dir.rfind("打开文件失败: ", 0) == 0 || dir == "该路径不是文件") << dir;
  EXPECT_EQ(c_->Call("POST", c_->FilesUrl(fid_, "write"), "not json").Status, 400);
  const auto viewer = c_->Sys().Token(77, "viewer");
  EXPECT_EQ(c_->Sys().Call("POST", c_->FilesUrl(fid_, "write"), viewer, R"({"path":"/x","content":""})").Code(), 501);
}

/// A write that names the content its editor opened goes ahead only while
/// the file still holds exactly that: a change made meanwhile (other bytes,
/// more bytes, fewer, or the file gone) is refused and left as it is.
TEST_F(MachineFiles, GuardedWriteRefusesAFileChangedMeanwhile) {
  const auto guarded = [&](const std::string& path, const std::string& content, const std::string& original) {
    boost::json::object body{{"path", path}, {"content", content}, {"original", original}};
    return c_->Call("POST", c_->FilesUrl(fid_, "write"), boost::json::serialize(body));
  };
  struct Row {
    const char* name;
    const char* now;       // the file's content when the write comes (nullptr: no file)
    const char* original;  // what the editor opened
    bool written;
  } rows[] = {
      {"unchanged", "hello", "hello", true},
      {"unchanged and empty", "", "", true},
      {"other bytes", "hallo", "hello", false},
      {"grown", "hello, world", "hello", false},
      {"shrunk", "hell", "hello", false},
      {"emptied", "", "hello", false},
      {"filled", "hello", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dir_->Sh(std::string("printf '%s' '") + r.now + "' > entry/edited.txt");
    const auto a = guarded(entry_ + "/edited.txt", "mine", r.original);
    if (r.written) {
      EXPECT_EQ(a.Body, Success());
      EXPECT_EQ(dir_->ReadFile("entry/edited.txt"), "mine");
    } else {
      EXPECT_EQ(msgOf(a), "文件已被修改，请重新打开后再编辑");
      EXPECT_EQ(dir_->ReadFile("entry/edited.txt"), r.now);
    }
  }
  // Removed meanwhile: not written anew.
  dir_->Sh("rm entry/edited.txt");
  const auto gone = msgOf(guarded(entry_ + "/edited.txt", "mine", "hello"));
  EXPECT_EQ(gone.rfind("打开文件失败: ", 0), 0u) << gone;
  EXPECT_FALSE(std::filesystem::exists(entry_ + "/edited.txt"));
  // The guard reads nothing outside the entry: the path rule comes first.
  EXPECT_EQ(msgOf(guarded(entry_ + "/outfile", "mine", "secret")), "无权访问该目录或文件");
  EXPECT_EQ(dir_->ReadFile("secret/s.txt"), "secret");
}

/// Removal of a file and of an empty directory; a full one stays.
TEST_F(MachineFiles, Remove) {
  EXPECT_EQ(remove(entry_ + "/a.log").Body, Success());
  EXPECT_FALSE(std::filesystem::exists(entry_ + "/a.log"));
  EXPECT_EQ(remove(entry_ + "/sub").Body, Success());
  EXPECT_FALSE(std::filesystem::exists(entry_ + "/sub"));
  const auto full = msgOf(remove(entry_ + "/full"));
  EXPECT_EQ(full.rfind("删除文件失败: ", 0), 0u) << full;
  EXPECT_TRUE(std::filesystem::exists(entry_ + "/full/x"));
  const auto missing = msgOf(remove(entry_ + "/nothing"));
  EXPECT_EQ(missing.rfind("打开文件失败: ", 0), 0u) << missing;
  EXPECT_TRUE(c_->Server().WaitForLog("删除文件or文件夹"));
  EXPECT_NE(stderrText().find("--> \"path: " + entry_ + "/sub\""), std::string::npos);
}

/// Removal goes by the entry itself, never by opening it: a file its user
/// may not read is removed, and a link to a directory is removed as a link,
/// leaving the directory and its files.
TEST_F(MachineFiles, RemoveGoesByTheEntryItself) {
  dir_->Sh("printf locked > entry/unreadable && chmod 000 entry/unreadable && mkdir entry/app/empty && "
           "ln -s app/empty entry/to-empty");
  EXPECT_EQ(remove(entry_ + "/unreadable").Body, Success());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(entry_ + "/unreadable")));
  for (const char* link : {"/in", "/to-empty"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(remove(entry_ + link).Body, Success());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(entry_ + link)));
  }
  EXPECT_EQ(dir_->ReadFile("entry/app/b.log"), "inner");
  EXPECT_TRUE(std::filesystem::is_directory(entry_ + "/app/empty"));
}

/// Below a directory its user may not search, every operation fails with its
/// own open (or listing) error, as the machine reports it; so does a link to
/// a missing file inside the entry. Neither counts as outside the entry.
TEST_F(MachineFiles, UnreachablePathsGiveTheOperationsErrors) {
  dir_->Sh("mkdir -p entry/locked/inner && printf x > entry/locked/f && chmod 000 entry/locked && "
           "ln -s a-missing-file entry/dangling-inside");
  struct Row {
    const char* name;
    std::string path;
    const char* cause;
  } rows[] = {
      {"below a directory that may not be searched", entry_ + "/locked/f", "Permission denied"},
      {"a link to a missing file inside", entry_ + "/dangling-inside", "No such file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = msgOf(view(row.path));
    EXPECT_EQ(read.rfind("打开文件失败：", 0), 0u) << read;
    EXPECT_NE(read.find(row.cause), std::string::npos) << read;
  }
  const auto listed = msgOf(readDir(entry_ + "/locked/inner"));
  EXPECT_EQ(listed.rfind("读取目录失败: ", 0), 0u) << listed;
  EXPECT_NE(listed.find("Permission denied"), std::string::npos) << listed;
  const auto written = msgOf(write(entry_ + "/locked/f", "x"));
  EXPECT_EQ(written.rfind("打开文件失败: ", 0), 0u) << written;
  const auto removed = msgOf(remove(entry_ + "/locked/f"));
  EXPECT_EQ(removed.rfind("打开文件失败: ", 0), 0u) << removed;
  // The link itself is there to be removed.
  EXPECT_EQ(remove(entry_ + "/dangling-inside").Body, Success());
  EXPECT_EQ(c_->Upload(fid_, entry_ + "/locked", "up.txt", "payload").Body, Success());
  EXPECT_TRUE(c_->Server().WaitForLog("path: " + entry_ + "/locked, file: up.txt: 创建文件失败: "));
  EXPECT_FALSE(std::filesystem::exists(entry_ + "/a-missing-file"));
}

/// fileId: 0 and text are refused by the route, negative ids name no entry.
TEST_F(MachineFiles, FileIdChecks) {
  const std::string prefix = "/api/machines/" + std::to_string(c_->MachineId()) + "/files/";
  struct Row {
    const char* id;
    const char* msg;
  } rows[] = {{"-3", "文件不存在"}, {"0", "fileId错误"}, {"abc", "fileId错误"}, {"99999999", "文件不存在"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(c_->Call("GET", prefix + row.id + "/read?path=").Body, Failure(row.msg));
    EXPECT_EQ(c_->Call("GET", prefix + row.id + "/read-dir?path=/").Body, Failure(row.msg));
    EXPECT_EQ(c_->Call("DELETE", prefix + row.id + "/remove?path=/x").Body, Failure(row.msg));
  }
  EXPECT_EQ(c_->Call("DELETE", prefix + "abc").Body, Failure("fileId错误"));
}

/// A machine that cannot be reached answers "获取客户端错误" and why.
TEST_F(MachineFiles, UnreachableMachine) {
  c_->Sys().Sql("INSERT INTO t_machine (name, ip, port, username, password) VALUES ('off', '127.0.0.1', 1, 'u', 'p')");
  const auto off = std::stoull(c_->Sys().Scalar("SELECT MAX(id) FROM {db}.t_machine"));
  const auto fid = c_->AddEntry("/tmp", off);
  const auto refused = boost::json::parse(R"({"code":400,"msg":"获取客户端错误","data":{"cause":"connection refused"}})");
  EXPECT_EQ(view("/tmp/x", fid).Body, refused);
  EXPECT_EQ(readDir("/tmp", fid).Body, refused);
  EXPECT_EQ(view(entry_ + "/a.log").Body, Success("hello"));
}

/// An upload answers once received and lands in the background.
TEST_F(MachineFiles, UploadFinishesInTheBackground) {
  std::string content(3'000'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  const auto res = c_->Upload(fid_, entry_ + "/app", "../dir/up.bin", content);
  EXPECT_EQ(res.Body, Success());
  EXPECT_TRUE(testsupport::WaitFor([&] { return dir_->ReadFile("entry/app/up.bin") == content; }));
  EXPECT_TRUE(c_->Server().WaitForLog("--> \"path: " + entry_ + "/app\""));
  // An existing file is replaced; one its user may not write stays as it is.
  EXPECT_EQ(c_->Upload(fid_, entry_, "a.log", "new").Body, Success());
  EXPECT_TRUE(testsupport::WaitFor([&] { return dir_->ReadFile("entry/a.log") == "new"; }));
  dir_->Sh("printf keep > entry/ro.txt && chmod 0444 entry/ro.txt");
  EXPECT_EQ(c_->Upload(fid_, entry_, "ro.txt", "new").Body, Success());
  EXPECT_TRUE(c_->Server().WaitForLog("file: ro.txt: 创建文件失败: "));
  EXPECT_EQ(dir_->ReadFile("entry/ro.txt"), "keep");
  for (const auto& e : std::filesystem::directory_iterator(entry_)) {
    EXPECT_EQ(e.path().filename().string().find(".korvane-"), std::string::npos) << e.path();
  }
}

/// An upload outside the entry answers success, writes nothing and is
/// logged; the server goes on serving.
TEST_F(MachineFiles, UploadOutsideTheEntryWritesNothing) {
  struct Row {
    const char* name;
    std::string path;
    std::string file;
  } rows[] = {
      {"dot-dot escape", entry_ + "/..", "escaped.txt"},
      {"link to a directory outside", entry_ + "/out", "via-link.txt"},
      {"over a link to a file outside", entry_, "outfile"},
      {"a name that climbs", entry_, ".."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(c_->Upload(fid_, row.path, row.file, "payload").Body, Success());
    EXPECT_TRUE(c_->Server().WaitForLog("文件上传失败 machine: " + std::to_string(c_->MachineId()) +
                                        ", fileId: " + std::to_string(fid_) + ", path: " + row.path));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_->Path() + "/escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_->Path() + "/secret/via-link.txt"));
  EXPECT_EQ(dir_->ReadFile("secret/s.txt"), "secret");
  EXPECT_EQ(c_->Upload(99999999, entry_, "x", "payload").Body, Success());
  EXPECT_TRUE(c_->Server().WaitForLog("fileId: 99999999"));
  EXPECT_EQ(view(entry_ + "/a.log").Body, Success("hello"));
}

/// A body without the part "file", or no multipart body at all.
TEST_F(MachineFiles, UploadWithoutAFilePart) {
  const auto noFile = c_->Raw("POST", c_->FilesUrl(fid_, "upload"),
                              testsupport::MultipartBody({{"path", entry_}}, "", "", ""),
                              {{"Content-Type", std::string("multipart/form-data; boundary=") + testsupport::kBoundary}});
  EXPECT_EQ(msgOf(json(noFile)).rfind("读取文件失败: ", 0), 0u) << noFile.Body;
  const auto notMultipart = c_->Raw("POST", c_->FilesUrl(fid_, "upload"), "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(msgOf(json(notMultipart)).rfind("读取文件失败: ", 0), 0u) << notMultipart.Body;
  const auto viewer = c_->Sys().Token(77, "viewer");
  EXPECT_EQ(c_->Sys().Call("POST", c_->FilesUrl(fid_, "upload"), viewer, "").Code(), 501);
}

/// A file part without a file name, or more file parts than a form may
/// spool, is answered "读取文件失败: ..." at once, and the server goes on.
TEST_F(MachineFiles, UploadPartsThatCannotBeHad) {
  const std::string type = std::string("multipart/form-data; boundary=") + testsupport::kBoundary;
  const auto unnamed = c_->Raw("POST", c_->FilesUrl(fid_, "upload"),
                               testsupport::MultipartBody({{"path", entry_}}, "file", "", "payload"),
                               {{"Content-Type", type}});
  EXPECT_EQ(json(unnamed).Body, Failure("读取文件失败: the file part has an empty file name")) << unnamed.Body;
  std::string many;
  for (int i = 0; i < 17; ++i) {
    many += std::string("--") + testsupport::kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f" +
            std::to_string(i) + "\"\r\n\r\npayload\r\n";
  }
  many += std::string("--") + testsupport::kBoundary + "--\r\n";
  const auto tooMany = c_->Raw("POST", c_->FilesUrl(fid_, "upload"), many, {{"Content-Type", type}});
  EXPECT_EQ(json(tooMany).Body, Failure("读取文件失败: multipart: more than 16 file parts")) << tooMany.Body;
  EXPECT_EQ(view(entry_ + "/a.log").Body, Success("hello"));
}

}  // namespace
