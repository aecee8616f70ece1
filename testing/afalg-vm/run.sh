#!/usr/bin/env bash
# Runs a test program inside a small virtual machine whose kernel offers AF_ALG, so the
# kernel side of a cipher engine is tested on machines (containers) that refuse it.
#
#   run.sh <program> <gtest filter> [KEY=value ...]
#
# The program, every shared object it and the files named in ZT_AFALG_EXTRA (paths,
# separated by spaces) load, and the kernel's AF_ALG modules go into an initramfs at the
# same paths; busybox is its shell. Each KEY=value is put in the program's environment.
# Prints the program's output; exits with its status (77 when no kernel or qemu is here,
# which CTest reports as skipped).
set -euo pipefail
program=$1
filter=$2
shift 2

kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1 || true)
qemu=$(command -v qemu-system-x86_64 || true)
busybox=$(command -v busybox || ls /bin/busybox 2>/dev/null || true)
if [ -z "$kernel" ] || [ -z "$qemu" ] || [ -z "$busybox" ]; then
  echo "afalg-vm: needs a kernel in /boot, qemu-system-x86_64 and busybox (static)" >&2
  exit 77
fi
version=${kernel#/boot/vmlinuz-}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,proc,sys,dev,tmp}
cp "$busybox" "$root/bin/busybox"
for tool in sh mount modprobe poweroff env cat echo sleep; do
  ln -s busybox "$root/bin/$tool"
done

# The program and what it loads, at their own paths.
copy_with_libs() {
  local f=$1
  mkdir -p "$root$(dirname "$f")"
  cp -L "$f" "$root$f"
  ldd "$f" 2>/dev/null | grep -o '/[^ ]*' | while read -r lib; do
    if [ -e "$lib" ] && [ ! -e "$root$lib" ]; then
      mkdir -p "$root$(dirname "$lib")"
      cp -L "$lib" "$root$lib"
    fi
  done
}
copy_with_libs "$program"
for extra in ${ZT_AFALG_EXTRA:-}; do
  copy_with_libs "$extra"
done

# The kernel's crypto modules (AF_ALG itself, and the algorithms it binds, which the
# kernel asks modprobe for) with the module index.
mkdir -p "$root/sbin" "$root/lib/modules/$version/kernel/arch/x86"
ln -s ../bin/busybox "$root/sbin/modprobe"
cp /lib/modules/"$version"/modules.* "$root/lib/modules/$version/"
cp -r "/lib/modules/$version/kernel/crypto" "$root/lib/modules/$version/kernel/"
cp -r "/lib/modules/$version/kernel/arch/x86/crypto" "$root/lib/modules/$version/kernel/arch/x86/"
modules="af_alg algif_hash algif_skcipher"

envs=""
for kv in "$@"; do
  envs="$envs $kv"
done
cat > "$root/init" <<INIT
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
for m in $modules; do modprobe \$m; done
cd /tmp
env HOME=/tmp $envs $program --gtest_filter='$filter'
echo "afalg-vm: status \$?"
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$root.cpio.gz"
trap 'rm -rf "$root" "$root.cpio.gz"' EXIT

# The emulated processor offers every instruction the emulator knows: the default model
# lacks SSE4.1, which the ThreadSanitizer runtime uses.
out=$(timeout 600 "$qemu" -m 2048 -smp 2 -cpu max -nographic -no-reboot -kernel "$kernel" \
  -initrd "$root.cpio.gz" -append "console=ttyS0 quiet panic=-1" 2>&1 || true)
printf '%s\n' "$out"
status=$(printf '%s\n' "$out" | sed -n 's/.*afalg-vm: status \([0-9]*\).*/\1/p' | tail -1)
if [ -z "$status" ]; then
  echo "afalg-vm: the machine ended without the program's status" >&2
  exit 1
fi
exit "$status"
