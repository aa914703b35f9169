#pragma once
// Serving the route table.
namespace httpx { class Engine; }

namespace starter {

/// Logs the start-up line and serves until the process ends. Throws
/// std::system_error when the listener cannot be opened.
void RunWebServer(const httpx::Engine& web);

}  // namespace starter
