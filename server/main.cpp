#include "server/initialize/app.hpp"

#ifdef KORVANE_JEMALLOC
// jemalloc's settings for this process (MALLOC_CONF still overrides them): a
// background thread returns freed pages to the system about a second after
// they fell idle, instead of on some later allocation.
extern "C" const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
#endif

int main(int argc, char** argv) { return initialize::RunApp(argc, argv); }
