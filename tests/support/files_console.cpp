/*
 * Drives the machine file routes of a console as an operator, and prepares and inspects the files
 * on the machine's side. FilesConsole creates the operator, saves the machine under that token and
 * keeps both for its later calls; AddEntry then supplies the file id that the URLs need. Uploads
 * are multipart bodies, either built in memory or streamed from disk between MultipartHead and
 * MultipartTail. RemoteDir and the UploadTemps functions work on local paths, so they rely on the
 * SSH server sharing this file system.
 */
#include "tests/support/files_console.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/http_stream.hpp"
#include "tests/support/machine_console.hpp"

namespace testsupport {

namespace {

const std::vector<std::string> kFileCodes{"machine:file:add", "machine:file:del", "machine:file:write",
                                          "machine:file:upload", "machine:file:rm"};

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds \'
// and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string MultipartHead(const std::map<std::string, std::string>& fields, const std::string& fileField,
                          const std::string& fileName) {
  const std::string dash = std::string("--") + kBoundary;
  std::string head;
  // The map yields the fields sorted by name. Names and values are copied in unescaped, so they
  // must not contain quotes in a name or the boundary in a value.
  for (const auto& [name, value] : fields) {
    head += dash + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  return head + dash + "\r\nContent-Disposition: form-data; name=\"" + fileField + "\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// The leading line break belongs to the boundary, not to the file, so the file's last byte is the
// one just before it.
std::string MultipartTail() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

std::function<void(std::uint64_t)> HoldAfter(std::uint64_t after, std::function<void()> hold) {
  // The flag lives in the function object, so a copy made before the call would hold once more on
  // its own. It is set before hold() runs, which keeps a hold that throws from being repeated.
  // With after at 1.5 MiB and pieces of 1 MiB, the first call does nothing and the second, at 2
  // MiB, holds.
  return [after, hold = std::move(hold), held = false](std::uint64_t sent) mutable {
    if (held || sent < after) return;
    held = true;
    hold();
  };
}

std::vector<std::string> UploadTemps(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.front() == '.' && name.find(".korvane-") != std::string::npos) out.push_back(name);
  }
  return out;
}

std::uint64_t UploadTempBytes(const std::string& dir) {
  std::uint64_t bytes = 0;
  for (const auto& name : UploadTemps(dir)) {
    // An upload may finish and its temporary file vanish between the listing and this call; such a
    // file counts as zero bytes instead of throwing.
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir + "/" + name, ec);
    if (!ec) bytes += size;
  }
  return bytes;
}

