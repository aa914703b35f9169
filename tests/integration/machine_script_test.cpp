// The machine-script routes over real HTTP against the shared private sshd:
// listing, saving, deleting and running stored scripts, values that stay data,
// and bounded output.
#include "tests/support/db_console.hpp"
#include "tests/support/script_console.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using testsupport::Failure;
using testsupport::JsonAnswer;
using testsupport::QueryEscape;
using testsupport::ScriptConsole;
using testsupport::Success;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kShared = 9999999;
const boost::json::value kServerError = boost::json::parse(R"({"code":500,"msg":"server error","data":null})");
const boost::json::value kTokenError = boost::json::parse(R"({"code":501,"msg":"token error","data":null})");

class MachineScripts : public ::testing::Test {
 protected:
  MachineScripts() : c_("machine_script") {}
  std::string scalar(const std::string& sql) { return c_.Console().Scalar(sql); }
  std::vector<std::string> names(const JsonAnswer& page) {
    std::vector<std::string> out;
    for (const auto& s : page.Data().at("list").as_array()) out.emplace_back(s.at("name").as_string());
    return out;
  }
  ScriptConsole c_;
};

/// A machine lists its own scripts only, newest first and in pages; the shared
/// scripts are listed under 9999999 alone.
TEST_F(MachineScripts, ListingPerMachine) {
  const auto m = c_.MachineId();
  c_.AddScript(m, "own-1", "echo 1");
  c_.AddScript(kShared, "shared-1", "echo s1");
  c_.AddScript(m, "own-2", "echo 2");
  c_.AddScript(m + 1, "other", "echo o");
  c_.AddScript(kShared, "shared-2", "echo s2");

  struct Row {
    std::string machine;
    std::string query;
    std::vector<std::string> want;
    int total;
  } rows[] = {
      {std::to_string(m), "", {"own-2", "own-1"}, 2},
      {std::to_string(m), "pageNum=2&pageSize=1", {"own-1"}, 2},
      {std::to_string(kShared), "", {"shared-2", "shared-1"}, 2},
      {std::to_string(m + 1), "", {"other"}, 1},
      {"424242", "", {}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.machine + "?" + r.query);
    const auto res = c_.Call("GET", "/api/machines/" + r.machine + "/scripts" + (r.query.empty() ? "" : "?" + r.query));
    ASSERT_EQ(res.Code(), 200) << res.Body;
    EXPECT_EQ(names(res), r.want);
    EXPECT_EQ(res.Data().at("total"), r.total);
  }
  const auto one = c_.Call("GET", "/api/machines/" + std::to_string(kShared) + "/scripts?pageSize=1");
  const auto& item = one.Data().at("list").at(0).as_object();
  std::set<std::string> keys;
  for (const auto& kv : item) keys.insert(std::string(kv.key()));
  EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "script", "type", "description", "machineId"}));
  EXPECT_EQ(item.at("script"), "echo s2");
  EXPECT_EQ(item.at("machineId"), kShared);
  EXPECT_EQ(item.at("type"), 1);
  EXPECT_EQ(item.at("description"), "d");

  for (const char* bad : {"0", "abc", "12x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(c_.Call("GET", std::string("/api/machines/") + bad + "/scripts").Body, Failure("machineId错误"));
  }
  EXPECT_EQ(c_.Console().Call("GET", "/api/machines/1/scripts", "").Body, kTokenError);
}

