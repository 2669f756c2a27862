#!/bin/busybox sh
# /init of the emulated boot (boot-test.sh): loads the stand-in modules, then for each live patch triggers the
# target routine before, while and after the patch is applied, and prints the kernel log lines of the run.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t debugfs debugfs /sys/kernel/debug
dmesg -n 1

step() { echo "KLP-STEP: $*"; }

# patch: waits (bounded) until a registered patch has finished its transition.
settle() {
  i=0
  while [ -d /sys/kernel/livepatch/$1 ] && [ "$(cat /sys/kernel/livepatch/$1/transition)" != "0" ] &&
    [ $i -lt 300 ]; do
    sleep 0.1; i=$((i + 1))
  done
}

# patch: disables it and waits (bounded) until the facility has released it.
disable() {
  echo 0 > /sys/kernel/livepatch/$1/enabled
  i=0
  while [ -d /sys/kernel/livepatch/$1 ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  [ -d /sys/kernel/livepatch/$1 ] && step "$1 still registered"
}

for m in nasfs naslog nasmem smb2 pyx; do insmod /m/$m.ko && step "loaded $m"; done

trig_smb2() { echo "$1" > /sys/kernel/debug/smb2_standin/set_info; }
trig_pyx() { echo "$1" > /sys/kernel/debug/pyx_standin/readdirplus; }

trig_smb2 file
insmod /m/klp_setinfo_patch.ko && step "loaded klp_setinfo_patch"
settle klp_setinfo_patch
step "klp_setinfo_patch enabled=$(cat /sys/kernel/livepatch/klp_setinfo_patch/enabled)" \
  "transition=$(cat /sys/kernel/livepatch/klp_setinfo_patch/transition)"
for c in file fs security quota zero-length info-type-5; do trig_smb2 $c; done
disable klp_setinfo_patch
rmmod klp_setinfo_patch && step "unloaded klp_setinfo_patch"
trig_smb2 quota

echo 5 > /sys/module/pyx/parameters/flow_print
trig_pyx plain
insmod /m/klp_readdirplus_patch.ko && step "loaded klp_readdirplus_patch"
settle klp_readdirplus_patch
step "klp_readdirplus_patch enabled=$(cat /sys/kernel/livepatch/klp_readdirplus_patch/enabled)" \
  "transition=$(cat /sys/kernel/livepatch/klp_readdirplus_patch/transition)"
for c in plain pool-inline-cred copied-cred reply-too-small; do trig_pyx $c; done
disable klp_readdirplus_patch
rmmod klp_readdirplus_patch && step "unloaded klp_readdirplus_patch"
trig_pyx plain

echo "KLP-LOG-BEGIN"
dmesg | grep -E 'smb2_standin|pyx_standin|NAS_PROTO|\[301\]|livepatch|klp_|Unknown symbol|no symbol version'
echo "KLP-LOG-END"
poweroff -f
