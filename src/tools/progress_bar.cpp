#include "tools/rsync.h"

namespace dravel::tools {

progress::Bar& createProgressBar(progress::Container& barcontainer, std::string_view,
                                 int64_t max, int64_t priority, bool) {
  return progress::addBar(barcontainer, max, priority);
}

}  // namespace dravel::tools
