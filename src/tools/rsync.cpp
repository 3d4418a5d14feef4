#include "tools/rsync.h"

#include "tools/scanner.h"

namespace dravel::tools {

void Transfer() { getSourceFiles(); }

bool transferFile(progress::Bar& bar, std::string_view) {
  progress::setBarValue(bar, 100);
  return true;
}

}  // namespace dravel::tools
