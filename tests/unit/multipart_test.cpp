// The multipart reader on bodies cut into pieces at every possible place.
#include "base/httpx/multipart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// Binary mode keeps the CRLF pairs as stored; the comparison with the expected content depends on
// them.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Packs the awkward cases into one body: text before the first boundary and after the last, a
// header name in lower case, an escaped quote in a file name, and content lines that begin like
// the boundary ("--XyZ not yet", "--XyZZ") without being one.
const std::string kBody =
    "ignored preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\n/tmp/a b\r\n"
    "--XyZ\r\ncontent-disposition: form-data; name=\"file\"; filename=\"r\\\"q.txt\"\r\nContent-Type: text/plain\r\n\r\n"
    "line one\r\n--XyZ not yet\r\n\r\n--XyZZ\r\nend\r\n--XyZ--\r\nepilogue";

/// Whatever the pieces, the same fields and file content come out.
TEST(Multipart, SameFormWhateverThePieces) {
  // With pieces of 1 byte a cut falls at every position, inside boundaries and headers too; the
  // last size feeds the body whole.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}, kBody.size()}) {
    SCOPED_TRACE(piece);
    httpx::MultipartReader r("multipart/form-data; boundary=XyZ");
    for (std::size_t at = 0; at < kBody.size(); at += piece) r.Feed(kBody.data() + at, std::min(piece, kBody.size() - at));
    const auto form = r.Finish();
    EXPECT_EQ(form.Error, "");
    ASSERT_EQ(form.Fields.size(), 1u);
    EXPECT_EQ(form.Fields[0], (std::pair<std::string, std::string>{"dir", "/tmp/a b"}));
    ASSERT_EQ(form.Files.size(), 1u);
    const auto* f = form.File("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->FileName, "r\"q.txt");
    // The CRLF just before the closing boundary belongs to the boundary, so the content stops at
    // "end".
    const std::string content = "line one\r\n--XyZ not yet\r\n\r\n--XyZZ\r\nend";
    EXPECT_EQ(FileText(f->File->Path()), content);
    EXPECT_EQ(f->File->Size(), content.size());
    struct stat st {};
    ASSERT_EQ(::stat(f->File->Path().c_str(), &st), 0);
    // Only the owner may read or write the spool file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

/// The spool file goes with its last owner.
TEST(Multipart, SpoolFileIsRemovedWithItsLastOwner) {
  // Declared outside the block so that the name survives the reader and the form, whose end has to
  // delete the file.
  std::string path;
  {
    httpx::MultipartReader r("multipart/form-data; boundary=b");
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\ndata\r\n--b--";
    r.Feed(body.data(), body.size());
    auto form = r.Finish();
    ASSERT_EQ(form.Files.size(), 1u);
    path = form.Files[0].File->Path();
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
  }
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

/// In-memory fields are bounded: past 8 MiB the form carries an error.
TEST(Multipart, InMemoryFieldsAreBounded) {
  httpx::MultipartReader r("multipart/form-data; boundary=b");
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n";
  r.Feed(head.data(), head.size());
  const std::string chunk(1 << 20, 'z');
  // Nine chunks of 1 MiB pass the 8 MiB bound. Feeding goes on after that point, and the error is
  // read from the finished form.
  for (int i = 0; i < 9; ++i) r.Feed(chunk.data(), chunk.size());
  const std::string tail = "\r\n--b--";
  r.Feed(tail.data(), tail.size());
  const auto form = r.Finish();
  EXPECT_EQ(form.Error, "multipart: message too large");
  EXPECT_TRUE(form.Fields.empty());
}

}  // namespace

namespace {

/// Up to 16 file parts are spooled; one more fails the form, and every spool
/// file it had made is gone at once.
TEST(Multipart, FileSpoolsAreCapped) {
  char dirTemplate[] = "/tmp/kv-multipart-cap-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const char* old = std::getenv("TMPDIR");
  // Copied because the setenv call below may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  // Counts the entries of the test's own directory, where the spool files land because TMPDIR
  // points there.
  const auto spooled = [&] {
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{});
  };
  for (const std::size_t parts : {std::size_t{16}, std::size_t{17}, std::size_t{40}}) {
    SCOPED_TRACE(parts);
    std::string body;
    for (std::size_t i = 0; i < parts; ++i) {
      body += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"; filename=\"x\"\r\n\r\ndata\r\n";
    }
    body += "--b--";
    httpx::MultipartReader r("multipart/form-data; boundary=b");
    r.Feed(body.data(), body.size());
    const bool over = parts > httpx::MultipartReader::kMaxFileParts;
    // Read before Finish, so it shows that going over the cap deletes the files during Feed. The
    // count starts at 0 in each round because the previous form is gone by then.
    EXPECT_EQ(spooled(), over ? 0 : static_cast<long>(parts));
    const auto form = r.Finish();
    EXPECT_EQ(form.Error, over ? "multipart: more than 16 file parts" : "");
    EXPECT_EQ(form.Files.size(), over ? 0u : parts);
  }
  EXPECT_EQ(spooled(), 0);
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
