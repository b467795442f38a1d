#!/usr/bin/env bash
# `cmake --install` of the build into a scratch root (DESTDIR), for the default prefix and for
# /usr, whose settings go to /etc: the programs, the unit and the example settings land where the
# unit says; the unit names the installed tesmora and settings, and nothing of DESTDIR or of the
# template; systemd-analyze verify of tesmora@front (the example copied to front.conf) in that
# root, with systemd's own units beside it, has no complaint, warnings included; and the
# example's TESMORA_ARGS, read by systemd's own reader of environment files, are options the
# installed tesmora knows.
#   installed_service_test.sh <build folder> <scratch folder>
set -euo pipefail
build=$1 scratch=$2
env_reader=/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator
[[ -x $env_reader ]] || { echo "systemd's environment reader $env_reader is missing" >&2; exit 1; }

fail() { echo "prefix $prefix: $*" >&2; exit 1; }
# The installed programs find the libraries where the build's own tesmora finds them: a board
# build against a prefix inside the source tree (board-sim) installs them without a run path.
library_path=$(ldd "$build/tesmora" | awk '$3 ~ /^\// { sub(/\/[^\/]*$/, "", $3); print $3 }' |
  sort -u | paste -sd: -)

# prefix and the settings folder it implies
for case in "/usr/local /usr/local/etc/tesmora" "/usr /etc/tesmora"; do
  read -r prefix config_dir <<<"$case"
  root=$scratch/root${prefix//\//_}
  rm -rf "$root"
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null
  unit=$root$prefix/lib/systemd/system/tesmora@.service
  for file in "$root$prefix/bin/tesmora" "$root$prefix/bin/pellam" "$unit" \
      "$root$config_dir/example.conf"; do
    [[ -f $file ]] || fail "not installed: ${file#"$root"}"
  done

  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ ${exec_start%% *} == "$prefix/bin/tesmora" ]] || fail "ExecStart runs ${exec_start%% *}"
  [[ -x $root${exec_start%% *} ]] || fail "ExecStart's ${exec_start%% *} is not executable"
  env_file=$(sed -n 's/^EnvironmentFile=//p' "$unit")
  [[ $env_file == "$config_dir/%i.conf" ]] || fail "EnvironmentFile is $env_file"
  if grep -n -e "$root" -e '@[A-Z_]*@' "$unit" "$root$config_dir/example.conf"; then
    fail "the installed files hold the scratch root or template names (lines above)"
  fi

  cp "$root$config_dir/example.conf" "$root$config_dir/front.conf"
  mkdir -p "$root/usr/lib/systemd"
  cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"
  output=$(systemd-analyze verify --root="$root" tesmora@front.service 2>&1) ||
    fail "systemd-analyze verify failed: $output"
  [[ -z $output ]] || fail "systemd-analyze verify complained: $output"

  mkdir -p "$scratch/env/environment.d"
  cp "$root$config_dir/example.conf" "$scratch/env/environment.d/front.conf"
  args=$(XDG_CONFIG_HOME=$scratch/env "$env_reader" | sed -n 's/^TESMORA_ARGS=//p')
  args=${args#\"} args=${args%\"}
  [[ $args == *--rtsp-port*--http-port* ]] || fail "example.conf's TESMORA_ARGS read as: $args"
  # shellcheck disable=SC2086  # split at spaces as systemd does
  version=$(LD_LIBRARY_PATH=$library_path "$root$prefix/bin/tesmora" $args --version) ||
    fail "the installed tesmora refuses example.conf's options: $args"
  [[ $version == "tesmora "* ]] || fail "tesmora --version printed: $version"
  [[ $(LD_LIBRARY_PATH=$library_path "$root$prefix/bin/pellam" --version) == "pellam "* ]] ||
    fail "pellam --version"
  echo "prefix $prefix: installed, tesmora@front.service verified, example options accepted"
done
