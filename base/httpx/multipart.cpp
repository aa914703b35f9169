/*
 * Splits a multipart/form-data body, fed in pieces of any size, into fields and file parts. Feed
 * appends each piece to buf_ and Run drives a state machine over it, passing part content on as
 * soon as it cannot belong to a delimiter and keeping the undecided tail for the next call.
 * StartPart picks where a part goes, Emit fills it and EndPart closes it. The first error ends the
 * parsing and stays in the form that Finish hands over after the last Feed. Spool files are also
 * listed by path in a mutex-guarded set, so they can be unlinked without their owners.
 */
#include "base/httpx/multipart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

namespace httpx {

namespace {

// Bounds what buf_ collects while the blank line that ends a part's header has not arrived.
constexpr std::size_t kHeaderBlockLimit = 16 * 1024;
// Blanks allowed between a delimiter and its line break.
constexpr std::size_t kMaxPadding = 64;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// The value of a parameter of a header such as
/// `form-data; name="f"; filename="a.txt"`, unquoted; present tells whether
/// the parameter was there at all.
std::string Param(std::string_view header, std::string_view name, bool* present) {
  *present = false;
  std::size_t i = header.find(';');
  while (i != std::string_view::npos) {
    ++i;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    const auto eq = header.find('=', i);
    const auto semi = header.find(';', i);
    // A segment without its own '=' is skipped: in `form-data; x; name="f"` the ';' after x comes
    // before the next '='.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    const auto key = Lower(Trim(header.substr(i, eq - i)));
    std::string value;
    std::size_t j = eq + 1;
    if (j < header.size() && header[j] == '"') {
      // Inside quotes a ';' belongs to the value and a backslash makes the next character literal,
      // so `"a\"b;c"` yields a"b;c.
      for (++j; j < header.size() && header[j] != '"'; ++j) {
        if (header[j] == '\\' && j + 1 < header.size()) ++j;
        value += header[j];
      }
      i = header.find(';', j);
    } else {
      const auto end = header.find(';', j);
      value = std::string(Trim(header.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    if (key == name) {
      *present = true;
      return value;
    }
  }
  return {};
}

// The paths of the temporary files that exist now.
std::mutex spoolMu;
std::set<std::string>& livePaths() {
  static auto* paths = new std::set<std::string>;  // outlives every owner, also at exit
  return *paths;
}

}  // namespace

std::shared_ptr<SpoolWriter> NewSpoolFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/korvane-upload-XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "creating the upload's temporary file");
  ::fchmod(fd, 0600);
  auto file = std::make_shared<SpoolWriter>(std::string(name.data()), fd);
  std::lock_guard lock(spoolMu);
  livePaths().insert(file->Path());
  return file;
}

void RemoveSpoolFiles() {
  std::lock_guard lock(spoolMu);
  for (const auto& path : livePaths()) ::unlink(path.c_str());
  livePaths().clear();
}

SpoolWriter::~SpoolWriter() {
  Done();
  std::lock_guard lock(spoolMu);
  // A path that RemoveSpoolFiles has already taken out of the set is not unlinked again, since the
  // name could belong to another file by then.
  if (livePaths().erase(path_) != 0) ::unlink(path_.c_str());
}

// One write may take fewer bytes than asked, so the loop goes on from where it stopped. size_
// grows with each successful write and stays right if a later one throws.
void SpoolWriter::Append(const char* p, std::size_t n) {
  while (n > 0) {
    const auto w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw std::system_error(errno, std::generic_category(), "writing the upload's temporary file");
    p += w;
    n -= static_cast<std::size_t>(w);
    size_ += static_cast<std::uint64_t>(w);
  }
}

void SpoolWriter::Done() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second call harmless: EndPart calls Done first and the destructor calls it
  // again.
  fd_ = -1;
}

MultipartReader::MultipartReader(std::string_view contentType, PartOffer offer) : offer_(std::move(offer)) {
  const auto semi = contentType.find(';');
  if (Lower(Trim(contentType.substr(0, semi))) != "multipart/form-data") {
    Fail("request Content-Type isn't multipart/form-data");
    return;
  }
  bool present = false;
  const auto boundary = Param(contentType, "boundary", &present);
  // RFC 2046 limits a boundary to 70 characters. Failing here leaves the state at Done, so Feed
  // ignores the whole body and Finish returns the error.
  if (boundary.empty() || boundary.size() > 70) {
    Fail("no multipart boundary param in Content-Type");
    return;
  }
  delimiter_ = "\r\n--" + boundary;
  buf_ = "\r\n";  // the first delimiter has no line break before it
}

void MultipartReader::Fail(std::string error) {
  if (form_.Error.empty()) form_.Error = std::move(error);
  state_ = State::Done;
  buf_.clear();
  buf_.shrink_to_fit();
  file_.reset();
  sink_.reset();
  form_.Files.clear();  // a form in error is not used: its spooled files and sinks go now
}

void MultipartReader::Feed(const char* p, std::size_t n) {
  if (!form_.Error.empty() || state_ == State::Done) return;
  buf_.append(p, n);
  try {
    Run();
  } catch (const std::exception& e) {
    // A failed spool write, a sink that throws or the memory limit becomes the form's error
    // instead of reaching the caller of Feed.
    Fail(e.what());
  }
}

// Each round handles one state. A break means that more bytes are needed; pos then marks what was
// consumed, and it is erased once at the end instead of after each step.
void MultipartReader::Run() {
  std::size_t pos = 0;  // consumed bytes of buf_
  for (;;) {
    const std::string_view rest(buf_.data() + pos, buf_.size() - pos);
    if (state_ == State::Preamble || state_ == State::Data) {
      const void* hit = ::memmem(rest.data(), rest.size(), delimiter_.data(), delimiter_.size());
      if (hit == nullptr) {
        // Keep what could be the start of a delimiter.
        const std::size_t keep = std::min(rest.size(), delimiter_.size() - 1);
        // With the boundary ab the delimiter has 6 bytes, so of 100 bytes without a match 95 go
        // out and 5 stay.
        if (state_ == State::Data) Emit(rest.data(), rest.size() - keep);
        pos += rest.size() - keep;
        break;
      }
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - rest.data());
      // A delimiter is followed by "--", or by optional blanks and a line
      // break; anything else is content that merely starts like one.
      const auto after = rest.substr(at + delimiter_.size());
      std::size_t blanks = 0;
      while (blanks < after.size() && blanks <= kMaxPadding && (after[blanks] == ' ' || after[blanks] == '\t')) ++blanks;
      // The content before the match goes out, while the match itself stays at the front of buf_
      // and is examined again with the next piece. Waiting ends once more than kMaxPadding blanks
      // are counted, so padding cannot make the buffer grow without end.
      if (blanks <= kMaxPadding && after.size() < blanks + 2) {  // not known yet
        if (state_ == State::Data) Emit(rest.data(), at);
        pos += at;
        break;
      }
      const bool delimiter = after.substr(blanks, 2) == "\r\n" || (blanks == 0 && after.substr(0, 2) == "--");
      if (!delimiter) {
        // Only the first byte of the false match is passed on, so the search resumes right behind
        // it. With the boundary ab, a content line starting with --abc ends up here.
        if (state_ == State::Data) Emit(rest.data(), at + 1);
        pos += at + 1;
        continue;
      }
      if (state_ == State::Data) {
        // The line break before the boundary is part of the delimiter, so it never becomes part of
        // the content.
        Emit(rest.data(), at);
        EndPart();
      }
      pos += at + delimiter_.size();
      state_ = State::AfterBoundary;
    } else if (state_ == State::AfterBoundary) {
      // This state is entered only when the two bytes after the padding are already in buf_, so it
      // has no branch that waits for more.
      auto r = rest;
      std::size_t pad = 0;
      while (pad < r.size() && (r[pad] == ' ' || r[pad] == '\t')) ++pad;
      r.remove_prefix(pad);
      if (r.substr(0, 2) == "--") {
        state_ = State::Done;
        buf_.clear();
        return;
      }
      if (r.substr(0, 2) != "\r\n") return Fail("multipart: malformed boundary line");
      pos += pad + 2;
      state_ = State::PartHeaders;
    } else if (state_ == State::PartHeaders) {
      std::size_t end;
      std::size_t skip;
      // A line break right away means a part without headers. Otherwise `A: b`, a blank line and
      // the data give end 4 and skip 4, so the data starts at offset 8.
      if (rest.substr(0, 2) == "\r\n") {
        end = 0;
        skip = 2;
      } else {
        end = rest.find("\r\n\r\n");
        skip = 4;
      }
      if (end == std::string_view::npos) {
        if (rest.size() > kHeaderBlockLimit) return Fail("multipart: part header too large");
        break;
      }
      // On false, Fail has already emptied buf_, which rest points into, so neither may be used
      // any more.
      if (!StartPart(rest.substr(0, end))) return;
      pos += end + skip;
      state_ = State::Data;
    } else {
      break;
    }
  }
  buf_.erase(0, pos);
}

