#!/usr/bin/env bash
# Makes a self-signed certificate and key for trying the sync server on this machine:
#   ./scripts/make-dev-cert.sh [folder] [host-name]
# writes <folder>/server-cert.pem and <folder>/server-key.pem (default folder: ./dev-cert, host localhost).
# Build the program to trust it with -DVZ_API_CA_CERT=<folder>/server-cert.pem.
set -euo pipefail
folder="${1:-dev-cert}"
host="${2:-localhost}"
mkdir -p "$folder"
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
    -keyout "$folder/server-key.pem" -out "$folder/server-cert.pem" -subj "/CN=$host" \
    -addext "subjectAltName=DNS:$host,DNS:localhost,IP:127.0.0.1,IP:::1" \
    -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
chmod 644 "$folder/server-cert.pem"
echo "certificate: $folder/server-cert.pem"
echo "key:         $folder/server-key.pem"
