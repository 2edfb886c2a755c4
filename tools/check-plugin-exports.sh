#!/usr/bin/env bash
# The plug-in's dynamic symbol table defines its entry points and nothing else.
# Usage: check-plugin-exports.sh NM LIBRARY
set -euo pipefail
nm_tool=$1
library=$2
expected=$(printf '%s\n' \
  Registrator \
  _ZN6Korvel4Proc5Codec18IsDecoderAvailableERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES9_ \
  _ZN6Korvel4Proc5Codec20CreateDirectXDecoderERKN5boost13intrusive_ptrINS0_10IStreamRawEEERKNS3_IKNS0_14IEffectFactoryEEERKSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaISJ_EE \
  _ZN6Korvel4Proc5Codec19CreateNvidiaDecoderERKN5boost13intrusive_ptrINS0_10IStreamRawEEERKNS3_IKNS0_14IEffectFactoryEEERKSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaISJ_EE | sort)
actual=$("$nm_tool" -D --defined-only --format=posix "$library" | awk '{print $1}' | sort)
if [[ "$actual" != "$expected" ]]; then
  echo "unexpected dynamic symbols of $library:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$library exports exactly: $(echo $actual)"