// Each line needs a colon, but only Content-Disposition is used, the last one if repeated. The
// mere presence of filename, even an empty one, makes the part a file.
bool MultipartReader::StartPart(std::string_view headers) {
  std::string disposition;
  std::size_t i = 0;
  while (i < headers.size()) {
    auto eol = headers.find("\r\n", i);
    if (eol == std::string_view::npos) eol = headers.size();
    const auto line = headers.substr(i, eol - i);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      Fail("multipart: malformed part header");
      return false;
    }
    if (Lower(Trim(line.substr(0, colon))) == "content-disposition") disposition = Trim(line.substr(colon + 1));
    i = eol + 2;
  }
  bool hasName = false, hasFile = false;
  fieldName_ = Param(disposition, "name", &hasName);
  const auto fileName = Param(disposition, "filename", &hasFile);
  fieldValue_.clear();
  fileOpen_ = hasFile;
  if (hasFile) {
    if (form_.Files.size() >= kMaxFileParts) {
      Fail("multipart: more than " + std::to_string(kMaxFileParts) + " file parts");
      return false;
    }
    UploadedFile part{fieldName_, fileName, nullptr, nullptr};
    // The part joins form_.Files only after the offer, which therefore sees just the earlier ones.
    // EndPart has reset sink_, so without an offer it is null here and the part is spooled.
    if (offer_) part.Sink = sink_ = offer_(form_, part);
    if (!sink_) part.File = file_ = NewSpoolFile();
    form_.Files.push_back(std::move(part));
  }
  return true;
}

