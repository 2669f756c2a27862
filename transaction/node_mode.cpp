// Work nodes of a media type (node_mode.h). Any thread.
#include "transaction/node_mode.h"

#include "state/cls_info.h"

bool isSingleNodeMode(int32_t mediaType) {
  uint32_t count = 0;
  if (mediaType < 0 || getKemoWorkNodeNum(static_cast<uint32_t>(mediaType), &count) != 0) return true;
  return count < 2;
}
