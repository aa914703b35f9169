// The console's SFTP layer alone, without HTTP: reads a remote file through
// SftpReader (also N at once on one client) and writes a local file through
// SftpWriter, printing MB/s. files_bench.sh runs it beside the HTTP routes and
// OpenSSH's sftp to tell the SFTP layer's share of the gap from the rest.
//
//   sftp_transfer_client HOST PORT USER KNOWN_HOSTS get REMOTE N
//   sftp_transfer_client HOST PORT USER KNOWN_HOSTS put LOCAL REMOTE
// The password is read from the environment variable SSHPASS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/devops/infrastructure/machine/machine.hpp"

int main(int argc, char** argv) {
  if (argc != 8 || !std::getenv("SSHPASS")) {
    std::fprintf(stderr, "usage: SSHPASS=pw %s HOST PORT USER KNOWN_HOSTS get REMOTE N | put LOCAL REMOTE\n", argv[0]);
    return 2;
  }
  machine::Cli cli(machine::ConnInfo{1, "bench", argv[1], std::atoi(argv[2]), argv[3], std::getenv("SSHPASS")}, argv[4]);
  auto sftp = cli.GetSftpCli();
  const std::string mode = argv[5];
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  if (mode == "get") {
    const int n = std::atoi(argv[7]);
    std::vector<std::uint64_t> got(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        auto reader = sftp->OpenReader(argv[6]);
        std::string piece(1 << 20, '\0');
        while (const auto k = reader->Read(piece.data(), piece.size())) got[static_cast<std::size_t>(i)] += k;
      });
    }
    for (auto& t : threads) t.join();
    for (auto g : got) bytes += g;
  } else {
    auto writer = sftp->OpenWriter(argv[7]);
    std::ifstream in(argv[6], std::ios::binary);
    std::string piece(1 << 20, '\0');
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      writer->Write(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
      bytes += static_cast<std::uint64_t>(in.gcount());
    }
    writer->Close();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.1f\n", static_cast<double>(bytes) / 1048576.0 / s);
  return 0;
}
