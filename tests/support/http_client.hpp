#pragma once
// A blocking HTTP/1.1 client for tests.
#include <map>
#include <string>

namespace testsupport {

struct HttpResponse {
  int Status = 0;
  std::map<std::string, std::string> Header;  // names in lower case
  std::string Body;
};

/// One request on a new connection to 127.0.0.1:port.
HttpResponse HttpCall(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::map<std::string, std::string>& headers = {});

}  // namespace testsupport
