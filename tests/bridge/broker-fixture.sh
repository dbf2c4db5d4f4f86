#!/usr/bin/env bash
# The tests' MQTT broker: a real mosquitto on free loopback ports, started
# and stopped as a CTest fixture.
#   broker-fixture.sh start MOSQUITTO DIR   writes DIR/port (plain, anonymous)
#     and, where openssl is found, DIR/tls-port with DIR/ca.crt, DIR/user and
#     DIR/password (TLS, a password needed)
#     and DIR/mtls-port (TLS, a client certificate from the CA needed:
#     DIR/client.crt, DIR/client.key) and DIR/wronghost-port (TLS, the
#     server's certificate names another host); DIR/other-ca.crt, with
#     DIR/other-client.crt and .key, is a CA that nothing here trusts.
#     DIR/mosquitto.log names every subscription ("CLIENT QOS PATTERN")
#   broker-fixture.sh stop DIR
set -euo pipefail
what=$1
if [ "$what" = stop ]; then
  dir=$2
  if [ -f "$dir/mosquitto.pid" ]; then
    kill "$(cat "$dir/mosquitto.pid")" 2>/dev/null || true
  fi
  rm -f "$dir/port" "$dir/tls-port" "$dir/mtls-port" "$dir/wronghost-port" "$dir/mosquitto.pid"
  exit 0
fi

broker=$2
dir=$3
# A broker of an earlier start that was not stopped (ctest --repeat runs the
# setup again on its own) ends first.
if [ -f "$dir/mosquitto.pid" ]; then
  kill "$(cat "$dir/mosquitto.pid")" 2>/dev/null || true
fi
rm -rf "$dir"
mkdir -p "$dir"
chmod 700 "$dir"

tls=0
if command -v openssl >/dev/null && command -v mosquitto_passwd >/dev/null; then
  tls=1
  (
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt \
      -days 2 -subj /CN=veltra-test-ca 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
      -subj /CN=127.0.0.1 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > san.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 \
      -extfile san.ext 2>/dev/null
    # Signed by the CA: DIR/NAME.crt and NAME.key for subject CN=$2 with extension $3.
    sign() {
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" -out "$1.csr" \
        -subj "/CN=$2" 2>/dev/null
      printf '%s\n' "$3" > "$1.ext"
      openssl x509 -req -in "$1.csr" -CA "${4:-ca}.crt" -CAkey "${4:-ca}.key" -CAcreateserial -out "$1.crt" \
        -days 2 -extfile "$1.ext" 2>/dev/null
      chmod 600 "$1.key"
    }
    sign wronghost other.example 'subjectAltName=DNS:other.example'
    sign client veltra-bridge 'extendedKeyUsage=clientAuth'
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other-ca.key \
      -out other-ca.crt -days 2 -subj /CN=veltra-other-ca 2>/dev/null
    sign other-client veltra-bridge 'extendedKeyUsage=clientAuth' other-ca
    echo bridge > user
    (umask 077; od -An -N12 -tx1 /dev/urandom | tr -d ' \n' > password)
    mosquitto_passwd -c -b passwd bridge "$(cat password)" >/dev/null
    chmod 600 passwd
  )
fi

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The ports lie below the kernel's ephemeral range. A port in it may be the
# local end of any running test's outgoing connection, which a listener cannot
# bind and a connection probe does not see; mosquitto would then open some of
# its listeners and exit.
read -r ephemeral_low ephemeral_high < /proc/sys/net/ipv4/ip_local_port_range
if [ "$ephemeral_low" -gt 12004 ]; then
  first=10000 span=$((ephemeral_low - 4 - 10000))
elif [ "$ephemeral_high" -lt 63000 ]; then
  first=$((ephemeral_high + 1)) span=$((65530 - ephemeral_high))
else
  first=20000 span=30000
fi

for attempt in 1 2 3 4 5 6 7 8; do
  port=$((first + RANDOM % span))
  tls_port=$((port + 1))
  mtls_port=$((port + 2))
  wronghost_port=$((port + 3))
  listening "$port" && continue
  listening "$tls_port" && continue
  listening "$mtls_port" && continue
  listening "$wronghost_port" && continue
  {
    echo "per_listener_settings true"
    echo "persistence false"
    echo "user $(id -un)"
    echo "pid_file $dir/mosquitto.pid"
    echo "log_dest file $dir/mosquitto.log"
    # Subscriptions too: a test reads which topics a client asked for.
    for type in error warning notice information subscribe; do echo "log_type $type"; done
    echo "listener $port 127.0.0.1"
    echo "allow_anonymous true"
    if [ "$tls" = 1 ]; then
      echo "listener $tls_port 127.0.0.1"
      echo "allow_anonymous false"
      echo "password_file $dir/passwd"
      echo "cafile $dir/ca.crt"
      echo "certfile $dir/server.crt"
      echo "keyfile $dir/server.key"
      echo "listener $mtls_port 127.0.0.1"
      echo "allow_anonymous true"
      echo "require_certificate true"
      echo "cafile $dir/ca.crt"
      echo "certfile $dir/server.crt"
      echo "keyfile $dir/server.key"
      echo "listener $wronghost_port 127.0.0.1"
      echo "allow_anonymous true"
      echo "cafile $dir/ca.crt"
      echo "certfile $dir/wronghost.crt"
      echo "keyfile $dir/wronghost.key"
    fi
  } > "$dir/mosquitto.conf"
  rm -f "$dir/mosquitto.log" "$dir/mosquitto.pid"
  "$broker" -c "$dir/mosquitto.conf" -d || continue
  # Up only when this broker says it runs (every listener open) and is still
  # there: a port that answers may be another process's.
  for _ in $(seq 200); do
    grep -q '^[0-9]*: Error' "$dir/mosquitto.log" 2>/dev/null && break
    if grep -q '^[0-9]*: mosquitto version .* running$' "$dir/mosquitto.log" 2>/dev/null \
      && [ -f "$dir/mosquitto.pid" ] && kill -0 "$(cat "$dir/mosquitto.pid")" 2>/dev/null \
      && listening "$port"; then
      echo "$port" > "$dir/port"
      if [ "$tls" = 1 ]; then
        echo "$tls_port" > "$dir/tls-port"
        echo "$mtls_port" > "$dir/mtls-port"
        echo "$wronghost_port" > "$dir/wronghost-port"
      fi
      echo "mosquitto on 127.0.0.1:$port (TLS: $([ "$tls" = 1 ] && echo "$tls_port" || echo none))"
      exit 0
    fi
    sleep 0.1
  done
  echo "mosquitto on port $port did not start:" >&2
  tail -n 5 "$dir/mosquitto.log" >&2 2>/dev/null || true
  [ -f "$dir/mosquitto.pid" ] && kill "$(cat "$dir/mosquitto.pid")" 2>/dev/null || true
done
echo "mosquitto did not start" >&2
exit 1
