# docs/openapi.json, compiled into the console so that every build (the
# Debian package's too) serves the reference of its own routes. The bytes go
# in as an array: the document may hold any text. A change of the file
# configures the build again.
set(KORVANE_API_REFERENCE ${CMAKE_SOURCE_DIR}/docs/openapi.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVANE_API_REFERENCE})
file(READ ${KORVANE_API_REFERENCE} api_reference_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," api_reference_bytes "${api_reference_hex}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/api_reference_document.cpp CONTENT
"// Made by cmake/api_reference.cmake from docs/openapi.json.
#include \"server/initialize/api_reference.hpp\"

namespace initialize {

namespace {

const unsigned char document[] = {${api_reference_bytes}};

}  // namespace

std::string_view ApiReferenceDocument() {
  return {reinterpret_cast<const char*>(document), sizeof document};
}

}  // namespace initialize
" @ONLY)
list(APPEND KORVANE_SOURCES ${CMAKE_BINARY_DIR}/generated/api_reference_document.cpp)
