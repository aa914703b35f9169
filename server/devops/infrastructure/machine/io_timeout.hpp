#pragma once
// How long one request of the SSH or SFTP protocol may wait for its answer.
#include <chrono>

namespace machine {

/// Sets the time one request/answer exchange with a machine may take (opening
/// a session, a command or pty request, one SFTP request, the next piece of a
/// transfer); past it the machine counts as not answering and its connection
/// is dropped. Set once at start-up; 60 s until then.
void SetIoTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds IoTimeout();

}  // namespace machine
