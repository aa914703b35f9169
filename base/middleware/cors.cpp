/*
 * Sets the headers before looking at the method, so a preflight OPTIONS answer carries them too;
 * that request gets an empty 204 here and the middleware returns false, while any other method
 * returns true.
 */
#include "base/middleware/cors.hpp"

namespace middleware {

httpx::Middleware Cors() {
  return [](httpx::HttpCtx& c) {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
    c.SetHeader("Access-Control-Allow-Headers", "*");
    c.SetHeader("Access-Control-Expose-Headers",
                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, "
                "Content-Language, Content-Type");
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    if (c.Req().Method == "OPTIONS") {
      c.Write(204, "", "");
      return false;
    }
    return true;
  };
}

}  // namespace middleware
