#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent; fails loudly. Run as root on a Debian (bookworm) machine.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential g++ cmake ninja-build python3 pkg-config
  clang libclang-rt-dev clang-format lld
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev rapidjson-dev libsimdjson-dev fio libc-ares-dev
  python3-pystache libkainjow-mustache-dev libmstch-dev libjansson-dev
  # libraries the deliverables link
  libunwind-dev libconfig-dev libxxhash-dev libisal-dev liburing-dev
  libssl-dev liblmdb-dev lmdb-utils zlib1g-dev
  # DUX3 tests: a small loop-mounted ext4 file system for the out-of-space case
  e2fsprogs mount
  # DNS tests: services database, unshare for a private network namespace, a real server
  netbase util-linux dnsmasq-base
  # the jwt module's independent verifiers and benchmark peer
  openssl python3-jwt python3-jwcrypto python3-cryptography libjwt-dev
  # the peer-list benchmark's event-latency peer
  inotify-tools
  # the CBOR reader's oracles and the cwt module's independent COSE producers
  libcbor-dev python3-cbor2 ruby-cose
  # the stat module's scraping peers: the Prometheus server and promtool
  prometheus
  # the test host's regular expressions (PCRE 8 with its JIT) and their PCRE-only oracle
  libpcre3-dev pcregrep
  # the brotli module test: the reference encoder's header, for its mode values and limits
  libbrotli-dev
  # the HTTP client engine (libcurl, also the urlovra benchmark's URL-parsing peer), an h2c
  # peer and the test server's load generator
  libcurl4-openssl-dev nghttp2-server wrk
  # the uri module's parser and normalisation oracle and benchmark peer
  liburiparser-dev
  # the asn module's lookup oracle and benchmark peer, and the writer of its database
  libmaxminddb-dev libmaxmind-db-writer-perl
  # the otel module's oracle: OpenTelemetry's W3C trace-context parser, built offline
  golang-go golang-opentelemetry-otel-dev
  # the s3 module's signature-version-4 peer (its metadata-service client is libcurl, above)
  python3-botocore
  # the file module's MIME database, also read by Python's mimetypes as its oracle
  media-types
  # the crypto module's kernel provider on machines without AF_ALG: a small virtual
  # machine (testing/afalg-vm)
  qemu-system-x86 linux-image-amd64 busybox-static cpio
)

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: must run as root (apt-get install)" >&2
  exit 1
fi

# One query for every package: on a busy machine each dpkg-query start costs a good part
# of a second.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# On a fresh machine another package manager run (unattended upgrades, the image's own
# set-up) may hold the dpkg and list locks for a while: wait for them instead of failing.
lock_wait=(-o DPkg::Lock::Timeout=900)
apt-get "${lock_wait[@]}" update
# libunwind-dev conflicts with LLVM's libunwind-*-dev; naming it explicitly lets apt
# resolve the conflict in its favour.
apt-get "${lock_wait[@]}" install -y --no-install-recommends "${missing[@]}"
