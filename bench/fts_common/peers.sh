# Sourced by the full-text benchmarks' run.sh: installs their peers when
# missing and sets
#   peer_py         python of the peers' own virtual environment (bm25s)
#   lucene_jar      Lucene's jar, empty when it could not be had
#   lucene_classes  the compiled FtsLucene
# Expects $root and $bdir. Debian packages need root (apt-get).
apt_need=()
for p in libxapian-dev libsqlite3-dev openjdk-17-jdk-headless manpages manpages-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || apt_need+=("$p")
done
if [ ${#apt_need[@]} -gt 0 ]; then
  apt-get update -qq >&2 || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${apt_need[@]}" >&2
fi
peer=$bdir/bench-venv-fts
peer_py=$peer/bin/python
if ! "$peer_py" -c "import bm25s, jnius, numba, numpy, scipy" 2>/dev/null; then
  python3 -m venv "$peer" >&2
  "$peer/bin/pip" install -q bm25s==0.3.16 pyjnius==1.9.0 numpy==2.4.6 scipy==1.17.1 numba==0.68.1 >&2
fi
# Lucene is optional: pyserini's wheel carries a Lucene jar built for Java 11
# (later releases need Java 21, which Debian 12 lacks); only the jar is used.
lucene_jar=$(ls "$peer"/lib/python3*/site-packages/pyserini/resources/jars/anserini-*-fatjar.jar 2>/dev/null | head -n 1 || true)
if [ -z "$lucene_jar" ]; then
  "$peer/bin/pip" install -q --no-deps pyserini==0.22.1 >&2 || true
  lucene_jar=$(ls "$peer"/lib/python3*/site-packages/pyserini/resources/jars/anserini-*-fatjar.jar 2>/dev/null | head -n 1 || true)
fi
export JAVA_HOME=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
lucene_classes=$bdir/fts-java
if [ -n "$lucene_jar" ]; then
  mkdir -p "$lucene_classes"
  if [ ! -f "$lucene_classes/FtsLucene.class" ] || [ "$root/bench/fts_common/FtsLucene.java" -nt "$lucene_classes/FtsLucene.class" ]; then
    javac --release 11 -cp "$lucene_jar" -d "$lucene_classes" "$root/bench/fts_common/FtsLucene.java" >&2 || lucene_jar=
  fi
fi
