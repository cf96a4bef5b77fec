#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets of the web request parsers and the MQTT
# settings parser with clang in <build-dir> and runs each briefly. Exits
# non-zero when a fuzzer finds a crash or a broken rule.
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

targets=(web_upload_query_fuzz web_chpasswd_body_fuzz web_digest_header_fuzz web_minisign_signature_fuzz
         web_request_target_fuzz web_request_framing_fuzz mqtt_settings_fuzz web_soap_envelope_fuzz)
fuzz_build "$build" "${targets[@]}"

seed() { mkdir -p "$1"; printf '%s' "$3" > "$1/$2"; }
base=$build/web-fuzz
seed "$base/web_upload_query_fuzz-corpus" plain 'name=yolov5.rknn&offset=1048576'
seed "$base/web_upload_query_fuzz-corpus" encoded 'offset=0x10&name=a%2Fb+c&NAME=x'
seed "$base/web_chpasswd_body_fuzz-corpus" plain 'password=new-secret'
seed "$base/web_chpasswd_body_fuzz-corpus" encoded 'x=1&password=a%00b&password=c'
seed "$base/web_digest_header_fuzz-corpus" curl 'Digest username="brenvoli", realm="admin", nonce="1797519800705000373", uri="/upload/model?name=a&offset=0", cnonce="ZTc0", nc=00000001, qop=auth, response="0123456789abcdef0123456789abcdef"'
seed "$base/web_minisign_signature_fuzz-corpus" hashed 'untrusted comment: signature from minisign secret key
RUR3vYO5Z+Cxiit7pNFNjdhaPZLpz6DC/axJTkC0c2z1quOdiIUk0dXLo4lMNOqG/Udipe7/NVTc3g3KDw6sTeu9Q/JGeCap1Qo=
trusted comment: timestamp:1797640874	file:a.img	hashed
c3DAPggvz85RXVq62jX3bOIcMp/Q+GSuXZOuzyWEV49KSBH1hvt11aB2kW6TiZ44DLWZy/yc7nfjrc7vWC7cAw==
'
seed "$base/web_minisign_signature_fuzz-corpus" legacy 'untrusted comment: signature from minisign secret key
RWR3vYO5Z+CxigOeUPV1moocElU4WSKsy7XCkXWJJizsc/xFXarKzTRdytgrjv7QaGj4cmXiM1CrRvePxCtXZcCqKDxhxgZ/UAk=
trusted comment: timestamp:1797640874	file:a.img
hhgpU6Jo+RnavpGPHiMQ5J05CjGQx0jKJqHz1r1DRS49BhWr6C94AXhS+i7UNY8gsMIHVQbDQb+viPORp2vgAg==
'
seed "$base/web_minisign_signature_fuzz-corpus" pubkey 'untrusted comment: minisign public key 8AB1E067B983BD77
RWR3vYO5Z+CxipgK6vP2sZunbK7AhzOTHbHu3i0RKGfMdueezXm4YvdM
'
seed "$base/web_request_target_fuzz-corpus" route '/system/erase'
seed "$base/web_request_target_fuzz-corpus" encoded '/a%20b/%2e%2E/c.;x=%3B/'
seed "$base/mqtt_settings_fuzz-corpus" full '{"enabled":true,"host":"broker.lan","port":8883,"user":"cam","password":"p","prefix":"plant/cams","tls":true,"ca":"-----BEGIN CERTIFICATE-----\nx\n","rate":2.5,"discovery":true,"discovery_prefix":"homeassistant","snapshot":false,"snapshot_interval":0,"clear_delay":2}'
seed "$base/mqtt_settings_fuzz-corpus" controls '{"prefix":"a\u0085b","discovery_prefix":"$x\u001b"}'
seed "$base/web_request_framing_fuzz-corpus" smuggle $'Host:x\nContent-Length:0, 5\nTransfer-Encoding:chunked'
seed "$base/web_request_framing_fuzz-corpus" plain $'Host:x\nContent-Length:1048576 '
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
