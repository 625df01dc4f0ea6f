/*
 * Lays out FASTA text while recording the index that describes it, draws reproducible sequences
 * from a seed, and packs bytes as gzip or RAZF. random_reference takes names and lengths from SAM
 * header text and fills them through random_bases; its result can go straight to fasta_text. The
 * RAZF copy goes through a temporary file, the gzip one stays in memory.
 */
#include "testutil/fasta_fixture.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bam/razf.h"

std::string fasta_text(const std::vector<fasta_seq>& seqs, const std::string& eol, std::string* fai)
{
    std::string out;
    std::ostringstream idx;
    // The layout is the first line's; an entry without lines keeps the previous entry's.
    size_t bases = 0, bytes = 0;
    for (const fasta_seq& s : seqs) {
        out += ">" + s.name + s.header_rest + eol;
        if (!s.bases.empty()) {
            // A sequence shorter than its width sets the layout by its own length: 25 bases at
            // width 60 give 25 and, with "\n", 26.
            bases = std::min<size_t>(s.width, s.bases.size());
            bytes = bases + eol.size();
        }
        // Must come after the header and before the bases are appended, since out.size() is then
        // the offset of the first base: 3 after ">a\n".
        idx << s.name << '\t' << s.bases.size() << '\t' << out.size() << '\t' << bases << '\t' << bytes << '\n';
        for (size_t at = 0; at < s.bases.size(); at += s.width) out += s.bases.substr(at, s.width) + eol;
        for (int i = 0; i < s.blank_lines_after; ++i) out += eol;
    }
    if (fai) *fai = idx.str();
    return out;
}

std::string random_bases(std::mt19937_64& rng, size_t n)
{
    static const char letters[] = "ACGTACGTACGTACGTNacgtn";
    std::string s(n, 'A');
    // The -1 leaves out the terminating null; 16 of the 22 letters are upper-case A, C, G or T.
    for (char& c : s) c = letters[rng() % (sizeof letters - 1)];
    return s;
}

std::vector<fasta_seq> random_reference(const std::string& sam_header, uint64_t seed)
{
    std::vector<fasta_seq> seqs;
    std::mt19937_64 rng(seed);
    const std::string& h = sam_header;
    for (size_t at = h.find("@SQ\tSN:"); at != std::string::npos; at = h.find("@SQ\tSN:", at + 1)) {
        const size_t name = at + 7, tab = h.find('\t', name);
        // Expects LN right after SN: tab + 4 skips the tab and "LN:", and stoul stops at the first
        // character that is no digit.
        seqs.push_back({h.substr(name, tab - name), "", random_bases(rng, std::stoul(h.substr(tab + 4))), 60});
    }
    return seqs;
}

std::string gzip_bytes(const std::string& data, size_t member_size)
{
    // A size beyond the data makes the loop run once, giving a single member.
    if (member_size == 0) member_size = data.size() + 1;
    std::string out;
    size_t at = 0;
    // The test comes last so that empty data still yields one valid, empty member.
    do {
        size_t n = std::min(member_size, data.size() - at);
        z_stream zs{};
        // 31 is the largest window, 15 bits, plus 16 to ask for a gzip wrapper.
        if (deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2");
        std::string buf(deflateBound(&zs, n) + 64, '\0');
        zs.next_in = (Bytef*)data.data() + at;
        zs.avail_in = (uInt)n;
        zs.next_out = (Bytef*)buf.data();
        zs.avail_out = (uInt)buf.size();
        if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
        out.append(buf.data(), zs.total_out);
        deflateEnd(&zs);
        at += n;
    } while (at < data.size());
    return out;
}

std::string razf_bytes(const std::string& data, uint64_t seed)
{
    char tmpl[] = "/tmp/corvane-razf-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");
    razf_file* rz = razf_dopen(fd, "w");
    std::mt19937_64 rng(seed);
    for (size_t at = 0; at < data.size();) {
        // Pieces are 1 to 70000 bytes, the last one cut to what is left.
        size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 70000);
        if (razf_write(rz, data.data() + at, (int)n) != (int)n) throw std::runtime_error("razf_write");
        at += n;
    }
    if (razf_close(rz) != 0) throw std::runtime_error("razf_close");
    std::string bytes = read_file(tmpl);
    unlink(tmpl);
    return bytes;
}