void MultipartReader::Emit(const char* p, std::size_t n) {
  if (n == 0) return;
  if (fileOpen_) {
    if (sink_) {
      sink_->Write(p, n);
    } else {
      file_->Append(p, n);
    }
    return;
  }
  // Counted before the append, and over all fields together, so the limit stops the form before
  // the excess is stored. File bytes do not count.
  memory_ += n;
  if (memory_ > kMemoryLimit) throw std::length_error("multipart: message too large");
  fieldValue_.append(p, n);
}

void MultipartReader::EndPart() {
  if (fileOpen_) {
    // Closes the descriptor as soon as the part ends; the file itself lives on through the pointer
    // in form_.Files.
    if (file_) file_->Done();
    file_.reset();
    sink_.reset();
    fileOpen_ = false;
  } else {
    // Names count too, so many empty fields with long names also reach the limit.
    memory_ += fieldName_.size();
    if (memory_ > kMemoryLimit) throw std::length_error("multipart: message too large");
    form_.Fields.emplace_back(std::move(fieldName_), std::move(fieldValue_));
  }
  fieldName_.clear();
  fieldValue_.clear();
}

MultipartForm MultipartReader::Finish() {
  // A body that stops before the closing delimiter is an error, even if its parts so far were
  // complete. The form is moved out, so Finish can deliver it only once.
  if (form_.Error.empty() && state_ != State::Done) Fail("multipart: NextPart: EOF");
  return std::move(form_);
}

}  // namespace httpx
