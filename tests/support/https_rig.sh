#!/usr/bin/env bash
# The HTTPS test rig: a throw-away certificate authority and a server certificate for 127.0.0.1
# made with openssl, and Debian's stunnel4 terminating TLS in front of a plain loopback server.
# The C++ helper (https_rig.hpp) and the Node helper (https_rig.mjs) both call this script.
#
#   https_rig.sh certs DIR
#       makes DIR/ca.pem (the authority clients trust: SSL_CERT_FILE for the program,
#       NODE_EXTRA_CA_CERTS for node), DIR/server.pem and DIR/server.key (the server's, with the
#       subject alternative name IP:127.0.0.1); the keys stay in DIR, mode 0600.
#   https_rig.sh tunnel DIR ACCEPT-PORT BACKEND-PORT
#       runs stunnel in the foreground (until killed): TLS on 127.0.0.1:ACCEPT-PORT, plain TCP to
#       127.0.0.1:BACKEND-PORT, with the certificate made by `certs`.
set -euo pipefail

usage() {
  echo "usage: https_rig.sh certs DIR | https_rig.sh tunnel DIR ACCEPT-PORT BACKEND-PORT" >&2
  exit 2
}

certs() {
  local dir=$1
  mkdir -p "$dir"
  chmod 700 "$dir"
  cd "$dir"
  umask 077
  # Short-lived P-256 keys: quick to make, and what a real server would use.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout ca.key -out ca.pem -days 2 -subj "/CN=Tessalin test authority" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
  cat >server.ext <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out server.pem -days 2 -extfile server.ext 2>/dev/null
  rm -f server.csr server.ext ca.srl
  chmod 644 ca.pem server.pem
}

tunnel() {
  local dir=$1 accept=$2 backend=$3
  [[ -f $dir/server.pem && -f $dir/server.key ]] || {
    echo "https_rig.sh: no certificate in $dir; run 'https_rig.sh certs $dir' first" >&2
    exit 1
  }
  command -v stunnel4 >/dev/null 2>&1 || {
    echo "https_rig.sh: stunnel4 is not installed; run scripts/install-deps" >&2
    exit 1
  }
  local config=$dir/stunnel-$accept.conf
  cat >"$config" <<EOF
foreground = yes
pid =
syslog = no
debug = 3

[https]
accept = 127.0.0.1:$accept
connect = 127.0.0.1:$backend
cert = $dir/server.pem
key = $dir/server.key
EOF
  exec stunnel4 "$config"
}

case ${1:-} in
  certs) (($# == 2)) || usage; certs "$2" ;;
  tunnel) (($# == 4)) || usage; tunnel "$2" "$3" "$4" ;;
  *) usage ;;
esac
