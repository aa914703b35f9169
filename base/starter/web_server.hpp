#pragma once
// Serving the route table.
#include <functional>

namespace httpx { class Engine; }

namespace starter {

/// Logs the start-up line and serves until the process ends; onStopping is
/// called when a signal starts the graceful stop (it must not block). Throws
/// std::system_error when the listener cannot be opened.
void RunWebServer(const httpx::Engine& web, std::function<void()> onStopping = {});

}  // namespace starter