std::string MultipartBody(const std::map<std::string, std::string>& fields, const std::string& fileField,
                          const std::string& fileName, const std::string& content) {
  // The choice depends on fileField: when it is empty, the body has only the form fields and
  // fileName and content are ignored.
  if (!fileField.empty()) return MultipartHead(fields, fileField, fileName) + content + MultipartTail();
  std::string body;
  for (const auto& [name, value] : fields) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

FilesConsole::FilesConsole(const std::string& name) : FilesConsole(name, SshdFromEnv()) {}

FilesConsole::FilesConsole(const std::string& name, SshdEnv sshd, ConsoleOptions opts,
                           const std::vector<std::string>& moreCodes)
    : sshd_(std::move(sshd)), sys_(name, std::move(opts)) {
  // The parameter sshd has been moved from by now, so the body reads sshd_. The token must exist
  // before the machine is saved, since that call is made as the operator.
  auto codes = kFileCodes;
  codes.insert(codes.end(), moreCodes.begin(), moreCodes.end());
  token_ = sys_.Operator(codes);
  const auto saved = sys_.Call("POST", "/api/machines", token_, MachineBody(sshd_, "files-machine", sshd_.Password));
  if (saved.Body.is_null() || saved.Code() != 200) throw std::runtime_error("saving the machine failed");
  // The new id is taken as the highest one in the table, which holds as long as nothing else adds
  // a machine at the same time.
  machineId_ = std::stoull(sys_.Scalar("SELECT MAX(id) FROM {db}.t_machine"));
}

std::uint64_t FilesConsole::AddEntry(const std::string& path, std::uint64_t machineId) {
  // A machineId of 0 stands for the console's own machine. Another value changes only the request
  // body; the URL below keeps machineId_.
  boost::json::object body{{"name", "entry"}, {"machineId", machineId ? machineId : machineId_}, {"type", 1},
                           {"path", path}};
  const auto res = Call("POST", "/api/machines/" + std::to_string(machineId_) + "/files", boost::json::serialize(body));
  if (res.Body.is_null() || res.Code() != 200) throw std::runtime_error("saving the entry failed: " + res.Msg());
  return std::stoull(sys_.Scalar("SELECT MAX(id) FROM {db}.t_machine_file"));
}

JsonAnswer FilesConsole::Call(const std::string& method, const std::string& target, const std::string& body) {
  return sys_.Call(method, target, token_, body);
}

HttpResponse FilesConsole::Raw(const std::string& method, const std::string& target, const std::string& body,
                               std::map<std::string, std::string> headers) {
  // This replaces an Authorization header passed by the caller, so Raw cannot be used to test
  // another token.
  headers["Authorization"] = token_;
  return Server().Call(method, target, body, headers);
}

std::string FilesConsole::FilesUrl(std::uint64_t fid, const std::string& op) const {
  return "/api/machines/" + std::to_string(machineId_) + "/files/" + std::to_string(fid) + (op.empty() ? "" : "/" + op);
}

HttpResponse FilesConsole::Read(std::uint64_t fid, const std::string& path, const std::string& type) {
  // Only path is encoded; type is appended as it stands and must already be fit for a URL.
  return Raw("GET", FilesUrl(fid, "read") + "?path=" + QueryEscape(path) + (type.empty() ? "" : "&type=" + type));
}

JsonAnswer FilesConsole::Upload(std::uint64_t fid, const std::string& path, const std::string& fileName,
                                const std::string& content) {
  const auto res =
      Raw("POST", FilesUrl(fid, "upload"), MultipartBody({{"path", path}}, "file", fileName, content),
          {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  JsonAnswer out;
  out.Status = res.Status;
  boost::system::error_code ec;
  out.Body = boost::json::parse(res.Body, ec);
  // A body that is not JSON becomes null, which callers can test with Body.is_null() while Status
  // still holds the HTTP status.
  if (ec) out.Body = nullptr;
  return out;
}

HttpResponse FilesConsole::UploadFile(std::uint64_t fid, const std::string& path, const std::string& fileName,
                                      const std::string& localFile,
                                      const std::function<void(std::uint64_t)>& progress) {
  return StreamPostFile(Server().Port(), FilesUrl(fid, "upload"),
                        {{"Authorization", token_},
                         {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                        MultipartHead({{"path", path}}, "file", fileName), localFile, MultipartTail(), progress);
}

RemoteDir::RemoteDir(const SshdEnv& env, const std::string& name) : path_(env.Home() + "/" + name), user_(env.User) {
  // Leftovers of an earlier run under the same name are removed first. The shell command ":" does
  // nothing, so the last call only hands the new directory to the account.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
  Sh(":");
}

RemoteDir::~RemoteDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void RemoteDir::Sh(const std::string& commands) const {
  // The parentheses run the commands in a subshell, so a cd inside them does not affect what
  // follows, and chown runs only if they succeed. With -h a symbolic link itself changes owner
  // rather than its target, and the colon after the user also sets the account's login group.
  ShellOutput("cd " + shellQuote(path_) + " && (" + commands + ") && chown -hR " + shellQuote(user_ + ":") + " " +
              shellQuote(path_));
}

std::string RemoteDir::ReadFile(const std::string& relative) const {
  std::ifstream in(path_ + "/" + relative, std::ios::binary);
  // The marker tells a file that cannot be opened from an empty one, which gives "".
  if (!in) return "<missing>";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
