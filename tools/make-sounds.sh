#!/usr/bin/env bash
# Synthesises the interface's notification sounds and ringtones with sox.
# The results are committed; run this again only to change a sound.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh sox libsox-fmt-mp3
out=apps/client/static/sounds
mkdir -p "$out/messages" "$out/ringtones"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rate=(-r 22050 -c 1)

# tone NAME SECONDS SYNTH-ARGS...: one shaped note into $tmp/NAME.wav
tone() {
  local name=$1 len=$2
  shift 2
  sox -n "${rate[@]}" -b 16 "$tmp/$name.wav" synth "$len" "$@" fade q 0.005 "$len" 0.04 vol 0.6
}
joined() { local dest=$1; shift; sox "$@" "$dest"; }

# Message sounds: short chimes of two or three notes.
tone p1 0.08 square 1200; tone p2 0.08 square 1600
joined "$tmp/pager.wav" "$tmp/p1.wav" "$tmp/p2.wav" "$tmp/p1.wav" "$tmp/p2.wav"
tone i1 0.09 sine 880; tone i2 0.12 sine 1320
joined "$tmp/icq.wav" "$tmp/i1.wav" "$tmp/i2.wav"
tone m1 0.12 sine 660 sine 990; tone m2 0.18 sine 880 sine 1320
joined "$tmp/msn-messenger.wav" "$tmp/m1.wav" "$tmp/m2.wav"
tone a1 0.1 triangle 523; tone a2 0.1 triangle 659; tone a3 0.16 triangle 784
joined "$tmp/aim.wav" "$tmp/a1.wav" "$tmp/a2.wav" "$tmp/a3.wav"
tone o1 0.15 sine 740; tone o2 0.25 sine 587
joined "$tmp/aol-mail.wav" "$tmp/o1.wav" "$tmp/o2.wav"
tone s1 0.06 sine 1046; tone s2 0.14 sine 1568
joined "$tmp/steam.wav" "$tmp/s1.wav" "$tmp/s2.wav"
tone d1 0.07 sine 932; tone d2 0.11 sine 1244
joined "$tmp/discord.wav" "$tmp/d1.wav" "$tmp/d2.wav"
for id in pager icq msn-messenger aim aol-mail steam discord; do
  sox "$tmp/$id.wav" -C 64 "$out/messages/$id.mp3"
done

# Ringtones: loops of about two seconds.
sox -n "${rate[@]}" -b 16 "$tmp/r1.wav" synth 0.4 sine 440 sine 480 tremolo 20 60 vol 0.5
sox -n "${rate[@]}" -b 16 "$tmp/gap.wav" trim 0 0.2
sox -n "${rate[@]}" -b 16 "$tmp/gap-long.wav" trim 0 1.2
sox "$tmp/r1.wav" "$tmp/gap.wav" "$tmp/r1.wav" "$tmp/gap-long.wav" "$out/ringtones/incoming-classic.wav"
tone n1 0.12 sine 1318; tone n2 0.12 sine 1175; tone n3 0.12 sine 988; tone n4 0.24 sine 1568
sox "$tmp/n1.wav" "$tmp/n2.wav" "$tmp/n3.wav" "$tmp/n4.wav" "$tmp/gap.wav" "$tmp/n1.wav" "$tmp/n2.wav" "$tmp/n3.wav" "$tmp/n4.wav" "$tmp/gap-long.wav" "$out/ringtones/incoming-iphone.wav"
sox -n "${rate[@]}" -b 16 "$tmp/o.wav" synth 1.0 sine 425 fade q 0.02 1.0 0.02 vol 0.4
sox -n "${rate[@]}" -b 16 "$tmp/gap-out.wav" trim 0 1.5
sox "$tmp/o.wav" "$tmp/gap-out.wav" "$out/ringtones/outgoing-classic.wav"
ls -l "$out"/messages "$out"/ringtones
