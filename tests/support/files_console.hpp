#pragma once
// The real console with a machine on the shared private sshd and an operator
// holding every file right, for tests of the machine file routes.
#include "tests/support/db_console.hpp"  // QueryEscape
#include "tests/support/sshd_env.hpp"
#include "tests/support/sys_console.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

/// A multipart/form-data body; fields in order, then the file part when
/// fileName is set. The boundary is kBoundary.
std::string MultipartBody(const std::map<std::string, std::string>& fields, const std::string& fileField,
                          const std::string& fileName, const std::string& content);
inline constexpr const char* kBoundary = "korvane-test-boundary-7d1f";
/// A multipart/form-data body told in two halves around a file's bytes (for
/// files too large to hold): the fields in order and the file part's head,
/// and what follows the file's bytes.
std::string MultipartHead(const std::map<std::string, std::string>& fields, const std::string& fileField,
                          const std::string& fileName);
std::string MultipartTail();

/// A progress callback for FilesConsole::UploadFile that runs hold() once,
/// before the rest is sent, as soon as at least after bytes of the file are:
/// the client holds the rest of the body back until hold returns.
std::function<void(std::uint64_t)> HoldAfter(std::uint64_t after, std::function<void()> hold);

/// The names of the temporary files of uploads (".NAME.korvane-XXXXXX") in
/// the local directory dir, and the bytes they hold together.
std::vector<std::string> UploadTemps(const std::string& dir);
std::uint64_t UploadTempBytes(const std::string& dir);

class FilesConsole {
 public:
  explicit FilesConsole(const std::string& name);
  /// The same with the machine on the given server (e.g. a PrivateSshd's),
  /// the console's settings and more codes for the operator (say
  /// "machine:terminal").
  FilesConsole(const std::string& name, SshdEnv sshd, ConsoleOptions opts = {},
               const std::vector<std::string>& moreCodes = {});

  SysConsole& Sys() { return sys_; }
  ConsoleServer& Server() { return sys_.Server(); }
  const SshdEnv& Sshd() const { return sshd_; }
  std::uint64_t MachineId() const { return machineId_; }
  const std::string& Token() const { return token_; }

  /// Saves an entry with the path on the machine (0: the console's machine)
  /// and returns its id.
  std::uint64_t AddEntry(const std::string& path, std::uint64_t machineId = 0);
  /// A call with the operator's token; the answer as JSON.
  JsonAnswer Call(const std::string& method, const std::string& target, const std::string& body = "");
  /// A call with the operator's token; the answer as it came.
  HttpResponse Raw(const std::string& method, const std::string& target, const std::string& body = "",
                   std::map<std::string, std::string> headers = {});
  /// GET .../files/FID/read?path=PATH[&type=TYPE].
  HttpResponse Read(std::uint64_t fid, const std::string& path, const std::string& type = "");
  /// POST .../files/FID/upload with the form field path and the part "file".
  JsonAnswer Upload(std::uint64_t fid, const std::string& path, const std::string& fileName,
                    const std::string& content);
  /// The same for a local file too large to hold, sent from disk;
  /// progress(bytes so far) after each piece.
  HttpResponse UploadFile(std::uint64_t fid, const std::string& path, const std::string& fileName,
                          const std::string& localFile, const std::function<void(std::uint64_t)>& progress = {});
  std::string FilesUrl(std::uint64_t fid, const std::string& op) const;

 private:
  SshdEnv sshd_;
  SysConsole sys_;
  std::string token_;
  std::uint64_t machineId_ = 0;
};

/// A fresh directory below the test account's home, owned by the account;
/// removed by the destructor.
class RemoteDir {
 public:
  RemoteDir(const SshdEnv& env, const std::string& name);
  ~RemoteDir();
  const std::string& Path() const { return path_; }
  /// Runs the shell commands in the directory as root, then gives everything
  /// in it to the test account.
  void Sh(const std::string& commands) const;
  std::string ReadFile(const std::string& relative) const;

 private:
  std::string path_;
  std::string user_;
};

}  // namespace testsupport
