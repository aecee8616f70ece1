#!/usr/bin/env bash
# Lists the 51 deliverables, with the number of symbols each built one exports.
set -euo pipefail
build=${1:-build/default}
deliverables=(
  mkfs.dux4 mkfs.dux libdux4.so libdux.so libkvtable.so libzjson.so libtessel.so
  libhttpxfer.so libasyncdns.so libpeerlist.so libhostport.so
  libzmod_accounting.so libzmod_aclovra.so libzmod_asn.so libzmod_brotli.so
  libzmod_cookieovra.so libzmod_corpix.so libzmod_crypto.so libzmod_cwt.so
  libzmod_datadome.so libzmod_dirmux.so libzmod_dux.so libzmod_dux4.so libzmod_file.so
  libzmod_format.so libzmod_goto.so libzmod_headerovra.so libzmod_http.so libzmod_json.so
  libzmod_jwt.so libzmod_kvstore.so libzmod_livedns.so libzmod_nodes.so libzmod_otel.so
  libzmod_paywall.so libzmod_prng.so libzmod_probe_proxy.so libzmod_qtag.so
  libzmod_resolver.so libzmod_rewrite.so libzmod_s3.so libzmod_session.so
  libzmod_slicer.so libzmod_stale.so libzmod_stat.so libzmod_tessel.so libzmod_tls.so
  libzmod_uri.so libzmod_urlovra.so libzmod_utils.so libzmod_zha.so
)
echo "Deliverables built in $build:"
built=0
missing=()
for d in "${deliverables[@]}"; do
  f=$(find "$build/lib" "$build/bin" -maxdepth 2 -type f -name "$d" 2>/dev/null | head -1 || true)
  if [ -n "$f" ]; then
    built=$((built + 1))
    n=$(nm -D --defined-only "$f" 2>/dev/null | awk '$2 ~ /^[TDBRVW]$/' | wc -l)
    printf '  %-28s %5d exported symbols\n' "$d" "$n"
  else
    missing+=("$d")
  fi
done
echo "$built of ${#deliverables[@]} deliverables built; not yet built: ${missing[*]}"
