#!/usr/bin/env bash
# example_data.sh DIR CORVANE TOOLS_BIN [PAIR_LENGTH]: writes the example data of the demo and of
# the README into DIR, with the Corvane executable CORVANE and the generators built in TOOLS_BIN:
#   ref.fa      a reference of two sequences (example_fasta.py)
#   reads.sam   read pairs as an aligner would write them for ref.fa, from a genome with a few
#               planted variants (example_reads.py)
#   truth.txt   what example_reads.py planted: the variants as VCF sites, and how many
#               duplicate pairs and pairs with an unmapped mate it wrote
#   pair/       a tumour/normal pair over three generated chromosomes of PAIR_LENGTH bases
#               (default 1,000,000) with planted copy-number events (gen_cnv_pair: ref.fa,
#               chrs/, chr.len, snps.txt, truth.txt), its reads as tumour.bam and normal.bam
set -euo pipefail
dir=$1 bin=$2 tools=$3 length=${4:-1000000}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cd "$dir"
python3 "$here/example_fasta.py" ref.fa
python3 "$here/example_reads.py" ref.fa reads.sam truth.txt
"$tools/gen_cnv_pair" -o pair -c 3 -L "$length" -d 20 -p 0.7 -f sam
for s in tumour normal; do
  "$bin" view -bS -o "pair/$s.bam" "pair/$s.sam" 2>/dev/null
  rm "pair/$s.sam"
done
