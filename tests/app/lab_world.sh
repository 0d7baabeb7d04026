#!/bin/bash
# Runs a command in a world of its own, as the app's tests need it: a private network where
# music.lab-home.net is 11.22.33.44, a public address that exists only here, and a system trust
# store that holds a certificate authority made for this run. The app checks addresses with the
# system's resolver and trust store, so this is how a test gives it a public HTTPS server
# without any traffic leaving the machine.
#
#   tests/app/lab_world.sh COMMAND [ARG...]
#
# The command sees TAVLIN_LAB_DIR (ca.pem, server.pem, server.key for music.lab-home.net),
# TAVLIN_LAB_NAME and TAVLIN_LAB_ADDRESS.
set -euo pipefail

if [[ "${TAVLIN_IN_LAB_WORLD:-}" != 1 ]]; then
  exec unshare --net --mount --propagation private -- env TAVLIN_IN_LAB_WORLD=1 "$0" "$@"
fi

name=music.lab-home.net
address=11.22.33.44
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Tavlin lab CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" \
  -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$name" > "$dir/server.ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
  -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null

# This world's trust store holds only the lab's authority; its hosts file knows the lab's name.
cp "$dir/ca.pem" "$dir/ca-certificates.crt"
mount --bind "$dir/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
# The absolute name too: the app resolves names with their final dot.
{ cat /etc/hosts; echo "$address $name $name."; } > "$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts

# On a link of its own, not on lo: resolvers that ask for configured addresses
# (AI_ADDRCONFIG) ignore those of the loopback interface.
ip link set lo up
ip link add lab0 type veth peer name lab1
ip addr add "$address/32" dev lab0
ip link set lab0 up
ip link set lab1 up

export TAVLIN_LAB_DIR="$dir" TAVLIN_LAB_NAME="$name" TAVLIN_LAB_ADDRESS="$address"
status=0
"$@" || status=$?
# Nothing outlives the world: a host the app started (it outlives the app by design) or any
# other process left in this network namespace ends with it.
ours=$(readlink /proc/$$/ns/net)
for proc in /proc/[0-9]*; do
  pid=${proc#/proc/}
  [[ "$pid" != $$ && "$(readlink "$proc/ns/net" 2>/dev/null)" == "$ours" ]] && kill "$pid" 2>/dev/null
done
exit "$status"
