/*
 * Builds the tar piece by piece as the caller reads. Read calls produce() until raw_ holds a
 * stretch of plain tar, deflateSome() compresses raw_ into zipped_, and Read hands that out from
 * zippedAt_ on. produce() works in a fixed order: the open file, the entries listed, the next
 * directory, the closing blocks. Whatever goes into raw_ must also be counted in rawTotal_,
 * because raw_ is emptied after each compression while padding depends on the position in the
 * whole tar.
 */
#include "server/devops/application/tar_download.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace application {

namespace {

constexpr std::size_t kBlock = 512;
// Bytes of a file read into the tar at a time.
constexpr std::size_t kFileStretch = 256u << 10;
constexpr std::uint64_t kOctalSizeLimit = 1ull << 33;  // 11 octal digits

/// value as NUL-terminated octal of width - 1 digits, zero-padded.
void octal(char* field, std::size_t width, std::uint64_t value) {
  // Fills from the right and leaves the last byte for the NUL: width 8 and 0644 give 0000644.
  // Higher digits that do not fit are dropped, so callers mask or limit the value.
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

/// value in the GNU base-256 form: the first byte's high bit set, the number
/// big-endian in the rest.
void base256(char* field, std::size_t width, std::uint64_t value) {
  std::memset(field, 0, width);
  for (std::size_t i = width; i-- > 1;) {
    field[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  field[0] = static_cast<char>(0x80);
}

// A value that fills the field gets no NUL; a shorter one relies on the field having been zeroed.
void copyField(char* field, std::size_t width, const std::string& value) {
  std::memcpy(field, value.data(), std::min(width, value.size()));
}

}  // namespace

TarGzDownload::TarGzDownload(std::shared_ptr<machine::SftpCli> sftp, std::string dir, std::string root)
    : sftp_(std::move(sftp)) {
  if (deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot start the compressor");
  }
  const auto info = sftp_->Lstat(dir);
  if (info.Type != machine::FileType::Directory) throw std::runtime_error(dir + ": not a directory");
  header(root + "/", '5', info, 0, "");
  dirs_.push_back({std::move(dir), std::move(root)});
}

TarGzDownload::~TarGzDownload() { deflateEnd(&z_); }

std::size_t TarGzDownload::Read(char* out, std::size_t n) {
  // The compressor may take a whole stretch and give nothing out yet, hence the loop: with n above
  // 0, a return of 0 means the gzip stream has ended.
  while (zippedAt_ == zipped_.size() && !finished_) {
    zipped_.clear();
    zippedAt_ = 0;
    while (raw_.size() < kFileStretch && produce()) {
    }
    deflateSome(ended_);
  }
  const auto take = std::min(n, zipped_.size() - zippedAt_);
  std::memcpy(out, zipped_.data() + zippedAt_, take);
  zippedAt_ += take;
  return take;
}

// Does one step of the walk. True does not promise new bytes: a left-out entry returns true as
// well. The open file comes first because its bytes and padding must directly follow its header.
bool TarGzDownload::produce() {
  if (reader_) {
    const auto at = raw_.size();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kFileStretch));
    raw_.resize(at + want);
    const auto got = reader_->Read(raw_.data() + at, want);
    raw_.resize(at + got);
    rawTotal_ += got;
    left_ -= got;
    // The header has already promised the size, so missing bytes cannot be made good. A short read
    // that is not empty just continues at the next call.
    if (got == 0 && left_ > 0) throw std::runtime_error("a file ended before its listed size: it shrank meanwhile");
    if (left_ == 0) {
      reader_.reset();
      pad();
    }
    return true;
  }
  if (!listed_.empty()) {
    auto [entry, info] = std::move(listed_.back());
    listed_.pop_back();
    addEntry(entry.Path, entry.Member, info);
    return true;
  }
  // Reached only when listed_ is empty, which keeps a single listing in memory. dirs_ is a stack:
  // of subdirectories a and b found in that order, b is listed first.
  if (!dirs_.empty()) {
    const auto dir = std::move(dirs_.back());
    dirs_.pop_back();
    // Looked at again: a directory replaced by a link since it was listed
    // is not entered.
    if (sftp_->Lstat(dir.Path).Type != machine::FileType::Directory) return true;
    const std::string base = dir.Path.ends_with('/') ? dir.Path : dir.Path + "/";
    auto entries = sftp_->ReadDir(base);
    // Taken from the back: reversed, the archive holds them in listing order.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      listed_.emplace_back(Pending{base + it->Name, dir.Member + "/" + it->Name}, std::move(*it));
    }
    return true;
  }
  if (ended_) return false;
  raw_.append(2 * kBlock, '\0');
  rawTotal_ += 2 * kBlock;
  ended_ = true;
  return false;
}

