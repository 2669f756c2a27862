// Fuzzes the loading scaffold: tables of replaced functions over a few target objects, allocation failure
// schedules and refused registrations. Every load ends enabled (and then unloaded) or failed with nothing
// left allocated; the records it built match the table.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "klp_harness.h"
extern "C" {
#include "klp_scaffold.h"
}

namespace {

// Aborts rather than returning an error, so that the fuzzer records the input as a crash; the text
// on stderr tells which rule was broken.
void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "scaffold_fuzz: %s\n", what);
    std::abort();
  }
}

// Every table entry shares this one address, so comparing new_func cannot tell entries apart; the
// letter in the name does that.
int newFunc() { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The null name stands for the kernel itself, as in the live-patch records, so it has to group
  // like any named object.
  static const char *const objects[] = {"smb2", "pyx", nullptr, "nasfs"};
  // Distinct single letters let a built record be traced back to its table index: "c" gives 'c' -
  // 'a' = 2.
  static const char *const names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  FuzzInput in(data, size);
  klp_harness_reset();
  // Between 1 and 8 entries: a byte of 7 gives 8, a byte of 8 wraps round to 1.
  const size_t count = 1 + in.take<uint8_t>() % 8;
  struct klp_patch_func_entry table[8] = {};
  for (size_t i = 0; i < count; ++i) {
    table[i].new_func = reinterpret_cast<void *>(newFunc);
    table[i].name = names[i];
    table[i].objname = objects[in.take<uint8_t>() % 4];
    table[i].sympos = in.take<uint8_t>() % 3;
    table[i].force = in.flag();
  }
  klp_harness_fail_mask = in.take<uint16_t>();
  klp_harness_enable_ret = in.flag() ? -in.take<uint8_t>() : 0;

  struct klp_scaffold scaffold {};
  const int ret = klp_scaffold_load(&scaffold, nullptr, table, count);
  if (ret == 0) {
    size_t seen = 0;
    // Only a record with neither functions nor a name ends the list, because the kernel's own
    // object has a null name but does have functions.
    for (const struct klp_object *obj = scaffold.patch->objs; obj->funcs || obj->name; ++obj)
      for (const struct klp_func *f = obj->funcs; f->old_name; ++f, ++seen) {
        // A letter below 'a' turns into a huge size_t and fails the range check, which comes
        // before table[i] is read.
        const size_t i = static_cast<size_t>(f->old_name[0] - 'a');
        check(i < count && f->new_func == table[i].new_func && f->old_sympos == table[i].sympos,
              "function record");
        check(obj->name == table[i].objname ||
                  (obj->name && table[i].objname && !std::strcmp(obj->name, table[i].objname)),
              "object record");
      }
    check(seen == count, "every table entry becomes one function record");
    klp_scaffold_unload(&scaffold);
  } else {
    check(ret == -ENOMEM || ret == klp_harness_enable_ret, "failure code");
    check(scaffold.patch == nullptr, "records kept after a failed load");
  }
  // Holds on both paths: a failed load must undo its own allocations, an enabled one is emptied by
  // the unload.
  check(klp_harness_live(KLP_KIND_ANY) == 0, "records left allocated");
  return 0;
}
