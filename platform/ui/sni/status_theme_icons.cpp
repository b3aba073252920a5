// Writes the status item's theme icons (SVG) into a folder: the build puts
// them in the program's resources as a hicolor tree, which the item names
// to tray hosts as its icon theme path.
#include <cstdio>
#include <string>

#include "platform/foundation/file_util.h"
#include "platform/ui/sni/status_icons.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  plat::makeDirectories(folder);
  for (const auto& name : plat::statusIconNames()) {
    if (!plat::atomicWrite(folder + "/" + name + ".svg", plat::statusIconSvg(name))) {
      std::fprintf(stderr, "cannot write %s/%s.svg\n", folder.c_str(), name.c_str());
      return 1;
    }
  }
  return 0;
}
