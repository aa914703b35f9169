#pragma once
// A remote directory sent as the body of an answer: a gzip-compressed tar of
// everything below it, made while the files are read.
#include "base/httpx/streams.hpp"
#include "server/devops/infrastructure/machine/sftp_cli.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

namespace application {

/// The body is a tar (GNU format: long names and link targets as ././@LongLink
/// records, sizes past 8 GiB in base-256) of the directory dir, its members
/// named below root, compressed with gzip. The tree is walked as the client
/// takes the body: one directory listing and one file's read-ahead at a time
/// are held, whatever the tree's size. Entries are taken as they are (lstat):
/// a symbolic link is stored as a link and never followed, a directory is
/// looked at again just before it is listed (one replaced by a link meanwhile
/// is not entered), and what cannot be stored as bytes (fifos, sockets,
/// devices) is left out. A file that shrinks while it is read cuts the answer
/// off; one that grows is stored at the size it had when listed.
class TarGzDownload final : public httpx::BodySource {
 public:
  TarGzDownload(std::shared_ptr<machine::SftpCli> sftp, std::string dir, std::string root);
  ~TarGzDownload() override;
  TarGzDownload(const TarGzDownload&) = delete;
  TarGzDownload& operator=(const TarGzDownload&) = delete;

  std::optional<std::uint64_t> Size() const override { return std::nullopt; }
  std::size_t Read(char* out, std::size_t n) override;

 private:
  struct Pending {
    std::string Path;    // on the machine
    std::string Member;  // in the archive
  };
  /// Appends the next stretch of the uncompressed tar to raw_; false once
  /// the archive's end is written.
  bool produce();
  void addEntry(const std::string& path, const std::string& member, const machine::FileInfo& info);
  void header(const std::string& member, char type, const machine::FileInfo& info, std::uint64_t size,
              const std::string& link);
  void longName(char type, const std::string& value);
  void pad();
  void deflateSome(bool finish);

  std::shared_ptr<machine::SftpCli> sftp_;
  std::vector<Pending> dirs_;  // directories still to list, the next last
  std::vector<std::pair<Pending, machine::FileInfo>> listed_;  // entries of the current listing
  std::unique_ptr<machine::SftpReader> reader_;
  std::uint64_t left_ = 0;  // bytes of the current file still to store
  std::uint64_t rawTotal_ = 0;
  std::string raw_;
  std::string zipped_;
  std::size_t zippedAt_ = 0;
  bool ended_ = false;     // the tar's end written to raw_
  bool finished_ = false;  // the gzip stream closed
  z_stream z_{};
};

}  // namespace application