void TarGzDownload::addEntry(const std::string& path, const std::string& member, const machine::FileInfo& info) {
  switch (info.Type) {
    case machine::FileType::Directory:
      header(member + "/", '5', info, 0, "");
      dirs_.push_back({path, member});
      break;
    case machine::FileType::Symlink:
      header(member, '2', info, 0, sftp_->ReadLink(path));
      break;
    case machine::FileType::File:
      header(member, '0', info, info.Size, "");
      if (info.Size > 0) {
        reader_ = sftp_->OpenReader(path, 0, info.Size);
        left_ = info.Size;
      }
      break;
    case machine::FileType::Other:
      break;
  }
}

void TarGzDownload::header(const std::string& member, char type, const machine::FileInfo& info, std::uint64_t size,
                           const std::string& link) {
  // The long-name records must precede the header they belong to, which itself holds only the
  // first 100 bytes.
  if (member.size() > 100) longName('L', member);
  if (link.size() > 100) longName('K', link);
  std::array<char, kBlock> h{};
  copyField(h.data(), 100, member);
  octal(h.data() + 100, 8, info.Mode & 07777);
  octal(h.data() + 108, 8, info.Uid & 07777777);
  octal(h.data() + 116, 8, info.Gid & 07777777);
  if (size < kOctalSizeLimit) {
    octal(h.data() + 124, 12, size);
  } else {
    base256(h.data() + 124, 12, size);
  }
  octal(h.data() + 136, 12, static_cast<std::uint64_t>(std::max<std::int64_t>(info.MTime, 0)));
  h[156] = type;
  copyField(h.data() + 157, 100, link);
  std::memcpy(h.data() + 257, "ustar  ", 8);  // GNU magic and version
  copyField(h.data() + 265, 32, info.Owner);
  copyField(h.data() + 297, 32, info.Group);
  // The checksum counts its own field as eight spaces, then overwrites it with six digits, a NUL
  // and a space. The largest possible sum, 512 * 255 = 130560, is 377000 in octal and fits.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  octal(h.data() + 148, 7, sum);
  h[155] = ' ';
  raw_.append(h.data(), h.size());
  rawTotal_ += h.size();
}

void TarGzDownload::longName(char type, const std::string& value) {
  machine::FileInfo info;
  // The size includes the NUL appended below. This fixed name is shorter than 100 bytes, so
  // header() does not come back here.
  header("././@LongLink", type, info, value.size() + 1, "");
  raw_.append(value);
  raw_.push_back('\0');
  rawTotal_ += value.size() + 1;
  pad();
}

// For example, a 512-byte header and 1000 bytes of content give 1512 % 512 = 488, so 24 zeros
// bring the total to 1536.
void TarGzDownload::pad() {
  const auto over = rawTotal_ % kBlock;
  if (over == 0) return;
  raw_.append(kBlock - over, '\0');
  rawTotal_ += kBlock - over;
}

void TarGzDownload::deflateSome(bool finish) {
  z_.next_in = reinterpret_cast<Bytef*>(raw_.data());
  z_.avail_in = static_cast<uInt>(raw_.size());
  std::array<char, 64u << 10> buf;
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(buf.size());
    const int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip: the compressor failed");
    zipped_.append(buf.data(), buf.size() - z_.avail_out);
    // A full output buffer may mean that more output is waiting, so without finish the loop needs
    // both the input used up and room left over.
    if (finish ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) break;
  }
  raw_.clear();
  if (finish) finished_ = true;
}

}  // namespace application
