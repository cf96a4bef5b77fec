#!/usr/bin/env bash
# Builds the libFuzzer targets of the web request parsers with clang in
# <build-dir> and runs each briefly. Exits non-zero when a fuzzer finds a
# crash or a broken rule.
# Usage: service/web/fuzz/run.sh <build-dir> [seconds per target, default 15]
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <build-dir> [seconds]" >&2
  exit 2
fi
build=$1
seconds=${2:-15}
# shellcheck source=../../../scripts/fuzz-build.sh
. "$(cd "$(dirname "$0")/../../.." && pwd)/scripts/fuzz-build.sh"

targets=(web_upload_query_fuzz web_chpasswd_body_fuzz web_digest_header_fuzz web_soap_envelope_fuzz)
fuzz_build "$build" "${targets[@]}"

seed() { mkdir -p "$1"; printf '%s' "$3" > "$1/$2"; }
base=$build/web-fuzz
seed "$base/web_upload_query_fuzz-corpus" plain 'name=yolov5.rknn&offset=1048576'
seed "$base/web_upload_query_fuzz-corpus" encoded 'offset=0x10&name=a%2Fb+c&NAME=x'
seed "$base/web_chpasswd_body_fuzz-corpus" plain 'password=new-secret'
seed "$base/web_chpasswd_body_fuzz-corpus" encoded 'x=1&password=a%00b&password=c'
seed "$base/web_digest_header_fuzz-corpus" curl 'Digest username="brenvoli", realm="admin", nonce="1797519800705000373", uri="/upload/model?name=a&offset=0", cnonce="ZTc0", nc=00000001, qop=auth, response="0123456789abcdef0123456789abcdef"'
seed "$base/web_soap_envelope_fuzz-corpus" probe '<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header><w:Security xmlns:w="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"><w:UsernameToken><w:Username>u</w:Username><w:Nonce>AA==</w:Nonce></w:UsernameToken></w:Security></s:Header><s:Body><GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/></s:Body></s:Envelope>'
seed "$base/web_digest_header_fuzz-corpus" escaped 'digest uri="/a\"b",nonce=1,nc=0000000a,qop="auth"'

passed=0
failed=0
for t in "${targets[@]}"; do
  mkdir -p "$base/$t-artifacts"
  if "$build/service/web/fuzz/$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
       -artifact_prefix="$base/$t-artifacts/" "$base/$t-corpus"; then
    passed=$((passed + 1))
  else
    echo "$t: found a fault; inputs in $base/$t-artifacts" >&2
    failed=$((failed + 1))
  fi
done
echo "web-fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
