#!/bin/busybox sh
# The first process of the test guest, from its small initramfs (static busybox and the virtio,
# 9p and overlay modules). It mounts the host's root read-only over 9p, lays a tmpfs over it
# (overlayfs) so that the guest may write anywhere while nothing reaches the host, gives it a
# private /proc, /sys and /dev, and hands over to the guest agent inside it, which then uses the
# host's own programs (modprobe, usbip, udevd, python3, the freshly built camtools).
# The agent's path and the name of the control port come on the kernel command line (agent=,
# port=). With boot=systemd, systemd becomes the first process of that root instead and starts
# the agent as a service of a target of its own (systemd.unit= on the command line), so that the
# guest has udev, the journal and service management as an installed system has them.
/bin/busybox mkdir -p /proc /sys /dev /lower /rw /host
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t devtmpfs dev /dev
exec >/dev/console 2>&1

fail() {
  echo "guest-init: $*"
  /bin/busybox poweroff -f
}

for module in $(/bin/busybox cat /modules); do
  /bin/busybox insmod "/lib/modules/$module" || fail "insmod $module"
done

agent=
port_name=
boot=
for word in $(/bin/busybox cat /proc/cmdline); do
  case "$word" in
    agent=*) agent=${word#agent=} ;;
    port=*) port_name=${word#port=} ;;
    boot=*) boot=${word#boot=} ;;
  esac
done

# The 9p export is read-only; a large msize keeps the many small reads of program start-up few.
/bin/busybox mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose host /lower ||
  fail "mount of the host's root"
/bin/busybox mount -t tmpfs rw /rw
/bin/busybox mkdir -p /rw/upper /rw/work
/bin/busybox mount -t overlay root -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /host ||
  fail "overlay over the host's root"
/bin/busybox mount -t proc proc /host/proc
/bin/busybox mount -t sysfs sysfs /host/sys
/bin/busybox mount -t devtmpfs dev /host/dev
/bin/busybox mkdir -p /host/dev/shm /host/dev/pts
/bin/busybox mount -t tmpfs shm /host/dev/shm
/bin/busybox mount -t devpts devpts /host/dev/pts
/bin/busybox mount -t tmpfs run /host/run

# The control port by its name: the host announces the port and then its name some time after
# virtio_console has started, so look for up to 10 s.
port=
tries=0
while [ -z "$port" ]; do
  for node in /host/sys/class/virtio-ports/*; do
    [ "$(/bin/busybox cat "$node/name" 2>/dev/null)" = "$port_name" ] && port=/dev/${node##*/}
  done
  [ -n "$port" ] && [ -e "/host$port" ] && break
  port=
  tries=$((tries + 1))
  [ $tries -gt 200 ] && fail "no control port named $port_name"
  /bin/busybox usleep 50000
done

if [ "$boot" = systemd ]; then
  # Only what sysinit.target brings (udev, the journal, tmpfiles) and the agent: the host's own
  # services stay out of the guest.
  units=/host/etc/systemd/system
  # A host that is a container says so in its root; systemd would take the guest for one too,
  # and ignore the kernel's command line.
  /bin/busybox rm -f /host/.dockerenv
  # The host's clock service has no network to reach here.
  /bin/busybox ln -sf /dev/null "$units/systemd-timesyncd.service"
  # The host's /tmp, where the host test keeps its files, is not emptied at boot.
  /bin/busybox mkdir -p /host/etc/tmpfiles.d
  echo "d /tmp 1777 root root -" >/host/etc/tmpfiles.d/tmp.conf
  /bin/busybox cat >"$units/camtools-guest.target" <<END
[Unit]
Description=camtools test guest
Requires=sysinit.target
After=sysinit.target
Wants=camtools-agent.service
END
  /bin/busybox cat >"$units/camtools-agent.service" <<END
[Unit]
Description=camtools test agent
[Service]
Environment=HOME=/tmp
ExecStart=/usr/bin/python3 $agent $port
END
  exec /bin/busybox switch_root /host /lib/systemd/systemd
fi
PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp exec /bin/busybox chroot /host \
  /usr/bin/python3 "$agent" "$port"
fail "the agent could not be started"
