// libFuzzer target over the virtual DB manager's archive conversion, both
// directions, with random registries and archives (conv_fuzz_input.h). Any
// crash, sanitizer report or broken property is a finding. Built with
// KEMO_FUZZ under clang; run through scripts/fuzz-virconv.sh.
#include <cstdint>
#include <cstdlib>

#include "virtualdb/fuzz/conv_fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static char dir[] = "/tmp/kemo_virconv_XXXXXX";
  if (mkdtemp(dir) == nullptr || virConvFuzzSetUp(dir) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  (void)virConvFuzzOne(data, size);
  return 0;
}
