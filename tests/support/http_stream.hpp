#pragma once
// HTTP calls whose bodies are too large to hold: a download taken piece by
// piece and an upload sent from a file, both with a SHA-256 of the bytes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tests/support/http_client.hpp"

namespace testsupport {

/// The lower-case hex SHA-256 of a local file.
std::string FileSha256(const std::string& path);

struct StreamedBody {
  int Status = 0;
  std::map<std::string, std::string> Header;  // names in lower case
  std::uint64_t Bytes = 0;
  std::string Sha256;  // of the body
  bool Complete = false;  // the body ended as announced (not cut off)
};

/// GET target; progress(bytes so far) is called after each piece.
StreamedBody StreamGet(unsigned short port, const std::string& target, const std::map<std::string, std::string>& headers,
                       const std::function<void(std::uint64_t)>& progress = {});

/// POST target with the body preamble + the file's bytes + epilogue (sent
/// with a Content-Length); progress(bytes so far) after each piece.
HttpResponse StreamPostFile(unsigned short port, const std::string& target,
                            const std::map<std::string, std::string>& headers, const std::string& preamble,
                            const std::string& filePath, const std::string& epilogue,
                            const std::function<void(std::uint64_t)>& progress = {});

/// A GET whose answer is read only as far as the test says: the rest stays
/// in the server's hands (a slow or stalled client), until Close.
class HeldDownload {
 public:
  HeldDownload(unsigned short port, const std::string& target, const std::map<std::string, std::string>& headers);
  ~HeldDownload();
  HeldDownload(const HeldDownload&) = delete;
  HeldDownload& operator=(const HeldDownload&) = delete;
  /// Reads at least n bytes of the answer (head included); the bytes read so far.
  std::uint64_t ReadAtLeast(std::uint64_t n);
  /// Ends the connection without reading the rest.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
