// Managing files below an entry over real HTTP against the shared private
// sshd: the listing's mode, time, owner and link members, new folders,
// rename and move, mode changes, the confirmed removal of a directory with
// its content and a directory's tar.gz download, each kept inside the entry
// (symbolic links included).
#include "tests/support/files_console.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

using testsupport::Failure;
using testsupport::FilesConsole;
using testsupport::RemoteDir;
using testsupport::ShellOutput;

namespace {

const std::string kRefused = "无权访问该目录或文件";

class MachineFileOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    c_ = new FilesConsole("machine_file_ops", testsupport::SshdFromEnv(), {},
                          {"machine:file:mkdir", "machine:file:rename", "machine:file:chmod", "machine:file:rmtree",
                           "machine:file:tar"});
  }
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }

  void SetUp() override {
    dir_ = std::make_unique<RemoteDir>(c_->Sshd(),
                                       std::string("ops_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // entry/ is the configured entry; secret/ lies outside, reachable
    // through the links out and outfile.
    dir_->Sh(
        "mkdir -p entry/app entry/tree/a/b secret && printf hello > entry/a.log && printf s > secret/s.txt && "
        "printf 1 > entry/tree/one && printf 2 > entry/tree/a/two && printf 3 > entry/tree/a/b/three && "
        "ln -s ../../secret entry/tree/a/esc && ln -s ../secret entry/out && ln -s ../secret/s.txt entry/outfile && "
        "ln -s app entry/in && ln -s a.log entry/alias && ln -s ../secret/new.txt entry/dangling");
    entry_ = dir_->Path() + "/entry";
    fid_ = c_->AddEntry(entry_);
  }

  testsupport::JsonAnswer post(const std::string& op, boost::json::object body) {
    return c_->Call("POST", c_->FilesUrl(fid_, op), boost::json::serialize(body));
  }
  std::string msgOf(const testsupport::JsonAnswer& a) { return a.Body.is_null() ? "<not json>" : a.Msg(); }
  bool exists(const std::string& relative) const {
    return std::filesystem::exists(std::filesystem::symlink_status(dir_->Path() + "/" + relative));
  }

  static FilesConsole* c_;
  std::unique_ptr<RemoteDir> dir_;
  std::string entry_;
  std::uint64_t fid_ = 0;
};

FilesConsole* MachineFileOps::c_ = nullptr;

/// A listing tells each entry's mode, time, owner and group; a link shows
/// as a link with its target and what it leads to, without being followed.
TEST_F(MachineFileOps, ListingTellsModesOwnersAndLinks) {
  dir_->Sh("chmod 640 entry/a.log && touch -d '2026-01-02 03:04:05Z' entry/a.log");
  const auto res = c_->Call("GET", c_->FilesUrl(fid_, "read-dir") + "?path=" + testsupport::QueryEscape(entry_));
  ASSERT_EQ(res.Code(), 200) << res.Body;
  std::map<std::string, boost::json::object> byName;
  for (const auto& e : res.Data().as_array()) byName[std::string(e.at("name").as_string())] = e.as_object();

  const auto& file = byName["a.log"];
  EXPECT_EQ(file.at("type"), "-");
  EXPECT_EQ(file.at("mode"), "-rw-r-----");
  EXPECT_EQ(boost::json::value_to<std::string>(file.at("owner")), c_->Sshd().User);
  EXPECT_FALSE(file.at("group").as_string().empty());
  EXPECT_TRUE(std::regex_match(std::string(file.at("mtime").as_string()),
                               std::regex(R"(2026-01-0[12]T\d\d:04:05(Z|[+-]\d\d:\d\d))")))
      << file.at("mtime");
  EXPECT_TRUE(file.at("link").is_null());
  EXPECT_TRUE(file.at("linkType").is_null());
  EXPECT_EQ(byName["app"].at("type"), "d");
  EXPECT_EQ(byName["app"].at("mode").as_string().front(), 'd');

  struct Row {
    const char* name;
    const char* link;
    const char* linkType;  // nullptr: dangling
  } links[] = {
      {"in", "app", "d"},
      {"alias", "a.log", "-"},
      {"out", "../secret", "d"},
      {"outfile", "../secret/s.txt", "-"},
      {"dangling", "../secret/new.txt", nullptr},
  };
  for (const auto& r : links) {
    SCOPED_TRACE(r.name);
    const auto& e = byName[r.name];
    EXPECT_EQ(e.at("type"), "-");  // as the listing always told it
    EXPECT_EQ(e.at("mode").as_string().front(), 'l');
    EXPECT_EQ(boost::json::value_to<std::string>(e.at("link")), r.link);
    if (r.linkType) {
      EXPECT_EQ(boost::json::value_to<std::string>(e.at("linkType")), r.linkType);
    } else {
      EXPECT_TRUE(e.at("linkType").is_null());
    }
  }
}

/// New folders: inside the entry only, never through a link out of it.
TEST_F(MachineFileOps, MakeDirStaysInside) {
  EXPECT_EQ(post("mkdir", {{"path", entry_ + "/new"}}).Code(), 200);
  EXPECT_TRUE(std::filesystem::is_directory(entry_ + "/new"));
  EXPECT_TRUE(c_->Server().WaitForLog("新建文件夹"));
  const auto again = post("mkdir", {{"path", entry_ + "/new"}});
  EXPECT_EQ(msgOf(again).rfind("创建文件夹失败: ", 0), 0u) << again.Body;

  struct Row {
    const char* name;
    std::string path;
  } refused[] = {
      {"outside", dir_->Path() + "/secret/made"},
      {"dot-dot", entry_ + "/../made"},
      {"through a link", entry_ + "/out/made"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(msgOf(post("mkdir", {{"path", r.path}})), kRefused);
  }
  EXPECT_FALSE(exists("secret/made"));
  EXPECT_FALSE(exists("made"));
  EXPECT_EQ(msgOf(post("mkdir", {})), "路径不能为空");
}

/// Rename and move within the entry; a link is moved as a link; nothing is
/// replaced, nothing leaves the entry, the entry itself stays.
TEST_F(MachineFileOps, RenameWithinTheEntry) {
  EXPECT_EQ(post("rename", {{"path", entry_ + "/a.log"}, {"to", entry_ + "/app/b.log"}}).Code(), 200);
  EXPECT_EQ(dir_->ReadFile("entry/app/b.log"), "hello");
  EXPECT_FALSE(exists("entry/a.log"));
  EXPECT_EQ(post("rename", {{"path", entry_ + "/out"}, {"to", entry_ + "/out2"}}).Code(), 200);
  EXPECT_TRUE(std::filesystem::is_symlink(entry_ + "/out2"));
  EXPECT_EQ(dir_->ReadFile("secret/s.txt"), "s");

  struct Row {
    const char* name;
    std::string from;
    std::string to;
    std::string msg;
  } refused[] = {
      {"out of the entry", entry_ + "/app/b.log", dir_->Path() + "/secret/b.log", kRefused},
      {"out through a link", entry_ + "/app/b.log", entry_ + "/out2/b.log", kRefused},
      {"from outside", dir_->Path() + "/secret/s.txt", entry_ + "/s.txt", kRefused},
      {"the entry itself", entry_, entry_ + "/app/x", "不能移动文件配置的根目录"},
      {"onto an existing file", entry_ + "/app/b.log", entry_ + "/tree/one", "重命名失败: "},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const auto a = post("rename", {{"path", r.from}, {"to", r.to}});
    EXPECT_EQ(msgOf(a).rfind(r.msg, 0), 0u) << a.Body;
  }
  EXPECT_EQ(dir_->ReadFile("entry/app/b.log"), "hello");
  EXPECT_EQ(dir_->ReadFile("entry/tree/one"), "1");
  EXPECT_FALSE(exists("secret/b.log"));
}

/// Mode changes: octal text, inside the entry, never on a link.
TEST_F(MachineFileOps, ChangeMode) {
  const auto modeOf = [&](const std::string& relative) {
    return std::filesystem::status(dir_->Path() + "/" + relative).permissions() & std::filesystem::perms::mask;
  };
  EXPECT_EQ(post("chmod", {{"path", entry_ + "/a.log"}, {"mode", "600"}}).Code(), 200);
  EXPECT_EQ(modeOf("entry/a.log"), std::filesystem::perms(0600));
  EXPECT_EQ(post("chmod", {{"path", entry_ + "/app"}, {"mode", "0750"}}).Code(), 200);
  EXPECT_EQ(modeOf("entry/app"), std::filesystem::perms(0750));

  const auto secretBefore = modeOf("secret/s.txt");
  struct Row {
    const char* name;
    std::string path;
    std::string mode;
    std::string msg;
  } refused[] = {
      {"not octal", entry_ + "/a.log", "rwx", "权限格式错误，应为三或四位八进制数字，如 755"},
      {"too long", entry_ + "/a.log", "07777", "权限格式错误，应为三或四位八进制数字，如 755"},
      {"a link", entry_ + "/alias", "777", "符号链接不能修改权限"},
      {"a link out", entry_ + "/outfile", "777", kRefused},
      {"through a link", entry_ + "/out/s.txt", "777", kRefused},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(msgOf(post("chmod", {{"path", r.path}, {"mode", r.mode}})), r.msg);
  }
  EXPECT_EQ(modeOf("secret/s.txt"), secretBefore);
  EXPECT_EQ(modeOf("entry/a.log"), std::filesystem::perms(0600));
}

/// A directory with content goes only with the count the operator confirmed,
/// links inside removed as links (what they lead to stays).
TEST_F(MachineFileOps, RemoveTreeAfterTheConfirmedCount) {
  const std::string tree = entry_ + "/tree";
  const auto count = c_->Call("GET", c_->FilesUrl(fid_, "count") + "?path=" + testsupport::QueryEscape(tree));
  ASSERT_EQ(count.Code(), 200) << count.Body;
  // one, a, a/two, a/b, a/b/three, a/esc
  ASSERT_EQ(count.Data().at("count"), 6);

  const auto removeTree = [&](const std::string& path, const std::string& n) {
    return c_->Call("DELETE", c_->FilesUrl(fid_, "remove-tree") + "?path=" + testsupport::QueryEscape(path) +
                                  "&count=" + n);
  };
  // The plain removal still refuses a directory with content.
  const auto plain = c_->Call("DELETE", c_->FilesUrl(fid_, "remove") + "?path=" + testsupport::QueryEscape(tree));
  EXPECT_EQ(msgOf(plain).rfind("删除文件失败: ", 0), 0u) << plain.Body;

  dir_->Sh("printf 4 > entry/tree/a/four");
  EXPECT_EQ(msgOf(removeTree(tree, "6")), "目录内容已变化，请重新确认删除");
  EXPECT_TRUE(exists("entry/tree/a/four"));
  EXPECT_EQ(msgOf(removeTree(tree, "")), "请先确认要删除的条目数");

  struct Row {
    const char* name;
    std::string path;
    std::string msg;
  } refused[] = {
      {"the entry itself", entry_, "不能删除文件配置的根目录"},
      {"a link to a directory", entry_ + "/in", "该路径不是目录"},
      {"a link out", entry_ + "/out", "该路径不是目录"},
      {"through a link", entry_ + "/out/x", kRefused},
      {"outside", dir_->Path() + "/secret", kRefused},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(msgOf(removeTree(r.path, "0")), r.msg);
  }

  EXPECT_EQ(removeTree(tree, "7").Code(), 200);
  EXPECT_FALSE(exists("entry/tree"));
  EXPECT_EQ(dir_->ReadFile("secret/s.txt"), "s");
  EXPECT_TRUE(exists("entry/app"));
  EXPECT_TRUE(c_->Server().WaitForLog("删除文件夹及其内容"));
}

/// A directory downloads as a tar.gz that lists and unpacks back as it is:
/// contents, modes, long names and link targets; links are stored as links
/// (what they lead to, inside or out, is not in the archive). Only
/// directories inside the entry are packed, and only with the code.
TEST_F(MachineFileOps, DirectoryDownloadsAsATarGz) {
  const std::string longName(120, 'n');
  const std::string longTarget = "../" + std::string(110, 't');
  dir_->Sh("chmod 640 entry/tree/one && mkfifo entry/tree/pipe && printf long > entry/tree/a/" + longName +
           " && ln -s " + longTarget + " entry/tree/a/far && ln -s two entry/tree/a/near && mkdir entry/tree/empty");
  auto res = c_->Raw("GET", c_->FilesUrl(fid_, "tar") + "?path=" + testsupport::QueryEscape(entry_ + "/tree"));
  ASSERT_EQ(res.Status, 200) << res.Body.substr(0, 200);
  EXPECT_NE(res.Header["content-disposition"].find("tree.tar.gz"), std::string::npos) << res.Header["content-disposition"];
  testsupport::TempDir local("kv-tar");
  std::ofstream(local.Path() + "/t.tar.gz", std::ios::binary) << res.Body;
  ShellOutput("mkdir " + local.Path() + "/x && tar -xzf " + local.Path() + "/t.tar.gz -C " + local.Path() + "/x");
  const std::string x = local.Path() + "/x/tree";
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(x + "/one"), "1");
  EXPECT_EQ(read(x + "/a/two"), "2");
  EXPECT_EQ(read(x + "/a/b/three"), "3");
  EXPECT_EQ(read(x + "/a/" + longName), "long");
  EXPECT_TRUE(std::filesystem::is_directory(x + "/empty"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(x + "/pipe")));
  const std::map<std::string, std::string> links{{"a/esc", "../../secret"}, {"a/far", longTarget}, {"a/near", "two"}};
  for (const auto& [name, target] : links) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::is_symlink(x + "/" + name));
    EXPECT_EQ(std::filesystem::read_symlink(x + "/" + name).string(), target);
  }
  // The listing names every member once, with the modes of the machine.
  const auto listing = ShellOutput("tar -tvzf " + local.Path() + "/t.tar.gz");
  EXPECT_NE(listing.find("-rw-r----- "), std::string::npos) << listing;
  EXPECT_EQ(ShellOutput("tar -tzf " + local.Path() + "/t.tar.gz | LC_ALL=C sort | tr '\\n' ' '"),
            "tree/ tree/a/ tree/a/b/ tree/a/b/three tree/a/esc tree/a/far tree/a/near tree/a/" + longName +
                " tree/a/two tree/empty/ tree/one ");
  EXPECT_EQ(listing.find("s.txt"), std::string::npos);
  EXPECT_TRUE(c_->Server().WaitForLog("打包下载文件夹"));

  struct Row {
    const char* name;
    std::string path;
    std::string msg;
  } refused[] = {
      {"outside", dir_->Path() + "/secret", kRefused},
      {"a link out", entry_ + "/out", kRefused},
      {"through a link", entry_ + "/out/x", kRefused},
      {"a link to a directory inside", entry_ + "/in", "该路径不是目录"},
      {"a file", entry_ + "/a.log", "该路径不是目录"},
      {"no path", "", "路径不能为空"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(msgOf(c_->Call("GET", c_->FilesUrl(fid_, "tar") + "?path=" + testsupport::QueryEscape(r.path))), r.msg);
  }
  const auto viewer = c_->Sys().Token(77, "viewer");
  EXPECT_EQ(c_->Sys().Call("GET", c_->FilesUrl(fid_, "tar") + "?path=" + testsupport::QueryEscape(entry_), viewer).Code(),
            501);
}

}  // namespace
