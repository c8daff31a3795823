#!/bin/sh
# Makes a throwaway CA and a server certificate signed by it, for the recognition stand-in.
#   make_cert.sh DIR [SUBJECT_ALT_NAMES]
# Writes DIR/ca.pem, DIR/ca.key, DIR/server.pem, DIR/server.key. The default names are
# "DNS:localhost,IP:127.0.0.1,IP:::1". Keys are generated on every run and never committed.
set -eu
dir=${1:?usage: make_cert.sh DIR [SUBJECT_ALT_NAMES]}
names=${2:-DNS:localhost,IP:127.0.0.1,IP:::1}
mkdir -p "$dir"
cd "$dir"
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -keyout ca.key -out ca.pem -subj "/CN=Talvora development CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout server.key -out server.csr -subj "/CN=recognition stand-in" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
  "$names" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl
chmod 644 ca.pem server.pem
