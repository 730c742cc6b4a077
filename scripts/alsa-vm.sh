#!/usr/bin/env bash
# Runs a command on a real ALSA sequencer: boots a small emulated machine with
# Debian's own kernel and its sound modules, shares this machine's file system
# with it, and runs the command there (in the same directory, on the same
# binaries) under chroot. Its output is shown here and its exit status is this
# script's.
#
#   scripts/alsa-vm.sh CACHE_DIR COMMAND [ARG...]
#
# CACHE_DIR keeps the kernel package, unpacked, between runs (fetched once with
# `apt-get download`, never installed) and the machine's initramfs. When qemu,
# busybox or the kernel cannot be had, one line says so and the exit status is
# 77, which the tests report as skipped. Only PATH passes into the machine.
# MPU_VM_CPUS (default 2) sets its processors, MPU_VM_LOGLEVEL (default 1) how
# much of the kernel's log its console shows (in CACHE_DIR/job.*/console while
# it runs).
set -euo pipefail

skip=77
# Loaded in this order: the virtio transport and the 9p file system that
# shares the host's root, then the sound core, the sequencer with its
# high-resolution timer, Midi Through (snd-seq-dummy) and virtual rawmidi
# cards (snd-virmidi).
modules=(
    virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
    netfs fscache 9pnet 9pnet_virtio 9p
    soundcore snd snd-timer snd-hrtimer snd-seq-device snd-rawmidi snd-seq snd-seq-dummy
    snd-seq-midi-event snd-seq-midi snd-seq-virmidi snd-virmidi
)

if [ $# -lt 2 ]; then
    echo "usage: $0 CACHE_DIR COMMAND [ARG...]" >&2
    exit 2
fi
cache=$(realpath -m "$1")
shift

say_skip() {
    echo "alsa-vm: $1" >&2
    exit $skip
}

qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || say_skip "no qemu-system-x86_64 (package qemu-system-x86), cannot boot a machine"
busybox=/bin/busybox
[ -x "$busybox" ] && "$busybox" --list | grep -x insmod >/dev/null ||
    say_skip "no static busybox (package busybox-static), cannot build the machine's initramfs"

# The kernel: once per cache directory, under a lock so that two runs share it.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -e "$cache/kernel/ready" ]; then
    rm -rf "$cache/kernel" "$cache/download"
    mkdir -p "$cache/download"
    image=$(apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1 || true)
    [ -n "$image" ] || say_skip "no Debian kernel package known to apt (linux-image-amd64)"
    (cd "$cache/download" && apt-get download "$image" >/dev/null 2>&1) ||
        say_skip "cannot download the kernel package $image"
    dpkg -x "$cache"/download/"$image"_*.deb "$cache/kernel" ||
        say_skip "cannot unpack the kernel package $image"
    rm -rf "$cache/download"
    touch "$cache/kernel/ready"
fi
vmlinuz=$(ls "$cache"/kernel/boot/vmlinuz-* 2>/dev/null | head -n 1 || true)
[ -n "$vmlinuz" ] || say_skip "the kernel package in $cache/kernel has no vmlinuz"
release=${vmlinuz##*/vmlinuz-}

# The initramfs: busybox, the modules and the init below.
initrd="$cache/initrd-$release.cpio"
if [ ! -e "$initrd" ]; then
    root="$cache/initrd-root"
    rm -rf "$root"
    mkdir -p "$root"/{bin,dev,proc,sys,host,lib}
    cp "$busybox" "$root/bin/busybox"
    for m in "${modules[@]}"; do
        file=$(find "$cache/kernel/lib/modules/$release" -name "$m.ko*" 2>/dev/null | head -n 1 || true)
        [ -n "$file" ] || say_skip "the kernel $release has no module $m"
        case "$file" in
        *.ko) cp "$file" "$root/lib/$m.ko" ;;
        *.ko.xz) xz -dc "$file" >"$root/lib/$m.ko" ;;
        *.ko.zst) zstd -qdc "$file" >"$root/lib/$m.ko" ;;
        *) say_skip "cannot read the module $file" ;;
        esac
    done
    printf '%s\n' "${modules[@]}" >"$root/modules"
    cat >"$root/init" <<'EOF'
#!/bin/busybox sh
# Inside the machine: load the modules, mount the host's root, run the job
# there and write its status beside its output; then power off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules); do
    insmod /lib/$m.ko || echo "alsa-vm: cannot load $m"
done
job=$(sed -n 's/.*mpujob=\([^ ]*\).*/\1/p' /proc/cmdline)
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose host /host; then
    mount -t proc proc /host/proc
    mount -t sysfs sysfs /host/sys
    mount -t devtmpfs devtmpfs /host/dev
    mkdir -p /host/dev/shm /host/dev/pts
    mount -t tmpfs tmpfs /host/dev/shm
    mount -t devpts devpts /host/dev/pts
    case "$job" in /tmp/*) ;; *) mount -t tmpfs tmpfs /host/tmp ;; esac
    chroot /host /bin/sh "$job/run" >"/host$job/output" 2>&1
    echo $? >"/host$job/status"
    sync
else
    echo "alsa-vm: cannot mount the host's file system"
fi
poweroff -f
EOF
    chmod +x "$root/init"
    (cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null) >"$initrd.part"
    mv "$initrd.part" "$initrd"
    rm -rf "$root"
fi

# Boots the machine on the job in $1 with the accelerator options that follow;
# a bound far above a normal run (a boot takes seconds) keeps a machine that
# hangs from hanging the tests.
boot() {
    local dir=$1 bound=$2
    shift 2
    timeout "$bound" "$qemu" "$@" -m 1024 -smp ${MPU_VM_CPUS:-2} -nographic -no-reboot -nic none \
        -kernel "$vmlinuz" -initrd "$initrd" \
        -append "console=ttyS0 loglevel=${MPU_VM_LOGLEVEL:-1} panic=-1 mpujob=$dir" \
        -virtfs local,path=/,mount_tag=host,security_model=none,multidevs=remap \
        </dev/null >"$dir/console" 2>&1 || true
}

# KVM where it works: a nested one may take the device and never run the
# kernel, so it is tried once on an empty job and the answer kept.
accel=(-accel tcg)
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    if [ ! -e "$cache/kvm" ]; then
        probe=$(mktemp -d "$cache/probe.XXXXXX")
        echo true >"$probe/run"
        boot "$probe" 30 -accel kvm -cpu host
        if [ -e "$probe/status" ]; then echo usable; else echo unusable; fi >"$cache/kvm"
        rm -rf "$probe"
    fi
    if [ "$(cat "$cache/kvm")" = usable ]; then
        accel=(-accel kvm -cpu host)
    fi
fi
flock -u 9

# The job: the command, run in this directory, its output and status.
job=$(mktemp -d "$cache/job.XXXXXX")
trap 'rm -rf "$job"' EXIT
{
    echo "cd $(printf '%q' "$PWD") || exit 125"
    printf 'export PATH=%q\n' "$PATH"
    printf '%q ' "$@"
    echo
} >"$job/run"
boot "$job" 900 "${accel[@]}"

[ -e "$job/output" ] && cat "$job/output"
if [ ! -e "$job/status" ]; then
    echo "alsa-vm: the machine ended without running the command; its console:" >&2
    tail -n 20 "$job/console" >&2
    exit 1
fi
exit "$(cat "$job/status")"
