#pragma once
// The service manager's notifications (systemd's Type=notify): ready once the
// listener is bound, stopping when the graceful stop begins, and, when the
// unit sets WatchdogSec=, a keep-alive that goes out only while the console
// answers its own liveness probe. Without NOTIFY_SOCKET nothing is sent.
#include <string>

namespace starter {

/// READY=1, and the watchdog's keep-alive from now on (when one is asked
/// for) as long as GET /healthz on host:port answers 200.
void NotifyReady(const std::string& host, unsigned short port);

/// STOPPING=1; the keep-alive ends.
void NotifyStopping();

}  // namespace starter
