// One fuzz input through the virtual DB manager's archive conversion: the
// bytes choose a registry, a direction and an archive (the archive reader's
// bytes, or operations built item by item from the opcodes and tags the
// conversion reads). Shared by the libFuzzer target and the unit test that
// runs the same inputs in the sanitizer build. One thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Loads a catalogue with the tables cfg and cfg2 written under dir and
// silences the log; once per process. 0 / -1.
int32_t virConvFuzzSetUp(const char *dir);
// Runs one input; aborts on a broken property (a reversion that fails with
// an archive or succeeds without one, an output that does not read back).
// 1 when a conversion succeeded, 2 when a reversion did, else 0.
int32_t virConvFuzzOne(const uint8_t *data, size_t size);
