#!/bin/sh
# The provider's service units as an installation leaves them: installed into a staging prefix,
# they pass the service manager's own checks, name the program installed beside them, and their
# group and folders are made as the provider checks them.
#   verify_units.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
for tool in systemd-analyze systemd-sysusers systemd-tmpfiles; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "[  SKIPPED ] $tool is not installed (package systemd)"
    exit 77
  fi
done
stage=$(mktemp -d "${TMPDIR:-/tmp}/orvane-units.XXXXXX")
trap 'rm -rf "$stage"' EXIT
"$cmake" --install "$build" --prefix "$stage/usr" >/dev/null
units=$stage/usr/lib/systemd/system
systemd-analyze verify "$units/orvane-provider.socket" "$units/orvane-provider.service"
grep -qx "ExecStart=$stage/usr/bin/orvane-provider --group orvane" "$units/orvane-provider.service"
grep -qx "ListenStream=/run/orvane/provider.sock" "$units/orvane-provider.socket"

# The group, declared for a system that has none yet, and the folders (owned as root makes them).
if [ "$(id -u)" -ne 0 ]; then
  echo "units verified; their group and folders are made only as root"
  exit 0
fi
root=$stage/root
mkdir -p "$root/etc"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
systemd-sysusers --root="$root" "$stage/usr/lib/sysusers.d/orvane-provider.conf"
grep -q '^orvane:x:[0-9]*:$' "$root/etc/group"
# The folders, with the modes and owners the provider's checks pass.
systemd-tmpfiles --create --root="$root" "$stage/usr/lib/tmpfiles.d/orvane-provider.conf"
gid=$(sed -n 's/^orvane:x:\([0-9]*\):$/\1/p' "$root/etc/group")
check() {
  have=$(stat -c '%a %u %g' "$root$1")
  if [ "$have" != "$2" ]; then
    echo "$1: mode, owner and group are $have, not $2"
    exit 1
  fi
}
check /run/orvane "755 0 0"
check /run/orvane-netns "700 0 0"
check /var/lib/orvane "750 0 $gid"
echo "units verified"
