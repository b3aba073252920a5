/*
 * Gives tests a folder holding the proxy settings schema compiled by glib-compile-schemas, made
 * once per program run; an empty string reports any failure.
 */
#include "tests/support/proxy_schema.h"

#include <cstdlib>

#include "platform/foundation/file_util.h"
#include "tests/support/program_temp_dir.h"

#ifndef QV_TEST_DATA_DIR
#error "QV_TEST_DATA_DIR must name tests/support/data"
#endif

namespace qvtest {

std::string compiledProxySchemaDirectory() {
  static const ProgramTempDir folder("qv-schema");
  // Runs only once, so later calls get the same answer, even an empty one, without compiling
  // again.
  static const std::string dir = [] {
    const std::string& d = folder.path();
    std::string xml = plat::readFile(std::string(QV_TEST_DATA_DIR) + "/org.gnome.system.proxy.gschema.xml").value_or("");
    if (xml.empty() || !plat::atomicWrite(plat::pathJoin(d, "org.gnome.system.proxy.gschema.xml"), xml)) return std::string();
    std::string cmd = "glib-compile-schemas '" + d + "'";
    return std::system(cmd.c_str()) == 0 ? d : std::string();
  }();
  return dir;
}

}  // namespace qvtest
