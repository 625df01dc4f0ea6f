/*
 * Builds BAM files from SAM text, with a chance to alter each record between reading and writing,
 * and fetches generated SAM text from an external program. The CIGAR function is suited to use
 * inside the edit hook, as it changes a record in place and keeps its length and bin consistent.
 * Failures abort the process.
 */
#include "testutil/bam_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bam/bgzf.h"
#include "bam/sam.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "bam fixture: %s\n", what.c_str());
    std::abort();
}

}  // namespace

long write_bam(const std::string& path, const std::string& sam, const std::function<void(long, bam1*)>& edit,
               const std::set<long>& new_block_before)
{
    const std::string sam_path = path + ".src.sam";
    write_file(sam_path, sam);
    samfile* in = samopen(sam_path.c_str(), "r", nullptr);
    if (!in || !in->header) fail("cannot read " + sam_path);
    samfile* out = samopen(path.c_str(), "wb", in->header);
    if (!out) fail("cannot write " + path);
    bam1* b = bam_new1();
    long n = 0;
    int r;
    // The order matters: the edit comes first, then the flush closes the current block, then the
    // record is written into a new one. With {2}, records 0 and 1 stay in the earlier block; with
    // {0}, the header is separated from the first record. Numbers past the last record have no
    // effect.
    while ((r = samread(in, b)) >= 0) {
        if (edit) edit(n, b);
        if (new_block_before.count(n) && bgzf_flush(out->x.bam) != 0) fail("flush failed");
        if (samwrite(out, b) < 0) fail("write failed");
        ++n;
    }
    if (r < -1) fail("SAM text does not parse");
    bam_free1(b);
    samclose(in);
    if (samclose(out) != 0) fail("close failed");
    std::remove(sam_path.c_str());
    return n;
}

// The CIGAR sits between the name and the remaining data, so a change in its length shifts
// everything after it. Going from 1 to 3 operations after an 8-byte name moves the tail from
// offset 12 to 20. The count is stored in 16 bits, so `ops` may hold at most 65535 entries.
void set_cigar(bam1* b, const std::vector<uint32_t>& ops)
{
    bam1_core& c = b->core;
    const int old_bytes = 4 * c.n_cigar, new_bytes = 4 * (int)ops.size();
    const int tail = b->data_len - c.l_qname - old_bytes;
    if (bam_reserve1(b, b->data_len - old_bytes + new_bytes) != 0) fail("out of memory");
    // Taken only after the reserve, which may move the data buffer.
    uint8_t* cigar = b->data + c.l_qname;
    // Source and destination can overlap, hence memmove; it must run before the new operations
    // overwrite the old tail.
    std::memmove(cigar + new_bytes, cigar + old_bytes, (size_t)tail);
    c.n_cigar = (uint16_t)ops.size();
    for (size_t k = 0; k < ops.size(); ++k) bam_cigar_set(bam1_cigar(b), (int)k, ops[k]);
    b->data_len += new_bytes - old_bytes;
    // The end is exclusive, so an empty CIGAR at position 100 covers 100 to 101.
    const int32_t end = ops.empty() ? c.pos + 1 : bam_calend(&c, bam1_cigar(b));
    c.bin = (uint16_t)bam_reg2bin((uint32_t)c.pos, (uint32_t)end);
}

std::string generated_sam(const std::vector<std::string>& args)
{
    cli_result r = cli_run_program(std::string(CORVANE_TOOLS_BIN) + "/gen_sam", args);
    if (r.status != 0) fail("gen_sam failed: " + r.err);
    return r.out;
}