/// Saving checks the body's machine (not the route's), except for shared
/// scripts; keys match without regard to case; an update keeps what it
/// leaves out.
TEST_F(MachineScripts, Save) {
  const auto m = c_.MachineId();
  struct Row {
    const char* name;
    std::string body;
    boost::json::value want;
    std::string stored;  // name, machine, type, description, script of the newest row
  } rows[] = {
      {"a machine that does not exist", R"({"name":"x","machineId":424242,"script":"echo"})", Failure("该机器不存在"), ""},
      {"no machine at all", R"({"name":"x","script":"echo"})", Failure("该机器不存在"), ""},
      {"shared, no machine needed", R"({"name":"shared","machineId":9999999,"type":2,"description":"d1","script":"ls"})",
       Success(), "shared 9999999 2 d1 ls"},
      {"the machine, keys in other cases",
       R"({"NAME":"own","MachineID":)" + std::to_string(m) + R"(,"Type":3,"DESCRIPTION":"d2","Script":"echo {{.a}}"})",
       Success(), "own " + std::to_string(m) + " 3 d2 echo {{.a}}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(c_.Call("POST", "/api/machines/1/scripts", r.body).Body, r.want);
    const auto newest = scalar(
        "SELECT CONCAT_WS(' ', name, machine_id, type, description, script) FROM `{db}`.t_machine_script ORDER BY id "
        "DESC LIMIT 1");
    EXPECT_EQ(newest, r.stored);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM `{db}`.t_machine_script"), "2");
  EXPECT_EQ(scalar("SELECT CONCAT(creator_id, ' ', creator) FROM `{db}`.t_machine_script WHERE name = 'own'"),
            "9000 operator");

  const auto id = scalar("SELECT id FROM `{db}`.t_machine_script WHERE name = 'own'");
  EXPECT_EQ(c_.Call("POST", "/api/machines/1/scripts",
                    R"({"id":)" + id + R"(,"machineId":)" + std::to_string(m) + R"(,"script":"echo new"})")
                .Body,
            Success());
  EXPECT_EQ(scalar("SELECT CONCAT_WS(' ', name, type, description, script, modifier) FROM `{db}`.t_machine_script "
                   "WHERE id = " + id),
            "own 3 d2 echo new operator");
  // The saved form is logged under its member names, as a form without key names is.
  const std::string logged = R"(--> {"Id":)" + id + R"(,"Name":"","MachineId":)" + std::to_string(m) +
                             R"(,"Type":0,"Description":"","Script":"echo new"})";
  EXPECT_TRUE(c_.Server().WaitForLog(logged)) << c_.Server().Process().Stderr();
  EXPECT_TRUE(std::regex_search(c_.Server().Process().Stderr(),
                                std::regex(R"(\[POST=/api/machines/1/scripts\] : 保存脚本 ->\d+ms\n--> \{"Id":)" + id)));

  // A body that does not fit the form, and a caller without the code.
  EXPECT_EQ(c_.Call("POST", "/api/machines/1/scripts", R"({"machineId":"x"})").Code(), 400);
  EXPECT_EQ(c_.Console().Call("POST", "/api/machines/1/scripts", c_.Console().Token(9000, "operator"),
                              R"({"name":"x","machineId":9999999})")
                .Code(),
            200);  // the operator's own token carries the code
  EXPECT_EQ(c_.Console().Call("POST", "/api/machines/1/scripts", c_.Console().Token(1, "nobody"),
                              R"({"name":"y","machineId":9999999})")
                .Body,
            kTokenError);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM `{db}`.t_machine_script WHERE name = 'y'"), "0");
}

/// A script is deleted by id through a route naming any machine; the log line
/// names what was deleted.
TEST_F(MachineScripts, Delete) {
  const auto id = c_.AddScript(c_.MachineId(), "gone", "echo bye");
  const auto keep = c_.AddScript(kShared, "kept", "echo hi");
  struct Row {
    std::string target;
    boost::json::value want;
  } rows[] = {
      {"/api/machines/777/scripts/" + std::to_string(id), Success()},
      {"/api/machines/777/scripts/" + std::to_string(id), Failure("该脚本不存在")},
      {"/api/machines/1/scripts/424242", Failure("该脚本不存在")},
      {"/api/machines/1/scripts/0", Failure("scriptId错误")},
      {"/api/machines/1/scripts/-1", Failure("scriptId错误")},
      {"/api/machines/1/scripts/abc", Failure("scriptId错误")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(c_.Call("DELETE", r.target).Body, r.want);
  }
  EXPECT_EQ(scalar("SELECT GROUP_CONCAT(id) FROM `{db}`.t_machine_script"), std::to_string(keep));
  EXPECT_TRUE(c_.Server().WaitForLog("删除脚本"));
  EXPECT_TRUE(c_.Server().WaitForLog("[scriptId: " + std::to_string(id) + ", name: gone, desc: d, script: echo bye]"));

  // A delete the database refuses.
  c_.Console().RefuseWrites("t_machine_script", "DELETE");
  EXPECT_EQ(c_.Call("DELETE", "/api/machines/1/scripts/" + std::to_string(keep)).Body, Failure("删除失败"));
  EXPECT_TRUE(c_.Server().WaitForLog("删除失败: "));
}

/// Runs that are refused before anything is sent to a machine.
TEST_F(MachineScripts, RunRefused) {
  const auto m = c_.MachineId();
  const auto own = c_.AddScript(m, "own", "echo own");
  const auto other = c_.AddScript(m + 1, "other", "echo other");
  const auto off = c_.AddUnreachableMachine();
  const auto offScript = c_.AddScript(off, "off", "echo off");
  struct Row {
    std::string machine, script;
    boost::json::value want;
  } rows[] = {
      {std::to_string(m), std::to_string(other), Failure("该脚本不属于该机器")},
      {std::to_string(m + 1), std::to_string(own), Failure("该脚本不属于该机器")},
      {std::to_string(m), "424242", Failure("该脚本不存在")},
      {std::to_string(m), "0", Failure("scriptId错误")},
      {std::to_string(m), "-1", Failure("scriptId错误")},
      {std::to_string(m), "abc", Failure("scriptId错误")},
      {"0", std::to_string(own), Failure("machineId错误")},
      {"abc", std::to_string(own), Failure("machineId错误")},
      {"abc", "0", Failure("scriptId错误")},  // the script id is read first
      {std::to_string(off), std::to_string(offScript),
       boost::json::parse(R"({"code":400,"msg":"获取客户端错误","data":{"cause":"connection refused"}})")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.machine + "/" + r.script);
    EXPECT_EQ(c_.Run(r.machine, r.script).Body, r.want);
  }
  EXPECT_TRUE(c_.Server().WaitForLog("获取客户端错误: "));
  EXPECT_EQ(c_.Console().Call("GET", "/api/machines/1/scripts/1/run", c_.Console().Token(1, "nobody")).Body,
            kTokenError);
}

/// Run parameters from the query, the answer being the command's output.
TEST_F(MachineScripts, RunWithParameters) {
  const auto m = c_.MachineId();
  const auto plain = c_.AddScript(m, "plain", "echo {{.name}}");
  const auto quoted = c_.AddScript(kShared, "quoted", "echo \"{{.name}}\"");
  const auto cond = c_.AddScript(m, "cond", "{{if .dir}}ls -d {{.dir}}{{else}}echo no dir{{end}}");
  struct Row {
    const char* name;
    std::uint64_t script;
    std::string query;
    std::string want;
  } rows[] = {
      {"a value", plain, "params[name]=abc", "abc\n"},
      {"a value in quotes (shared script)", quoted, "params[name]=abc", "abc\n"},
      {"a missing parameter", plain, "", "<no value>\n"},
      {"a missing parameter in quotes", quoted, "params[other]=x", "<no value>\n"},
      {"the first of two values", plain, "params[name]=first&params[name]=second", "first\n"},
      {"other keys ignored", plain, "name=x&params=y&params[]=z&param[name]=w&xparams[name]=v&params[name]=abc",
       "abc\n"},
      {"brackets percent-encoded", plain, "params%5Bname%5D=abc", "abc\n"},
      {"brackets raw and encoded mixed", plain, "params[name%5D=abc", "abc\n"},
      {"an encoded value with blanks", quoted, "params[name]=a%20%20b+c", "a  b c\n"},
      {"a Chinese value", plain, "params[name]=" + QueryEscape("机器"), "机器\n"},
      {"a condition true", cond, "params[dir]=/tmp", "/tmp\n"},
      {"a condition false", cond, "params[dir]=", "no dir\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(c_.Run(m, r.script, r.query).Body, Success(boost::json::string(r.want)));
  }
  EXPECT_TRUE(c_.Server().WaitForLog("执行机器脚本"));
  EXPECT_TRUE(c_.Server().WaitForLog("[machineId: " + std::to_string(m) + ", scriptId: " + std::to_string(cond) +
                                     ", name: cond]"));
}

/// A failing command answers its exit status in the message and, as data,
/// its output and exit status; a malformed template answers the server-error
/// envelope and is logged.
TEST_F(MachineScripts, RunFailures) {
  const auto m = c_.MachineId();
  const auto failed = [](const std::string& msg, const std::string& output, boost::json::value exitStatus) {
    auto v = Failure(msg);
    v.as_object()["data"] = boost::json::object{{"output", output}, {"exitStatus", exitStatus}};
    return v;
  };
  struct Row {
    const char* name;
    std::string script;
    boost::json::value want;
    std::string logged;
  } rows[] = {
      {"non-zero exit", "echo printed; sleep 0.2; echo to-stderr >&2; exit 3",
       failed("执行命令失败：process exited with status 3", "printed\nto-stderr\n", 3),
       "执行命令失败：process exited with status 3"},
      {"command not found", "exec 2>&1; no-such-command-kv 2>/dev/null",
       failed("执行命令失败：process exited with status 127", "", 127), ""},
      {"killed by a signal", "echo going; kill -TERM $$", failed("执行命令失败：process killed by signal TERM", "going\n", -1),
       ""},
      {"unclosed action", "echo {{.name", kServerError, "template: tmpl:1: unclosed action"},
      {"unknown action", "echo {{name}}", kServerError, "template: tmpl:1: unknown action {{name}}"},
      {"unclosed if", "{{if .a}}\necho", kServerError, "template: tmpl:2: unexpected EOF"},
      {"a value after a backslash", "echo \\{{.a}}", kServerError, "a value cannot follow a backslash"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto id = c_.AddScript(m, r.name, r.script);
    EXPECT_EQ(c_.Run(m, id, "params[a]=x").Body, r.want);
    if (!r.logged.empty()) {
      EXPECT_TRUE(c_.Server().WaitForLog(r.logged));
    }
  }
  // The failed run is logged with its parameter line too.
  EXPECT_TRUE(c_.Server().WaitForLog("name: non-zero exit]"));
}

/// A failed run keeps the end of a long output: at most 1 MiB, the newest.
TEST_F(MachineScripts, FailedRunKeepsTheEndOfItsOutput) {
  const auto m = c_.MachineId();
  const auto id = c_.AddScript(m, "long failure", "head -c 3000000 /dev/zero | tr '\\0' a; echo; echo the-end; exit 4");
  const auto res = c_.Run(m, id);
  ASSERT_EQ(res.Code(), 400) << res.Msg();
  EXPECT_EQ(res.Msg(), "执行命令失败：process exited with status 4");
  const auto output = std::string(res.Data().at("output").as_string());
  EXPECT_EQ(output.size(), 1u << 20);
  EXPECT_EQ(output.substr(output.size() - 9), "\nthe-end\n");
  EXPECT_EQ(res.Data().at("exitStatus"), 4);
}

/// Values are data in every quoting context: nothing they contain runs, and
/// each comes back printed as it was sent. Where bash reads the place as
/// arithmetic (or as a variable name, whose subscript is arithmetic) only a
/// whole number stands: 41 gives its result and every other value fails the
/// run with the server-error answer before anything is sent.
TEST_F(MachineScripts, ValuesNeverRun) {
  const auto m = c_.MachineId();
  const std::vector<std::string> values = {
      "x; touch F",     "$(touch F)",        "`touch F`", "'; touch F; '", "\"; touch F; \"", "\ntouch F",
      "a && touch F || touch F", "x[$(touch F)]", "$(id > F)", "a[$(touch F)]+1", "}X", "x}; touch F; {",
      "<(touch F)",
  };
  struct Place {
    const char* name;
    std::string script;
    bool arith;               // refuses every value but a whole number
    std::string want41;       // the output for the value 41
  } places[] = {
      {"unquoted", "echo {{.v}}", false, "41\n"},
      {"double-quoted", "echo \"{{.v}}\"", false, "41\n"},
      {"single-quoted", "echo '{{.v}}'", false, "41\n"},
      {"command substitution", "echo \"$(echo {{.v}})\"", false, "41\n"},
      {"a default word", "v=${UNSET_X:-{{.v}}}; echo \"$v\"", false, "41\n"},
      {"a default word in double quotes", "echo \"${UNSET_X:-{{.v}}}\"", false, "41\n"},
      {"$((...))", "echo $((1+{{.v}}))", true, "42\n"},
      {"$((...)) in double quotes", "echo \"$(( {{.v}} * 2 ))\"", true, "82\n"},
      {"((...))", "(( x = {{.v}} + 1 )); echo $x", true, "42\n"},
      {"[[ ... -eq ... ]]", "[[ {{.v}} -eq 41 ]] && echo yes", true, "yes\n"},
      {"let", "let x={{.v}}+1; echo $x", true, "42\n"},
      {"declare -i", "declare -i x={{.v}}; echo $x", true, "41\n"},
      {"typeset -i, then assigned", "typeset -i x; x={{.v}}; echo $x", true, "41\n"},
      {"an array subscript", "a[41]=y; echo ${a[{{.v}}]}", true, "y\n"},
      {"a substring offset", "s=$(printf '%042d' 7); echo ${s:{{.v}}}", true, "7\n"},
  };
  const fs::path f = fs::path(c_.Sshd().Home()) / "F";
  fs::remove(f);
  for (const auto& p : places) {
    SCOPED_TRACE(p.name);
    const auto id = c_.AddScript(m, p.name, p.script);
    EXPECT_EQ(c_.Run(m, id, "params[v]=41").Body, Success(boost::json::string(p.want41)));
    for (const auto& v : values) {
      SCOPED_TRACE("[" + v + "]");
      EXPECT_EQ(c_.Run(m, id, "params[v]=" + QueryEscape(v)).Body,
                p.arith ? kServerError : Success(boost::json::string(v + "\n")));
      EXPECT_FALSE(fs::exists(f));
      fs::remove(f);
    }
  }
  EXPECT_TRUE(c_.Server().WaitForLog("a value inside arithmetic or naming a variable must be a whole number"));
  EXPECT_TRUE(c_.Server().WaitForLog("a value that is no whole number cannot stand before -eq"));
}

/// The default output limit is 64 MiB.
TEST_F(MachineScripts, DefaultOutputLimit) {
  const auto id = c_.AddScript(c_.MachineId(), "big", "head -c 67108865 /dev/zero");
  const auto res = c_.Run(c_.MachineId(), id);
  EXPECT_EQ(res.Msg().rfind("执行命令失败：the output passed the limit of 67108864 bytes; the session on machine ", 0), 0u)
      << res.Msg();
}

/// Output past the configured limit closes the session (the remote command
/// goes too) and fails the run; output up to the limit is answered whole.
TEST(MachineScriptOutput, Bounded) {
  testsupport::ConsoleOptions opts;
  opts.ExtraServerYaml = "  script-output-max-bytes: 1048576\n";
  ScriptConsole c("machine_script_limit", opts);
  const auto m = c.MachineId();
  const std::string tooLarge = "执行命令失败：the output passed the limit of 1048576 bytes; the session on machine ";
  struct Row {
    const char* name;
    std::string script;
    std::size_t wantBytes;  // 0: refused
  } rows[] = {
      {"exactly the limit", "head -c 1048576 /dev/zero | tr '\\0' a", 1048576},
      {"one byte over", "head -c 1048577 /dev/zero | tr '\\0' a", 0},
      {"over, on standard error", "head -c 2000000 /dev/zero | tr '\\0' a >&2", 0},
      {"endless", "exec yes kv-endless-output", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto res = c.Run(m, c.AddScript(m, r.name, r.script));
    if (r.wantBytes != 0) {
      ASSERT_EQ(res.Code(), 200) << res.Msg();
      EXPECT_EQ(res.Data().as_string(), std::string(r.wantBytes, 'a'));
    } else {
      EXPECT_EQ(res.Msg().rfind(tooLarge, 0), 0u) << res.Msg();
      EXPECT_LE(res.Data().at("output").as_string().size(), 1048576u);
    }
  }
  // The endless command ended with its session.
  const std::string stillThere = "pgrep -u " + c.Sshd().User + " -f kv-endless-output || true";
  for (int i = 0; i < 100 && !testsupport::ShellOutput(stillThere).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(testsupport::ShellOutput(stillThere), "");
  // The machine's connection serves the next run.
  EXPECT_EQ(c.Run(m, c.AddScript(m, "after", "echo fine")).Body, Success(boost::json::string("fine\n")));
}

}  // namespace
