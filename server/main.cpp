#include "server/initialize/app.hpp"

int main(int argc, char** argv) { return initialize::RunApp(argc, argv); }
